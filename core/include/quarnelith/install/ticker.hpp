// The staging record's periodic flush while an operation's transfers run.
#pragma once

#include <chrono>
#include <memory>

#include "quarnelith/install/staging.hpp"
#include "quarnelith/runtime/cancel.hpp"
#include "quarnelith/runtime/clock.hpp"
#include "quarnelith/runtime/pool.hpp"

namespace quarnelith::install {

inline constexpr std::chrono::seconds kStagingFlushInterval{5};

// Calls the flush 5, 10, 15 ... seconds after it starts (the interval's immediate first tick
// flushes nothing) until `stop` is cancelled.
void staging_ticker(const StagingFlush& flush, runtime::Clock& clock, const runtime::CancelToken& stop,
                    runtime::Duration interval = kStagingFlushInterval);

// Runs staging_ticker as a job of `pool`; stop() (or dropping it) ends the job and waits for it,
// so no flush can run after its owner has returned. `pool` and `clock` must outlive it.
class StagingTicker {
 public:
  StagingTicker(runtime::ThreadPool& pool, runtime::Clock& clock, std::shared_ptr<const StagingFlush> flush,
                runtime::Duration interval = kStagingFlushInterval);
  ~StagingTicker() { stop(); }
  StagingTicker(const StagingTicker&) = delete;
  StagingTicker& operator=(const StagingTicker&) = delete;

  void stop();

 private:
  runtime::CancelToken stop_;
  runtime::Task<void> task_;
};

}  // namespace quarnelith::install
