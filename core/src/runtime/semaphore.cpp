// The multi-unit semaphore and the wake signal.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quarnelith/runtime/cancel.hpp"
#include "quarnelith/runtime/clock.hpp"
#include "quarnelith/runtime/semaphore.hpp"
#include "quarnelith/runtime/wake.hpp"

namespace quarnelith::runtime {

namespace detail {

struct SemaphoreState {
  struct Waiter {
    std::size_t units = 0;
    bool granted = false;
    std::condition_variable cv;
  };

  SemaphoreState(std::size_t units, SemaphoreOrder serving) : total(units), available(units), order(serving) {}

  // Serves waiters from the front for as long as the front one fits; nobody overtakes it. The
  // served waiters are returned to be woken once the lock is released: woken under the lock,
  // each would only block on it again.
  std::vector<std::shared_ptr<Waiter>> grant_locked() {
    std::vector<std::shared_ptr<Waiter>> served;
    while (!closed && !queue.empty() && queue.front()->units <= available) {
      std::shared_ptr<Waiter> waiter = std::move(queue.front());
      queue.pop_front();
      available -= waiter->units;
      waiter->granted = true;
      served.push_back(std::move(waiter));
    }
    return served;
  }

  static void wake(const std::vector<std::shared_ptr<Waiter>>& served) {
    for (const auto& waiter : served) waiter->cv.notify_one();
  }

  void release(std::size_t units) {
    std::vector<std::shared_ptr<Waiter>> served;
    {
      std::lock_guard lock(mutex);
      available += units;
      if (order == SemaphoreOrder::fifo) {
        served = grant_locked();
      } else if (!queue.empty()) {
        // Woken, not granted: the waiter takes the units if nobody running got there first.
        std::shared_ptr<Waiter> waiter = std::move(queue.front());
        queue.pop_front();
        waiter->granted = true;
        served.push_back(std::move(waiter));
      }
    }
    wake(served);
  }

  bool fits_locked(std::size_t units) const {
    return available >= units && (order == SemaphoreOrder::first_free || queue.empty());
  }

  mutable std::mutex mutex;
  const std::size_t total;
  std::size_t available;
  const SemaphoreOrder order;
  bool closed = false;
  // Shared with the waiting thread, so a waiter served here stays valid until it is woken.
  std::deque<std::shared_ptr<Waiter>> queue;
};

}  // namespace detail

Permit::Permit(std::shared_ptr<detail::SemaphoreState> state, std::size_t units)
    : state_(std::move(state)), units_(units) {}

Permit::Permit(Permit&& other) noexcept : state_(std::move(other.state_)), units_(std::exchange(other.units_, 0)) {}

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    units_ = std::exchange(other.units_, 0);
  }
  return *this;
}

Permit::~Permit() { release(); }

void Permit::release() {
  if (state_ && units_ > 0) state_->release(units_);
  state_.reset();
  units_ = 0;
}

Semaphore::Semaphore(std::size_t units, SemaphoreOrder order)
    : state_(std::make_shared<detail::SemaphoreState>(units, order)) {}

std::size_t Semaphore::total() const { return state_->total; }

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

Result<Permit> Semaphore::acquire(std::size_t units) { return acquire(units, CancelToken::never()); }

Result<Permit> Semaphore::acquire(std::size_t units, const CancelToken& token) {
  auto& state = *state_;
  if (units > state.total) {
    return std::unexpected(
        error::raise("internal", fmt::format("semaphore: {} units requested, {} in all", units, state.total)));
  }
  CancelRegistration wake;
  std::unique_lock lock(state.mutex);
  if (state.closed || token.is_cancelled()) return std::unexpected(error::raise("cancelled"));
  if (units == 0) return Permit();
  if (state.fits_locked(units)) {
    state.available -= units;
    return Permit(state_, units);
  }
  auto waiter = std::make_shared<detail::SemaphoreState::Waiter>();
  waiter->units = units;
  state.queue.push_back(waiter);
  // Registering may run the callback at once, and the callback takes the lock.
  lock.unlock();
  wake = token.on_cancel([&state, waiter] {
    std::lock_guard guard(state.mutex);
    waiter->cv.notify_one();
  });
  lock.lock();
  for (;;) {
    waiter->cv.wait(lock, [&] { return waiter->granted || state.closed || token.is_cancelled(); });
    if (state.order == SemaphoreOrder::fifo || !waiter->granted || state.closed || token.is_cancelled()) break;
    // Woken by a release: take the units unless a running thread already has; then wait again,
    // first in line for the next release.
    if (state.available >= units) {
      state.available -= units;
      return Permit(state_, units);
    }
    waiter->granted = false;
    state.queue.push_front(waiter);
  }
  if (waiter->granted && state.order == SemaphoreOrder::fifo) return Permit(state_, units);
  std::erase(state.queue, waiter);
  if (waiter->granted && !state.closed) {
    // A wake-up this waiter leaves unused goes to the next one.
    waiter->granted = false;
    lock.unlock();
    state.release(0);
    return std::unexpected(error::raise("cancelled"));
  }
  if (state.order == SemaphoreOrder::first_free) return std::unexpected(error::raise("cancelled"));
  // A large waiter leaving the front may let smaller ones behind it through.
  auto served = state.grant_locked();
  lock.unlock();
  detail::SemaphoreState::wake(served);
  return std::unexpected(error::raise("cancelled"));
}

std::optional<Permit> Semaphore::try_acquire(std::size_t units) {
  auto& state = *state_;
  std::lock_guard lock(state.mutex);
  if (state.closed || units > state.total) return std::nullopt;
  if (units == 0) return Permit();
  if (!state.fits_locked(units)) return std::nullopt;
  state.available -= units;
  return Permit(state_, units);
}

void Semaphore::close() {
  auto& state = *state_;
  std::lock_guard lock(state.mutex);
  state.closed = true;
  for (const auto& waiter : state.queue) waiter->cv.notify_one();
  state.queue.clear();
}

void WakeSignal::notify() {
  CancelToken target = CancelToken::never();
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      latched_ = true;
      return;
    }
    Waiter* waiter = waiters_.front();
    waiters_.pop_front();
    waiter->woken = true;
    target = waiter->token;
  }
  target.cancel();
}

bool WakeSignal::pending() const {
  std::lock_guard lock(mutex_);
  return latched_;
}

WakeResult WakeSignal::wait_on(Waiter& waiter, const CancelToken& token, const std::function<void()>& block) {
  {
    std::lock_guard lock(mutex_);
    if (latched_) {
      latched_ = false;
      return WakeResult::woken;
    }
    if (token.is_cancelled()) return WakeResult::cancelled;
    waiters_.push_back(&waiter);
  }
  block();
  std::lock_guard lock(mutex_);
  // A wake handed to this waiter is consumed here even when the wait also ended otherwise.
  if (waiter.woken) return WakeResult::woken;
  std::erase(waiters_, &waiter);
  return token.is_cancelled() ? WakeResult::cancelled : WakeResult::timed_out;
}

WakeResult WakeSignal::wait(const CancelToken& token) {
  Waiter waiter{token.child()};
  return wait_on(waiter, token, [&] { waiter.token.wait(); });
}

WakeResult WakeSignal::wait_for(Duration timeout, const CancelToken& token, Clock& clock) {
  Waiter waiter{token.child()};
  return wait_on(waiter, token, [&] { (void)clock.sleep_for(timeout, waiter.token); });
}

}  // namespace quarnelith::runtime
