// Clocks, random sources and the download back-off.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "quarnelith/runtime/cancel.hpp"
#include "quarnelith/runtime/clock.hpp"
#include "quarnelith/runtime/random.hpp"

namespace quarnelith::runtime {

namespace {

class RealClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  Status sleep_for(Duration duration, const CancelToken& token) override {
    // wait_for returns true on cancellation, so a sleep cut short becomes an error and a full one
    // succeeds.
    if (token.is_cancelled() || token.wait_for(duration)) return std::unexpected(error::raise("cancelled"));
    return {};
  }
};

// A zero or negative duration leaves the time as it is, and a sum beyond the clock's range stops
// at its maximum.
TimePoint saturating_add(TimePoint at, Duration duration) {
  if (duration <= Duration::zero()) return at;
  if (duration > TimePoint::max() - at) return TimePoint::max();
  return at + std::chrono::duration_cast<TimePoint::duration>(duration);
}

// xoshiro256**, seeded through splitmix64.
class Xoshiro {
 public:
  // Spreads one seed over four words. The generator would be stuck at zero if all its words were
  // zero, so the seed isn't used directly, and even seed 0 gives a usable state.
  explicit Xoshiro(std::uint64_t seed) {
    for (auto& word : state_) {
      seed += 0x9e3779b97f4a7c15ULL;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      word = z ^ (z >> 31);
    }
  }
  std::uint64_t next() {
    const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
  }
  // Unbiased: draws that fall into the short last stretch of the range are redrawn.
  std::uint64_t uniform(std::uint64_t max) {
    // For the full range max + 1 would wrap to 0 and the remainder below would divide by zero.
    if (max == std::numeric_limits<std::uint64_t>::max()) return next();
    const std::uint64_t range = max + 1;
    // This is 2^64 modulo range. For max = 9 it is 6, so draws of 0 to 5 are redrawn and each
    // remainder is equally likely among the rest.
    const std::uint64_t threshold = (0 - range) % range;
    for (;;) {
      std::uint64_t x = next();
      if (x >= threshold) return x % range;
    }
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t state_[4];
};

class FastRandom final : public RandomSource {
 public:
  std::uint64_t uniform(std::uint64_t max) override {
    // One generator per thread, so no lock is needed.
    thread_local Xoshiro generator{(std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}()};
    return generator.uniform(max);
  }
};

}  // namespace

Clock& real_clock() { return *shared_real_clock(); }

std::shared_ptr<Clock> shared_real_clock() {
  static const auto clock = std::make_shared<RealClock>();
  return clock;
}

ManualClock::ManualClock(Mode mode, TimePoint start) : mode_(mode), now_(start) {}

TimePoint ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

// In auto_advance mode the sleep moves the clock itself and returns at once. Otherwise it blocks
// until advance() reaches the deadline or the token is cancelled. A token cancelled beforehand
// fails before the duration is recorded in sleeps_.
Status ManualClock::sleep_for(Duration duration, const CancelToken& token) {
  if (token.is_cancelled()) return std::unexpected(error::raise("cancelled"));
  std::unique_lock lock(mutex_);
  sleeps_.push_back(duration);
  if (mode_ == Mode::auto_advance) {
    now_ = saturating_add(now_, duration);
    changed_.notify_all();
    return {};
  }
  // Fixed before the lock is released, so an advance() made in the meantime counts towards this
  // sleep.
  const TimePoint deadline = saturating_add(now_, duration);
  // on_cancel runs the callback right here if the token is already cancelled, and the callback
  // takes this mutex.
  lock.unlock();
  // Taking the mutex, even for an empty block, makes the callback wait until the sleeper is either
  // really waiting or has yet to check the token. Otherwise the notification could fall between
  // check and wait and be lost.
  auto wake = token.on_cancel([this] {
    { std::lock_guard guard(mutex_); }
    changed_.notify_all();
  });
  lock.lock();
  ++blocked_;
  // Wakes wait_for_sleepers, which watches the count.
  changed_.notify_all();
  changed_.wait(lock, [&] { return now_ >= deadline || token.is_cancelled(); });
  --blocked_;
  // If the deadline was reached and the token cancelled as well, the sleep counts as completed.
  const bool elapsed = now_ >= deadline;
  // Must come before wake is destroyed: that may wait for a running callback, which needs this
  // mutex.
  lock.unlock();
  if (!elapsed) return std::unexpected(error::raise("cancelled"));
  return {};
}

void ManualClock::advance(Duration duration) {
  {
    std::lock_guard lock(mutex_);
    now_ = saturating_add(now_, duration);
  }
  changed_.notify_all();
}

std::vector<Duration> ManualClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

std::size_t ManualClock::blocked_sleepers() const {
  std::lock_guard lock(mutex_);
  return blocked_;
}

// The guard is real time, not this clock's, so a test can't hang. False means that too few
// sleepers turned up.
bool ManualClock::wait_for_sleepers(std::size_t count, Duration guard) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, guard, [&] { return blocked_ >= count; });
}

RandomSource& fast_random() { return *shared_fast_random(); }

std::shared_ptr<RandomSource> shared_fast_random() {
  static const auto random = std::make_shared<FastRandom>();
  return random;
}

SequenceRandom::SequenceRandom(std::vector<std::uint64_t> values) : values_(std::move(values)) {
  // With no values at all, uniform would index an empty list and divide by zero.
  if (values_.empty()) values_.push_back(0);
}

std::uint64_t SequenceRandom::uniform(std::uint64_t max) {
  std::lock_guard lock(mutex_);
  const std::uint64_t value = values_[next_];
  next_ = (next_ + 1) % values_.size();
  // Values above max are cut down to it, not wrapped.
  return std::min(value, max);
}

// Half of the doubling delay, capped: 0 failures give 400 / 2 = 200, 5 give 12800 / 2 = 6400, and
// from 6 on 25600 is cut to 15000, giving 7500. Limiting the exponent keeps the shift in range.
std::uint64_t backoff_base_ms(std::uint32_t failed_attempts) {
  const std::uint32_t exponent = std::min<std::uint32_t>(failed_attempts, 6);
  return std::min<std::uint64_t>(std::uint64_t{400} << exponent, 15000) / 2;
}

std::chrono::milliseconds backoff_delay(std::uint32_t failed_attempts, RandomSource& random) {
  const std::uint64_t h = backoff_base_ms(failed_attempts);
  // The random part is 0 to h inclusive, so the delay lies between h and 2h: 200 to 400 ms at
  // first, 7500 to 15000 ms at the cap.
  return std::chrono::milliseconds(h + random.uniform(h));
}

}  // namespace quarnelith::runtime
