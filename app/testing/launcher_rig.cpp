/*
 * Builds a real engine and launcher state around a fake shell and controllable clocks, and helps
 * tests keep step with them. The engine is made before the state that holds it, and both share one
 * manual clock, so advancing it moves both. wait_for_sleep tells a test when another thread is
 * blocked in that clock, which is the moment to advance it.
 */
#include "quarnelith/app_testing/launcher_rig.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "quarnelith/runtime/clock.hpp"
#include "quarnelith/testing/https_server.hpp"

namespace quarnelith::app_testing {

LauncherRig::LauncherRig(RigOptions options)
    : clock(std::make_shared<runtime::ManualClock>(options.clock_mode)),
      shell(std::make_shared<FakeShell>()),
      wall_ms(std::make_shared<std::atomic<std::int64_t>>(options.wall_ms)) {
  data_root = options.root_child.empty() ? root.path() : root.path() / options.root_child;
  engine::EngineOptions engine_options;
  engine_options.root = data_root;
  engine_options.content_base_url = options.content_base_url;
  // Copied rather than moved, because the same string is parsed again below.
  engine_options.launcher_version = options.launcher_version;
  engine_options.client_options.extra_ca_file = testing::test_certificates().ca_file;
  engine_options.runtime_options.clock = clock;
  engine_options.skip_keychain = true;
  auto made = engine::load_engine(std::move(engine_options));
  // A constructor cannot return a failure, and no test can run without an engine, so the process
  // stops here.
  if (!made) std::abort();
  engine = std::move(*made);

  auto version = semver::parse(options.launcher_version);
  if (!version) std::abort();
  // disk_free is asked once, here, and so holds the new shell's default of 1'000'000'000; a later
  // set_free_space affects only later queries. The wall clock lambda shares ownership of the
  // atomic, so a value the test stores in wall_ms is seen at the next reading.
  state = std::make_shared<launcher::LauncherState>(launcher::LauncherStateInit{
      .engine = engine,
      .shell = shell,
      .launcher_version = std::move(*version),
      .channel = std::move(options.channel),
      .config = std::move(options.config),
      .disk_free = shell->free_space_of(data_root),
      .clock = clock,
      .wall_clock = [wall = wall_ms] { return wall->load(); },
  });
}

bool wait_for_sleep(const runtime::ManualClock& clock, std::size_t n) {
  // Measured in real time, since the manual clock may stand still until the test moves it.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Both conditions are needed: sleeps() also counts finished sleeps, so its size alone does not
  // show that a thread is waiting now.
  while (clock.sleeps().size() < n || clock.blocked_sleepers() == 0) {
    if (std::chrono::steady_clock::now() >= guard) return false;
    std::this_thread::yield();
  }
  return true;
}

std::shared_ptr<config::ChannelConfig> sample_config(std::string channel, std::string files_base_url,
                                                     std::string version, std::uint64_t seq) {
  auto config = std::make_shared<config::ChannelConfig>();
  config->channel = std::move(channel);
  config->files_base_url = std::move(files_base_url);
  config::Release release;
  release.version = std::move(version);
  release.seq = seq;
  release.notes = "Fixes.";
  release.required = false;
  config::PlatformBuild build;
  build.manifest_sha256.fill(0xab);
  build.manifest_size = 1000;
  build.download_size = 400'000;
  build.install_size = 900'000;
  release.platforms.emplace("linux-x86_64", build);
  // Moved in last, once the platform entry is in place; later changes to the local release would
  // not reach the configuration.
  config->release = std::move(release);
  return config;
}

}  // namespace quarnelith::app_testing
