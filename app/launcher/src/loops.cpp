/*
 * Holds three background loops: one refreshes the configuration, one polls the server's status,
 * one watches the running instances and starts a single delayed clean-up. Each does its work in a
 * guarded pass, so a failure costs that pass and not the loop, and then waits until its next turn
 * or until the token is cancelled. Both the refresh and the poll can be woken early through the
 * state.
 */
#include "quarnelith/launcher/loops.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <string>

#include "quarnelith/engine.hpp"
#include "quarnelith/instances.hpp"
#include "quarnelith/launcher/ports.hpp"
#include "quarnelith/launcher/refresh.hpp"
#include "quarnelith/launcher/server_status.hpp"
#include "quarnelith/log.hpp"

namespace quarnelith::launcher {
namespace {

// Runs one pass of a loop; whatever it throws is logged and the loop goes on.
template <class F>
void guarded_pass(std::string_view loop, F&& pass) {
  try {
    pass();
  } catch (const std::exception& failure) {
    log::warn(kLogTarget, "{}: {}", loop, failure.what());
  } catch (...) {
    log::warn(kLogTarget, "{}: unknown failure", loop);
  }
}

// Read after the refresh, so an interval that has just been fetched already applies to the next
// wait.
std::uint64_t refresh_interval_secs(LauncherState& state) {
  auto fields = state.lock();
  if (!fields->config || !fields->config->config) return kRefreshIntervalWithoutConfigSecs;
  return fields->config->config->poll_interval_secs;
}

}  // namespace

std::chrono::seconds refresh_wait(bool succeeded, std::uint32_t failures, std::uint64_t interval_secs) {
  if (succeeded || failures == 0) return std::chrono::seconds(interval_secs);
  // One failure gives a shift of 0, three give 2 and thus four times the first step, five or more
  // give 4 and thus sixteen times. Capping the count also keeps the shift in range however long
  // the failures go on.
  const std::uint32_t doublings = std::min<std::uint32_t>(failures, 5) - 1;
  const std::uint64_t step = kFirstBackoffSecs << doublings;
  // A polling interval shorter than the backoff wins, so failing never waits longer than
  // succeeding would.
  return std::chrono::seconds(std::min({step, interval_secs, kBackoffCeilingSecs}));
}

void config_refresh_loop(std::shared_ptr<LauncherState> state, runtime::CancelToken stop) {
  std::uint32_t failures = 0;
  while (!stop.is_cancelled()) {
    // Stays false when the pass throws, so an exception counts as a failed refresh.
    bool succeeded = false;
    guarded_pass("config refresh", [&] { succeeded = refresh_config(state, current_channel(*state)).has_value(); });
    if (succeeded) {
      failures = 0;
    } else if (failures < std::numeric_limits<std::uint32_t>::max()) {
      // Stops at the maximum: wrapping to 0 would read as no failure at all in refresh_wait.
      ++failures;
    }
    const auto wait = refresh_wait(succeeded, failures, refresh_interval_secs(*state));
    if (state->config_wake.wait_for(wait, stop, state->clock()) == runtime::WakeResult::cancelled) return;
  }
}

void status_poll_loop(std::shared_ptr<LauncherState> state, runtime::CancelToken stop) {
  while (!stop.is_cancelled()) {
    guarded_pass("status poll", [&] {
      ShellPort& shell = state->shell();
      // Nobody looks at a hidden or minimised window: no request at all.
      if (!shell.main_window_visible() || shell.main_window_minimized()) return;
      if (auto fetched = fetch_server_status(*state, false); !fetched) {
        log::debug(kLogTarget, "server status: {}", fetched.error().text());
      }
    });
    // refresh_config notifies `status_wake`, so the status can follow a new configuration without
    // waiting out the interval.
    if (state->status_wake.wait_for(kStatusPollInterval, stop, state->clock()) == runtime::WakeResult::cancelled) {
      return;
    }
  }
}

void instance_monitor(std::shared_ptr<LauncherState> state, runtime::CancelToken stop) {
  runtime::Clock& clock = state->clock();
  const runtime::TimePoint monitor_start = clock.now();
  bool cleanup_started = false;
  for (;;) {
    if (!clock.sleep_for(kMonitorPeriod, stop)) return;
    guarded_pass("instance monitor", [&] {
      Engine& engine = state->engine();
      if (engine.instances && instances::prune_dead(*engine.instances)) state->snapshot_changed.notify();
      if (cleanup_started || clock.now() - monitor_start < kCleanupDelay) return;
      if (state->lock()->task) return;  // the next pass tries again
      // Set before the job is submitted, so a submission that throws is not repeated either.
      cleanup_started = true;
      auto job = engine::runtime_of(engine)->blocking().submit(
          [shared = state->shared_engine()] { engine::cleanup_blocking(*shared); });
      // Its outcome, even a failed job, changes nothing: the clean-up is not retried.
      (void)job.join();
    });
  }
}

}  // namespace quarnelith::launcher
