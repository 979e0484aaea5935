// The ticker that keeps a staging record fresh while the transfers run.
#include <algorithm>

#include "quarnelith/install/staging.hpp"
#include "quarnelith/install/ticker.hpp"
#include "quarnelith/runtime/cancel.hpp"
#include "quarnelith/runtime/clock.hpp"
#include "quarnelith/runtime/pool.hpp"

namespace quarnelith::install {

void staging_ticker(const StagingFlush& flush, runtime::Clock& clock, const runtime::CancelToken& stop,
                    runtime::Duration interval) {
  // Deadlines are counted from the start, so a slow flush does not push later ticks back.
  const runtime::TimePoint start = clock.now();
  for (std::uint64_t tick = 1;; ++tick) {
    const runtime::TimePoint deadline = start + interval * static_cast<std::int64_t>(tick);
    const runtime::Duration wait = std::max(runtime::Duration::zero(), deadline - clock.now());
    if (!clock.sleep_for(wait, stop) || stop.is_cancelled()) return;
    flush();
  }
}

StagingTicker::StagingTicker(runtime::ThreadPool& pool, runtime::Clock& clock,
                             std::shared_ptr<const StagingFlush> flush, runtime::Duration interval)
    : task_(pool.submit([&clock, flush = std::move(flush), stop = stop_, interval] {
        staging_ticker(*flush, clock, stop, interval);
      })) {}

void StagingTicker::stop() {
  if (!task_.valid()) return;
  stop_.cancel();
  task_.wait();
  task_ = {};
}

}  // namespace quarnelith::install
