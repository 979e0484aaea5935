// The runtime of one process: its two pools, its clock and its random source.
#pragma once

#include <cstddef>
#include <memory>

#include "quarnelith/runtime/clock.hpp"
#include "quarnelith/runtime/pool.hpp"
#include "quarnelith/runtime/random.hpp"

namespace quarnelith::runtime {

struct RuntimeOptions {
  std::size_t max_workers = 1024;        // 0: the default
  std::size_t blocking_threads = 0;      // 0: clamp(P, 2, 16) + clamp(P, 2, 8)
  std::shared_ptr<Clock> clock;          // null: the real clock
  std::shared_ptr<RandomSource> random;  // null: the fast per-thread generator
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

 private:
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<RandomSource> random_;
  std::unique_ptr<ThreadPool> workers_;
  std::unique_ptr<ThreadPool> blocking_;
};

}  // namespace quarnelith::runtime
