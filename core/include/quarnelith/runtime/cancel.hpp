// Hierarchical cancellation: a token, its children, and callbacks run when it is cancelled; and
// the time types every timed wait of the runtime takes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace quarnelith::runtime {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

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

}  // namespace quarnelith::runtime
