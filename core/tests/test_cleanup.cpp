#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "quarnelith/config.hpp"
#include "quarnelith/engine.hpp"
#include "quarnelith/install/cleanup.hpp"
#include "quarnelith/install/lock.hpp"
#include "quarnelith/install/staging.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/testing/builds.hpp"
#include "quarnelith/testing/temp_dir.hpp"
#include "quarnelith/util.hpp"

namespace quarnelith::install {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void make_dir(const fs::path& dir) { testing::write_files(dir, {{"file", "content"}}); }

void make_staging(const fs::path& dir, std::string_view channel, std::uint64_t seq) {
  make_dir(dir);
  ASSERT_TRUE(write_staging_info(dir, StagingInfo{std::string(channel), "x", seq, {}, 0, 0, 0}).has_value());
}

InstanceRegistry::Entry running_game(std::string build_dir) {
  InstanceRecord record;
  record.id = "instance-1";
  record.pid = static_cast<std::uint32_t>(::getpid());  // alive for as long as the test runs
  record.started_at = instances::process_start_ms(record.pid).value_or(util::now_ms());  // as if made at its start
  record.channel = "live";
  record.build_dir = std::move(build_dir);
  return {record, false};
}

state::StateFile live_state() {
  state::StateFile state;
  state.install_id = "5f0c3a9e-1b2d-4c3e-8f4a-6b7c8d9e0f1a";
  state.channels["live"].installed = testing::build_record("live", "1.4.0", 57);
  state.channels["live"].previous = testing::build_record("live", "1.3.0", 50);
  return state;
}

TEST(Cleanup, KeepsWhatIsNamedRunningOrNewerAndRemovesTheRest) {
  TempDir root, outside;
  make_dir(outside.path());
  auto engine = testing::make_engine(root.path(), live_state(), {}, {running_game("1.0.0_1")});
  const DataLayout& layout = engine->layout;
  for (const char* name : {"1.4.0_57", "1.3.0_50", "1.0.0_1", "0.9.0_1", ".trash-1.4.0_57-0a3f9c11"}) {
    make_dir(layout.builds / name);
  }
  // A link inside a removed build must not lead the delete outside.
  fs::create_directory_symlink(outside.path(), layout.builds / "0.9.0_1" / "linked");
  testing::write_file(layout.builds / "notes.txt", "mine");
  fs::create_directory_symlink(outside.path(), layout.builds / "linked-build");
  make_staging(layout.staging / "1.5.0_60", "live", 60);
  make_staging(layout.staging / "1.4.0_57", "live", 57);
  make_staging(layout.staging / "2.0.0_1", "beta", 1);
  make_dir(layout.staging / "no-record");
  make_dir(layout.staging / "damaged");
  testing::write_files(layout.staging / "damaged", {{".quarnelith/staging.json", "{"}});
  fs::create_directory_symlink(outside.path(), layout.staging / "linked-staging");

  log::Capture capture;
  cleanup_leftovers(engine->layout, engine->state, *engine->instances);

  EXPECT_EQ(testing::entry_names(layout.builds),
            (std::vector<std::string>{"1.0.0_1", "1.3.0_50", "1.4.0_57", "linked-build", "notes.txt"}));
  EXPECT_EQ(testing::entry_names(layout.staging), (std::vector<std::string>{"1.5.0_60", "2.0.0_1", "linked-staging"}));
  EXPECT_EQ(testing::entry_names(outside.path()), std::vector<std::string>{"file"});
  auto removed = capture.messages(log::Level::Info, "quarnelith_core::install");
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"removed " + (layout.builds / ".trash-1.4.0_57-0a3f9c11").string(),
                                               "removed " + (layout.builds / "0.9.0_1").string(),
                                               "removed " + (layout.staging / "1.4.0_57").string(),
                                               "removed " + (layout.staging / "damaged").string(),
                                               "removed " + (layout.staging / "no-record").string()}));
  // The damaged record was set aside (with its warning) before its directory went.
  EXPECT_EQ(capture.messages(log::Level::Warn, "quarnelith_core::fsutil").size(), 1u);
}

TEST(Cleanup, NeverReadsOrQuarantinesARecordThroughALinkInStaging) {
  TempDir root, outside;
  testing::write_files(outside.path(), {{".quarnelith/staging.json", "{"}});
  auto engine = testing::make_engine(root.path(), live_state());
  fs::create_directory_symlink(outside.path(), engine->layout.staging / "linked-staging");
  log::Capture capture;
  cleanup_leftovers(engine->layout, engine->state, *engine->instances);
  EXPECT_EQ(testing::entry_names(outside.path() / ".quarnelith"), std::vector<std::string>{"staging.json"});
  EXPECT_TRUE(capture.messages(log::Level::Warn, "quarnelith_core::fsutil").empty());
  EXPECT_TRUE(fs::exists(fs::symlink_status(engine->layout.staging / "linked-staging")));
}

