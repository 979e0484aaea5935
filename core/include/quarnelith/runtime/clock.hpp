// The injectable clock behind every timer and back-off, and the manual clock of the tests.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "quarnelith/error.hpp"
#include "quarnelith/runtime/cancel.hpp"

namespace quarnelith::runtime {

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
  bool wait_for_sleepers(std::size_t count, Duration guard = std::chrono::seconds(30)) const;

 private:
  const Mode mode_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  TimePoint now_;
  std::vector<Duration> sleeps_;
  std::size_t blocked_ = 0;
};

}  // namespace quarnelith::runtime
