// Thread pools, the per-thread zstd context, the processor count and the process runtime.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <sched.h>
#include <utility>
#include <vector>

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <zstd.h>

#include "quarnelith/runtime/cancel.hpp"
#include "quarnelith/runtime/clock.hpp"
#include "quarnelith/runtime/pool.hpp"
#include "quarnelith/runtime/random.hpp"
#include "quarnelith/runtime/runtime.hpp"
#include "quarnelith/runtime/zstd.hpp"

namespace quarnelith::runtime {

std::size_t available_processors() {
  constexpr std::size_t fallback = 4;
  // Machines with more CPUs than the default set holds need a larger mask.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return fallback;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    const int saved_errno = errno;
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return count > 0 ? static_cast<std::size_t>(count) : fallback;
    if (saved_errno != EINVAL) break;
  }
  return fallback;
}

namespace detail {

Error job_exception(std::exception_ptr exception) {
  try {
    std::rethrow_exception(std::move(exception));
  } catch (const std::exception& e) {
    return error::worker_failed(e.what());
  } catch (...) {
    return error::worker_failed("unknown exception");
  }
}

}  // namespace detail

struct ThreadPool::Shared {
  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable exited_cv;
  std::deque<std::move_only_function<void()>> queue;
  std::map<std::thread::id, std::thread> threads;
  std::vector<std::thread> exited;  // threads that left their loop, still to be joined
  std::size_t idle = 0;
  bool stopping = false;
};

namespace {

void join_all(std::vector<std::thread>& threads) {
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
  threads.clear();
}

}  // namespace

ThreadPool::ThreadPool(PoolOptions options) : options_(std::move(options)), shared_(std::make_shared<Shared>()) {
  options_.max_threads = std::max<std::size_t>(1, options_.max_threads);
  options_.min_threads = std::min(options_.min_threads, options_.max_threads);
  std::lock_guard lock(shared_->mutex);
  // Threads that cannot be started now are started by later submissions.
  for (std::size_t i = 0; i < options_.min_threads && start_thread_locked(); ++i) {
  }
}

// Caller holds shared_->mutex. False when the system refuses another thread.
bool ThreadPool::start_thread_locked() {
  try {
    std::thread thread([shared = shared_, this] { run_loop(shared, options_); });
    auto id = thread.get_id();
    shared_->threads.emplace(id, std::move(thread));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

ThreadPool::~ThreadPool() {
  std::vector<std::thread> finished;
  {
    std::unique_lock lock(shared_->mutex);
    shared_->stopping = true;
    shared_->work.notify_all();
    shared_->exited_cv.wait(lock, [&] { return shared_->threads.empty(); });
    finished.swap(shared_->exited);
  }
  join_all(finished);
}

bool ThreadPool::post(std::move_only_function<void()> job) {
  std::vector<std::thread> finished;
  bool wake = false;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) return false;
    shared_->queue.push_back(std::move(job));
    // Every queued job gets a thread of its own while the pool may grow, so a job that waits for
    // another job of the same pool cannot block it.
    const bool wants_thread = shared_->queue.size() > shared_->idle && shared_->threads.size() < options_.max_threads;
    if (!wants_thread || !start_thread_locked()) {
      if (shared_->threads.empty()) {
        shared_->queue.pop_back();
        return false;
      }
      wake = true;
    }
    finished.swap(shared_->exited);
  }
  // Woken after the unlock: a thread woken while the lock is still held only blocks on it again.
  if (wake) shared_->work.notify_one();
  join_all(finished);
  return true;
}

std::size_t ThreadPool::thread_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->threads.size();
}

void ThreadPool::run_loop(const std::shared_ptr<Shared>& shared, const PoolOptions& options) {
  // The options live in the pool, which outlives this loop: its destructor waits for it.
  const std::string name = options.name.substr(0, 15);
  pthread_setname_np(pthread_self(), name.c_str());
  const std::size_t keep = options.min_threads;
  const Duration idle_timeout = options.idle_timeout;
  std::unique_lock lock(shared->mutex);
  for (;;) {
    ++shared->idle;
    bool retire = false;
    while (shared->queue.empty() && !shared->stopping) {
      if (shared->work.wait_for(lock, idle_timeout) == std::cv_status::timeout && shared->queue.empty() &&
          shared->threads.size() > keep) {
        retire = true;
        break;
      }
    }
    --shared->idle;
    if (shared->queue.empty() && (retire || shared->stopping)) break;
    if (shared->queue.empty()) continue;
    auto job = std::move(shared->queue.front());
    shared->queue.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // Jobs wrap themselves; a bare one that throws must not take the thread down.
    }
    job = nullptr;
    lock.lock();
  }
  auto self = shared->threads.extract(std::this_thread::get_id());
  shared->exited.push_back(std::move(self.mapped()));
  shared->exited_cv.notify_all();
}

namespace {

struct DctxDeleter {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

thread_local std::unique_ptr<ZSTD_DCtx, DctxDeleter> thread_context;

}  // namespace

Result<ZSTD_DCtx*> thread_dctx() {
  if (thread_context) return thread_context.get();
  std::unique_ptr<ZSTD_DCtx, DctxDeleter> context(ZSTD_createDCtx());
  if (!context) return std::unexpected(error::raise("internal", "zstd: cannot allocate a decompression context"));
  const std::size_t rc = ZSTD_DCtx_loadDictionary(context.get(), nullptr, 0);
  if (ZSTD_isError(rc)) {
    return std::unexpected(error::raise("internal", fmt::format("zstd: {}", ZSTD_getErrorName(rc))));
  }
  thread_context = std::move(context);
  return thread_context.get();
}

void release_thread_dctx() { thread_context.reset(); }

namespace {

std::size_t default_blocking_threads() {
  const std::size_t p = available_processors();
  return std::clamp<std::size_t>(p, 2, 16) + std::clamp<std::size_t>(p, 2, 8);
}

}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : clock_(options.clock ? std::move(options.clock) : shared_real_clock()),
      random_(options.random ? std::move(options.random) : shared_fast_random()) {
  const std::size_t blocking = options.blocking_threads ? options.blocking_threads : default_blocking_threads();
  workers_ = std::make_unique<ThreadPool>(PoolOptions{
      .name = "q-worker", .min_threads = 0, .max_threads = options.max_workers ? options.max_workers : 1024});
  blocking_ =
      std::make_unique<ThreadPool>(PoolOptions{.name = "q-blocking", .min_threads = blocking, .max_threads = blocking});
}

}  // namespace quarnelith::runtime