TEST(Cleanup, ADirectoryThatCannotBeDeletedIsLoggedAndTheRestGoes) {
  TempDir root;
  auto engine = testing::make_engine(root.path(), live_state());
  make_dir(engine->layout.builds / "a-stuck");
  make_dir(engine->layout.builds / "b-gone");
  // A mount point cannot be removed, whoever asks.
  fs::create_directory(engine->layout.builds / "a-stuck" / "mounted");
  testing::TmpfsMount mount(engine->layout.builds / "a-stuck" / "mounted");
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  log::Capture capture;
  cleanup_leftovers(engine->layout, engine->state, *engine->instances);
  EXPECT_EQ(capture.messages(log::Level::Warn, "quarnelith_core::install"),
            std::vector<std::string>{"could not remove " + (engine->layout.builds / "a-stuck").string() +
                                     " yet: Device or resource busy (os error 16)"});
  EXPECT_FALSE(fs::exists(engine->layout.builds / "b-gone"));
}

TEST(Cleanup, TheMonitorsCleanupSkipsItsTurnWhileTheLockIsHeld) {
  TempDir root;
  auto engine = testing::make_engine(root.path(), live_state());
  make_dir(engine->layout.builds / "stale");
  {
    auto lock = acquire_install_lock(engine->layout.root);
    ASSERT_TRUE(lock.has_value());
    log::Capture capture;
    engine::cleanup_blocking(*engine);
    EXPECT_EQ(capture.messages(log::Level::Info, "quarnelith_core::engine"),
              std::vector<std::string>{"skipping cleanup: " + error::raise("busy").text()});
    EXPECT_TRUE(fs::exists(engine->layout.builds / "stale"));
  }
  engine::cleanup_blocking(*engine);
  EXPECT_FALSE(fs::exists(engine->layout.builds / "stale"));
  // The lock went with the cleanup.
  EXPECT_TRUE(acquire_install_lock(engine->layout.root).has_value());
}

TEST(DiscardPausedDownload, RemovesTheConfiguredReleasesStagingDirectoryOnly) {
  TempDir root;
  auto engine = testing::make_engine(root.path(), live_state());
  const fs::path paused = engine->layout.staging / "1.5.0_60";
  config::ChannelConfig config;
  config.channel = "live";

  struct Case {
    const char* name;
    std::optional<config::Release> release;
    bool lock_held;
    std::string code;  // empty: success
    bool paused_remains;
  };
  config::Release offered{"1.5.0", 60, std::nullopt, "", true, {{"linux-x86_64", config::PlatformBuild{}}}};
  config::Release other_platform = offered;
  other_platform.platforms = {{"windows-x86_64", config::PlatformBuild{}}};
  const std::vector<Case> cases = {
      {"no release", std::nullopt, false, "", true},
      {"no build for this platform", other_platform, false, "", true},
      {"the lock is busy", offered, true, "busy", true},
      {"the paused download", offered, false, "", false},
      {"nothing left to discard", offered, false, "", false},
  };
  make_dir(paused);
  make_dir(engine->layout.staging / "1.4.0_57");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config.release = c.release;
    std::optional<InstallLock> held;
    if (c.lock_held) held.emplace(*acquire_install_lock(engine->layout.root));
    auto discarded = discard_paused_download(engine->layout, engine->platform_key, config);
    if (c.code.empty()) {
      EXPECT_TRUE(discarded.has_value()) << discarded.error().debug();
    } else {
      ASSERT_FALSE(discarded.has_value());
      EXPECT_EQ(discarded.error().code, c.code);
    }
    EXPECT_EQ(fs::exists(paused), c.paused_remains);
    EXPECT_TRUE(fs::exists(engine->layout.staging / "1.4.0_57"));
  }
}

TEST(RemoveDirIfExists, AMissingDirectoryIsDeletedAndALinkIsRemovedNotFollowed) {
  TempDir root, outside;
  make_dir(outside.path());
  EXPECT_TRUE(remove_dir_if_exists(root / "missing").has_value());
  fs::create_directory_symlink(outside.path(), root / "link");
  EXPECT_TRUE(remove_dir_if_exists(root / "link").has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "link")));
  EXPECT_EQ(testing::entry_names(outside.path()), std::vector<std::string>{"file"});
}

TEST(RemoveDirIfExists, AFailureNamesTheDirectory) {
  TempDir root;
  make_dir(root / "dir");
  fs::create_directory(root / "dir" / "mounted");
  testing::TmpfsMount mount(root / "dir" / "mounted");
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  auto removed = remove_dir_if_exists(root / "dir");
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().code, "file_in_use");
  EXPECT_EQ(removed.error().details, (root / "dir").string() + ": Device or resource busy (os error 16)");
}

}  // namespace
}  // namespace quarnelith::install
