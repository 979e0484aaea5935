// A launcher state for headless tests: a temporary data root, an engine built as set-up builds
// it (trusting the loopback servers' certificate authority, sessions kept in files), a recording
// shell, a manual clock and a wall clock the test sets.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quarnelith/app_testing/fake_shell.hpp"
#include "quarnelith/engine.hpp"
#include "quarnelith/launcher/state.hpp"
#include "quarnelith/runtime/clock.hpp"
#include "quarnelith/testing/temp_dir.hpp"

namespace quarnelith::app_testing {

struct RigOptions {
  // The content endpoint (configuration fetches); by default a port nothing listens on.
  std::string content_base_url = "https://127.0.0.1:9";
  runtime::ManualClock::Mode clock_mode = runtime::ManualClock::Mode::auto_advance;
  std::string launcher_version = "1.4.0";
  std::string channel = "live";
  std::optional<launcher::HeldConfig> config;
  std::int64_t wall_ms = 1'750'000'000'000;
  // The data root's name inside the temporary directory; empty: the directory itself.
  std::string root_child;
};

struct LauncherRig {
  testing::TempDir root{"quarnelith-launcher"};
  std::filesystem::path data_root;
  std::shared_ptr<runtime::ManualClock> clock;
  std::shared_ptr<FakeShell> shell;
  std::shared_ptr<Engine> engine;
  std::shared_ptr<launcher::LauncherState> state;
  std::shared_ptr<std::atomic<std::int64_t>> wall_ms;

  explicit LauncherRig(RigOptions options = {});
};

// Waits (in real time, bounded) until the clock has been asked for at least `n` sleeps and one
// sleeper is blocked in it: a loop on a blocking manual clock has reached its next wait. False
// when the guard runs out.
bool wait_for_sleep(const runtime::ManualClock& clock, std::size_t n);

// A configuration for the channel whose files live at `files_base_url`, with one release
// (version, seq) offering a build for linux-x86_64 of the given sizes.
std::shared_ptr<config::ChannelConfig> sample_config(std::string channel, std::string files_base_url,
                                                     std::string version = "1.0.0", std::uint64_t seq = 10);

}  // namespace quarnelith::app_testing
