// Thread pools and the handles of the jobs submitted to them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "quarnelith/error.hpp"
#include "quarnelith/runtime/cancel.hpp"

namespace quarnelith::runtime {

// CPUs this process may run on (its affinity mask), or 4 when that cannot be determined.
std::size_t available_processors();

namespace detail {

template <class R>
struct JobValue {
  using type = R;
};
template <class U>
struct JobValue<Result<U>> {
  using type = U;
};
template <class U>
struct JobValue<std::expected<U, Error>> {
  using type = U;
};

template <class T>
struct TaskState {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<Result<T>> result;
  bool joined = false;

  void finish(Result<T> value) {
    {
      std::lock_guard lock(mutex);
      result.emplace(std::move(value));
    }
    done.notify_all();
  }
};

Error job_exception(std::exception_ptr exception);

// Runs a job, turning an escaping exception into an internal error.
template <class T, class F>
Result<T> run_guarded(F& job) noexcept {
  try {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      job();
      return {};
    } else if constexpr (std::is_same_v<R, Result<T>>) {
      return job();
    } else {
      return Result<T>(job());
    }
  } catch (...) {
    return std::unexpected(job_exception(std::current_exception()));
  }
}

}  // namespace detail

// Runs `job` on this thread as a pool would run it: an escaping exception becomes
// error::worker_failed.
template <class F>
Status run_here(F& job) noexcept {
  return detail::run_guarded<void>(job);
}

// What a job of type F yields: U for a job returning Result<U>, void for Status or void, R for
// any other return type R.
template <class F>
using job_value_t = typename detail::JobValue<std::invoke_result_t<std::decay_t<F>&>>::type;

// Handle on one submitted job. join() waits for it and yields its result once; a job that
// threw yields error::worker_failed, and a job the pool could not run yields it too.
template <class T>
class Task {
 public:
  Task() = default;
  explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  bool valid() const { return state_ != nullptr; }
  bool ready() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->result.has_value();
  }
  void wait() const {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    state_->done.wait(lock, [&] { return state_->result.has_value(); });
  }
  Result<T> join() {
    if (!state_) return std::unexpected(error::worker_failed("no task"));
    std::unique_lock lock(state_->mutex);
    state_->done.wait(lock, [&] { return state_->result.has_value(); });
    if (state_->joined) return std::unexpected(error::worker_failed("task already joined"));
    state_->joined = true;
    return std::move(*state_->result);
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

struct PoolOptions {
  std::string name = "pool";                         // thread name prefix (at most 15 bytes are shown)
  std::size_t min_threads = 0;                       // started at once and kept for the pool's life
  std::size_t max_threads = 64;                      // at least 1
  Duration idle_timeout = std::chrono::seconds(30);  // threads above min_threads exit after it
};

// A pool of threads. A job is started at once on an idle thread, or on a new one while fewer
// than max_threads exist; otherwise it waits in FIFO order. With min_threads == max_threads the
// pool is fixed. The destructor runs every job already submitted, then joins the threads.
class ThreadPool {
 public:
  explicit ThreadPool(PoolOptions options);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  template <class F>
  Task<job_value_t<F>> submit(F&& job) {
    using T = job_value_t<F>;
    auto state = std::make_shared<detail::TaskState<T>>();
    auto body = [state, job = std::optional<std::decay_t<F>>(std::forward<F>(job))]() mutable {
      auto result = detail::run_guarded<T>(*job);
      // Whatever the job captured is gone before anyone sees it finished.
      job.reset();
      state->finish(std::move(result));
    };
    if (!post(std::move(body))) {
      state->finish(std::unexpected(error::worker_failed("the pool has stopped")));
    }
    return Task<T>(std::move(state));
  }

  // Queues a bare job that must not throw; false when the pool has stopped.
  bool post(std::move_only_function<void()> job);

  std::size_t thread_count() const;
  const PoolOptions& options() const { return options_; }

 private:
  struct Shared;
  static void run_loop(const std::shared_ptr<Shared>& shared, const PoolOptions& options);
  bool start_thread_locked();

  PoolOptions options_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quarnelith::runtime
