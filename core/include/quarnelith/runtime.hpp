// The concurrency toolkit of the core: thread pools and their job handles, bounded task groups,
// hierarchical cancellation, a FIFO multi-unit semaphore, a wake signal, and the injectable clock
// and random source behind every timer and back-off.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "quarnelith/error.hpp"

typedef struct ZSTD_DCtx_s ZSTD_DCtx;

namespace quarnelith::runtime {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// CPUs this process may run on (its affinity mask), or 4 when that cannot be determined.
std::size_t available_processors();

// ---------------------------------------------------------------------------------------------
// Cancellation

namespace detail {
struct CancelState;
}

// Unregisters its callback when destroyed. If the callback is running on another thread at
// that moment, the destructor waits for it to return, so whatever the callback touches may be
// freed right after.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

 private:
  friend class CancelToken;
  CancelRegistration(std::shared_ptr<detail::CancelState> state, std::uint64_t id);
  void reset();

  std::shared_ptr<detail::CancelState> state_;
  std::uint64_t id_ = 0;
};

// A shared handle on one cancellation flag. Copies are handles on the same flag. A child is
// cancelled whenever its parent is (also when the parent was cancelled before the child was
// made); cancelling a child leaves the parent alone.
class CancelToken {
 public:
  // A fresh root token, not cancelled.
  CancelToken();
  // A token that can never be cancelled: cancel() does nothing. For plain waits.
  static CancelToken never();

  CancelToken child() const;
  void cancel() const;
  bool is_cancelled() const;

  // Runs `callback` once when the token is cancelled: right here when it already is, otherwise
  // on the thread that cancels. The callback must not throw and must not block for long.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> callback) const;

  // Waits until cancelled. Returns true when cancelled, false when the timeout passed first.
  void wait() const;
  bool wait_for(Duration timeout) const;

  // True when both handles share one flag.
  bool same_as(const CancelToken& other) const { return state_ == other.state_; }

 private:
  explicit CancelToken(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::CancelState> state_;
};

// ---------------------------------------------------------------------------------------------
// Clock and random source

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Waits for `duration`; ends early with the cancelled error when `token` is cancelled
  // (at once when it already is).
  virtual Status sleep_for(Duration duration, const CancelToken& token) = 0;
};

// The steady clock of the system.
Clock& real_clock();
std::shared_ptr<Clock> shared_real_clock();

// A clock for tests. In auto-advance mode a sleep moves virtual time forward by its duration and
// returns at once; in blocking mode a sleep blocks until advance() moves time past its deadline
// or its token is cancelled. Every requested sleep duration is recorded, in order.
class ManualClock final : public Clock {
 public:
  enum class Mode { auto_advance, blocking };
  explicit ManualClock(Mode mode = Mode::auto_advance, TimePoint start = TimePoint{});

  TimePoint now() const override;
  Status sleep_for(Duration duration, const CancelToken& token) override;

  void advance(Duration duration);
  std::vector<Duration> sleeps() const;
  std::size_t blocked_sleepers() const;
  // Waits until at least `count` sleeps are blocked (blocking mode). The real-time guard only
  // keeps a broken test from hanging; returns false when it runs out.
  bool wait_for_sleepers(std::size_t count,
                         Duration guard = std::chrono::seconds(30)) const;

 private:
  const Mode mode_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  TimePoint now_;
  std::vector<Duration> sleeps_;
  std::size_t blocked_ = 0;
};

// Uniform integers for jitter. Implementations are safe to call from several threads at once.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // A uniformly drawn integer in 0..=max.
  virtual std::uint64_t uniform(std::uint64_t max) = 0;
};

// A fast non-cryptographic generator per thread, seeded from the system once per thread.
RandomSource& fast_random();
std::shared_ptr<RandomSource> shared_fast_random();

// For tests: hands out the given values in turn (cycling), each capped at the requested max.
class SequenceRandom final : public RandomSource {
 public:
  explicit SequenceRandom(std::vector<std::uint64_t> values);
  std::uint64_t uniform(std::uint64_t max) override;

 private:
  std::mutex mutex_;
  std::vector<std::uint64_t> values_;
  std::size_t next_ = 0;
};

// The pause after the n-th failed download attempt: h + uniform(0..=h) milliseconds with
// h = min(400 × 2^min(n, 6), 15000) / 2.
std::uint64_t backoff_base_ms(std::uint32_t failed_attempts);
std::chrono::milliseconds backoff_delay(std::uint32_t failed_attempts, RandomSource& random);

// ---------------------------------------------------------------------------------------------
// Semaphore

