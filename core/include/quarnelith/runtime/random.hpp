// The injectable random source behind every jitter, and the download back-off built on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace quarnelith::runtime {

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

}  // namespace quarnelith::runtime
