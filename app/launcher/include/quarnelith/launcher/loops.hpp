// The background loops that keep the launcher's picture of the world fresh without the page
// asking: the configuration refresh, the server status poll and the instance monitor. Each runs
// until `stop` is cancelled (set-up passes a token that never is), catches whatever its work
// throws, and holds the state's lock only for short reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "quarnelith/launcher/state.hpp"
#include "quarnelith/runtime/cancel.hpp"

namespace quarnelith::launcher {

inline constexpr std::uint64_t kRefreshIntervalWithoutConfigSecs = 600;
inline constexpr std::uint64_t kFirstBackoffSecs = 15;
inline constexpr std::uint64_t kBackoffCeilingSecs = 300;
inline constexpr std::chrono::seconds kStatusPollInterval{60};
inline constexpr std::chrono::seconds kMonitorPeriod{5};
inline constexpr std::chrono::seconds kCleanupDelay{20};

// The wait after a refresh: the interval after a success; after the n-th failure in a row
// min(15 s × 2^(min(n, 5) − 1), interval, 300 s).
std::chrono::seconds refresh_wait(bool succeeded, std::uint32_t failures, std::uint64_t interval_secs);

// Fetches the selected channel's configuration at once, then at the interval the configuration
// asks for (600 s without one), backing off after failures; config_wake starts the next at once.
void config_refresh_loop(std::shared_ptr<LauncherState> state,
                         runtime::CancelToken stop = runtime::CancelToken::never());

// Fetches the server status every 60 s and on status_wake, only while the main window is visible
// and not minimised.
void status_poll_loop(std::shared_ptr<LauncherState> state, runtime::CancelToken stop = runtime::CancelToken::never());

// Every 5 s drops records of games this process did not start whose process is gone; once, at
// least 20 s after it started and while no task runs, has the engine remove leftover directories.
void instance_monitor(std::shared_ptr<LauncherState> state, runtime::CancelToken stop = runtime::CancelToken::never());

}  // namespace quarnelith::launcher