namespace detail {
struct SemaphoreState;
}

// Units held from a Semaphore; they go back when the permit is dropped or released.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& other) noexcept;
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit();

  std::size_t units() const { return units_; }
  void release();

 private:
  friend class Semaphore;
  Permit(std::shared_ptr<detail::SemaphoreState> state, std::size_t units);
  std::shared_ptr<detail::SemaphoreState> state_;
  std::size_t units_ = 0;
};

// How a semaphore chooses among its waiters.
enum class SemaphoreOrder {
  // Strictly first come, first served: a waiter for many units holds back everybody behind it
  // until it is served, so small requests never starve a large one.
  fifo,
  // Freed units go to whichever thread asks first, a running one rather than a sleeping waiter
  // that would hold them idle while it wakes up. For short holds of single units, where the
  // wake-up would otherwise cost more than the work it guards.
  first_free,
};

// A counting semaphore, by default first come, first served (see SemaphoreOrder). A request
// for more units than the semaphore has in all is refused with an internal error (it could
// never be served); callers clamp to total() when that is what they mean. A request for 0
// units is granted at once with an empty permit.
class Semaphore {
 public:
  explicit Semaphore(std::size_t units, SemaphoreOrder order = SemaphoreOrder::fifo);

  std::size_t total() const;
  std::size_t available() const;
  std::size_t waiting() const;

  // Waits for `units`. The cancelled error when `token` is cancelled before the units are
  // granted, or when the semaphore is closed.
  Result<Permit> acquire(std::size_t units, const CancelToken& token);
  // A plain wait; fails only when the semaphore is closed (cancelled error) or for a refused
  // request.
  Result<Permit> acquire(std::size_t units);
  // Grants at once when enough units are free and (first come, first served) no one waits.
  std::optional<Permit> try_acquire(std::size_t units);

  // Fails every waiter and every later acquire with the cancelled error.
  void close();

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

// ---------------------------------------------------------------------------------------------
// Wake signal

enum class WakeResult { woken, timed_out, cancelled };

// A notify-one signal: notify() releases one waiter, or, when nobody waits, is kept until the
// next wait, which then ends at once. Several notifications without a waiter collapse into one.
class WakeSignal {
 public:
  void notify();
  bool pending() const;

  WakeResult wait(const CancelToken& token);
  WakeResult wait_for(Duration timeout, const CancelToken& token, Clock& clock = real_clock());

 private:
  struct Waiter {
    CancelToken token;
    bool woken = false;
  };
  WakeResult wait_on(Waiter& waiter, const CancelToken& token, const std::function<void()>& block);

  mutable std::mutex mutex_;
  bool latched_ = false;
  std::deque<Waiter*> waiters_;
};

// ---------------------------------------------------------------------------------------------
// Jobs and pools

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
  std::string name = "pool";          // thread name prefix (at most 15 bytes are shown)
  std::size_t min_threads = 0;        // started at once and kept for the pool's life
  std::size_t max_threads = 64;       // at least 1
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
    auto body = [state, slot = std::move(*slot),
                 job = std::optional<std::decay_t<F>>(std::forward<F>(job))]() mutable {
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

// ---------------------------------------------------------------------------------------------
// zstd

// This thread's decompression context, created on the first call on the thread (with an empty
// dictionary loaded) and kept until the thread ends. The internal error "zstd: {}" when it
// cannot be set up.
Result<ZSTD_DCtx*> thread_dctx();

// ---------------------------------------------------------------------------------------------
// The runtime of one process

struct RuntimeOptions {
  std::size_t max_workers = 1024;       // 0: the default
  std::size_t blocking_threads = 0;     // 0: clamp(P, 2, 16) + clamp(P, 2, 8)
  std::shared_ptr<Clock> clock;         // null: the real clock
  std::shared_ptr<RandomSource> random; // null: the fast per-thread generator
};

// The worker pool (command bodies, loops, download workers: grows on demand, so a job that waits
// on another job of the same pool cannot starve it), the fixed blocking pool (file and
// decompression work), the clock and the random source.
class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});

  ThreadPool& workers() { return *workers_; }
  ThreadPool& blocking() { return *blocking_; }
  Clock& clock() { return *clock_; }
  RandomSource& random() { return *random_; }
  const std::shared_ptr<Clock>& shared_clock() const { return clock_; }
  const std::shared_ptr<RandomSource>& shared_random() const { return random_; }

 private:
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<RandomSource> random_;
  std::unique_ptr<ThreadPool> workers_;
  std::unique_ptr<ThreadPool> blocking_;
};

}  // namespace quarnelith::runtime
