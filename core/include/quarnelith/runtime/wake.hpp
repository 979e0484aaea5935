// A wake signal that never loses a wake sent before the wait.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "quarnelith/runtime/cancel.hpp"
#include "quarnelith/runtime/clock.hpp"

namespace quarnelith::runtime {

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

}  // namespace quarnelith::runtime
