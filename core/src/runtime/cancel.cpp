// Hierarchical cancellation tokens.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "quarnelith/runtime/cancel.hpp"

namespace quarnelith::runtime {

namespace detail {

// Shared by a token, its copies' registrations and the threads waiting on it. The mutex guards
// everything but the atomic flag, which may be read without it but is set under it in
// cancel_state, so that waiters can't miss the change.
struct CancelState {
  std::mutex mutex;
  std::condition_variable cancelled_cv;
  std::condition_variable callback_done;
  std::atomic<bool> cancelled{false};
  // Starts at 1, which leaves 0 free to mean "no callback" in running_id.
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;  // in registration order
  // Weak, so a parent doesn't keep its children's states alive.
  std::vector<std::weak_ptr<CancelState>> children;
  std::size_t prune_at = 16;
  std::uint64_t running_id = 0;
  std::thread::id running_thread;
};

}  // namespace detail

namespace {

using detail::CancelState;

void cancel_state(const std::shared_ptr<CancelState>& state) {
  std::vector<std::weak_ptr<CancelState>> children;
  {
    std::lock_guard lock(state->mutex);
    // Only the first cancel goes on. A later or concurrent one returns at once, possibly before
    // the callbacks have finished.
    if (state->cancelled.load()) return;
    state->cancelled.store(true);
    children.swap(state->children);
  }
  state->cancelled_cv.notify_all();
  // Callbacks are taken out one at a time and run without the lock, so a callback may itself use
  // this token or drop another registration that hasn't run yet.
  for (;;) {
    std::function<void()> callback;
    {
      std::lock_guard lock(state->mutex);
      if (state->callbacks.empty()) break;
      auto first = state->callbacks.begin();
      state->running_id = first->first;
      state->running_thread = std::this_thread::get_id();
      callback = std::move(first->second);
      state->callbacks.erase(first);
    }
    callback();
    {
      std::lock_guard lock(state->mutex);
      state->running_id = 0;
    }
    state->callback_done.notify_all();
  }
  // Children follow after this state's own callbacks, with no lock held. One that has since been
  // destroyed is skipped.
  for (const auto& weak : children) {
    if (auto child = weak.lock()) cancel_state(child);
  }
}

// The deadline `timeout` from now, or nothing when it lies beyond what the clock can represent.
std::optional<TimePoint> deadline_after(Duration timeout) {
  auto now = std::chrono::steady_clock::now();
  // Compared before adding, because the sum itself would overflow.
  if (timeout > TimePoint::max() - now) return std::nullopt;
  return now + std::chrono::duration_cast<TimePoint::duration>(timeout);
}

}  // namespace

CancelRegistration::CancelRegistration(std::shared_ptr<detail::CancelState> state, std::uint64_t id)
    : state_(std::move(state)), id_(id) {}

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    // The old registration is ended first, so its callback can't run once this object stands for
    // another.
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() {
  if (!state_) return;
  {
    std::unique_lock lock(state_->mutex);
    // Nothing to erase means the callback was already taken out to run. Waiting for it to finish
    // lets the caller destroy what the callback uses. On the thread that runs the callback, this
    // wait would never end, so it is skipped there.
    if (state_->callbacks.erase(id_) == 0 && state_->running_thread != std::this_thread::get_id()) {
      state_->callback_done.wait(lock, [&] { return state_->running_id != id_; });
    }
  }
  state_.reset();
  id_ = 0;
}

CancelToken::CancelToken() : state_(std::make_shared<CancelState>()) {}

// Has no state at all: it can't be cancelled, and its children start as independent tokens.
CancelToken CancelToken::never() { return CancelToken(std::shared_ptr<CancelState>()); }

CancelToken CancelToken::child() const {
  auto child = std::make_shared<CancelState>();
  if (!state_) return CancelToken(child);
  // Under the lock a new child is either listed before cancel_state takes the list, or sees the
  // flag and starts out cancelled. It can't fall between the two.
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled.load()) {
    child->cancelled.store(true);
  } else {
    auto& children = state_->children;
    if (children.size() >= state_->prune_at) {
      std::erase_if(children, [](const auto& weak) { return weak.expired(); });
      // Expired children are swept only when the list reaches this size. With 20 left the next
      // sweep comes at 40, with 5 left at 16, so the cost per child stays low.
      state_->prune_at = std::max<std::size_t>(16, children.size() * 2);
    }
    children.push_back(child);
  }
  return CancelToken(child);
}

void CancelToken::cancel() const {
  if (state_) cancel_state(state_);
}

bool CancelToken::is_cancelled() const { return state_ && state_->cancelled.load(); }

CancelRegistration CancelToken::on_cancel(std::function<void()> callback) const {
  if (!state_) return {};
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load()) {
      auto id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(callback));
      return CancelRegistration(state_, id);
    }
  }
  // Already cancelled: the callback runs here, on the caller's thread, before on_cancel returns.
  // The lock is released by then, so the callback may use the token.
  callback();
  return {};
}

void CancelToken::wait() const {
  if (!state_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(state_->mutex);
  state_->cancelled_cv.wait(lock, [&] { return state_->cancelled.load(); });
}

// True means cancelled, false means that the time ran out.
bool CancelToken::wait_for(Duration timeout) const {
  auto deadline = deadline_after(timeout);
  if (!state_) {
    // Without a state wait() doesn't return, so the deadline is read below only when there is one.
    if (!deadline) wait();
    std::this_thread::sleep_until(*deadline);
    return false;
  }
  std::unique_lock lock(state_->mutex);
  auto done = [&] { return state_->cancelled.load(); };
  if (!deadline) {
    state_->cancelled_cv.wait(lock, done);
    return true;
  }
  return state_->cancelled_cv.wait_until(lock, *deadline, done);
}

}  // namespace quarnelith::runtime
