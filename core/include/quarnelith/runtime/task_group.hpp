// Bounded groups of jobs on a pool, joined before their owner returns.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "quarnelith/error.hpp"
#include "quarnelith/runtime/cancel.hpp"
#include "quarnelith/runtime/pool.hpp"
#include "quarnelith/runtime/semaphore.hpp"

namespace quarnelith::runtime {

// Jobs started through one group: at most `limit` run at once, their results come back in the
// order they finish, and the group's destructor waits for every one of them, so no job outlives
// the operation that owns the group. Jobs still running when the owner gives up can be told to
// stop through a token they watch; the destructor still joins them.
template <class T>
class TaskGroup {
 public:
  TaskGroup(ThreadPool& pool, std::size_t limit)
      : pool_(pool), state_(std::make_shared<State>(limit == 0 ? 1 : limit)) {}
  ~TaskGroup() { join_all(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  std::size_t limit() const { return state_->slots.total(); }

  // Waits until fewer than limit() jobs of the group run (the cancelled error when `token` is
  // cancelled first), then starts `job` on the pool.
  template <class F>
  Status spawn(F&& job, const CancelToken& token = CancelToken::never()) {
    auto slot = state_->slots.acquire(1, token);
    if (!slot) return std::unexpected(slot.error());
    {
      std::lock_guard lock(state_->mutex);
      ++state_->outstanding;
    }
    auto state = state_;
    auto body = [state, slot = std::move(*slot), job = std::optional<std::decay_t<F>>(std::forward<F>(job))]() mutable {
      auto result = detail::run_guarded<T>(*job);
      job.reset();
      slot.release();
      state->finish(std::move(result));
    };
    if (!pool_.post(std::move(body))) {
      state_->finish(std::unexpected(error::worker_failed("the pool has stopped")));
    }
    return {};
  }

  // The next finished job's result, waiting for one if needed; nullopt when every spawned job's
  // result has been taken.
  std::optional<Result<T>> next() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return !state_->results.empty() || state_->outstanding == 0; });
    return take(lock);
  }
  // Like next() without waiting: nullopt when no finished result is waiting.
  std::optional<Result<T>> try_next() {
    std::unique_lock lock(state_->mutex);
    return take(lock);
  }

  // Waits until every spawned job has finished; their results stay available to next().
  void join_all() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->outstanding == 0; });
  }

  std::size_t outstanding() const {
    std::lock_guard lock(state_->mutex);
    return state_->outstanding;
  }

 private:
  struct State {
    explicit State(std::size_t limit) : slots(limit) {}
    Semaphore slots;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::size_t outstanding = 0;  // spawned and not yet finished
    std::deque<Result<T>> results;

    void finish(Result<T> result) {
      {
        std::lock_guard lock(mutex);
        results.push_back(std::move(result));
        --outstanding;
      }
      changed.notify_all();
    }
  };

  std::optional<Result<T>> take(std::unique_lock<std::mutex>&) {
    if (state_->results.empty()) return std::nullopt;
    auto result = std::move(state_->results.front());
    state_->results.pop_front();
    return result;
  }

  ThreadPool& pool_;
  std::shared_ptr<State> state_;
};

}  // namespace quarnelith::runtime
