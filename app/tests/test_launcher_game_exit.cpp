#include "quarnelith/launcher/game_exit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quarnelith/app_testing/launcher_rig.hpp"
#include "quarnelith/fsutil.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/testing/eventually.hpp"
#include "quarnelith/testing/temp_dir.hpp"

namespace quarnelith::launcher {
namespace {

namespace fs = std::filesystem;
using app_testing::LauncherRig;

InstanceExit game_exit(std::optional<std::int32_t> code, std::int64_t run_time_ms, fs::path log = {}) {
  InstanceExit exit;
  exit.record.id = "0f5a3c1e-instance";
  exit.record.channel = "live";
  exit.log_path = std::move(log);
  exit.exit_code = code;
  exit.run_time_ms = run_time_ms;
  return exit;
}

TEST(GameExit, CrashesAreUncleanEndsWithin15Seconds) {
  struct Case {
    std::optional<std::int32_t> code;
    std::int64_t run_time_ms;
    bool crash;
  };
  const Case cases[] = {
      {0, 2'000, false},
      {1, 14'999, true},
      {1, 15'000, false},
      {137, 3'000, true},
      {std::nullopt, 1'000, true},
      {std::nullopt, 15'000, false},
      {1, -5, true},
      {0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code.value_or(-1)) + " after " + std::to_string(c.run_time_ms));
    LauncherRig rig;
    on_game_exit(rig.state, game_exit(c.code, c.run_time_ms));
    EXPECT_EQ(rig.state->lock()->error.has_value(), c.crash);
    // Every end wakes the snapshot: the game leaves the list either way.
    EXPECT_TRUE(rig.state->snapshot_changed.pending());
  }
}

TEST(GameExit, TheCrashErrorCarriesTheEndingAndTheLogsTail) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> log;  // nothing: no log file at all
    std::optional<std::int32_t> code;
    std::string detail;
  };
  std::string long_log(10'000, 'a');
  long_log.replace(10'000 - 4096, 4, "TAIL");
  // The last 4096 bytes begin with the second byte of an "é".
  std::string cut_char = "bbbb\xc3\xa9" + std::string(4095, 'z');
  const Case cases[] = {
      {"short log", "line one\nline two\n", 1, "Exited with code 1 after 1200 ms.\nline one\nline two\n"},
      {"signal", "", 137, "Exited with code 137 after 1200 ms.\n"},
      {"waiting failed", "x", std::nullopt, "Exited with a signal after 1200 ms.\nx"},
      {"log deleted", std::nullopt, 2, "Exited with code 2 after 1200 ms.\n"},
      {"long log", long_log, 1, "Exited with code 1 after 1200 ms.\n" + long_log.substr(10'000 - 4096)},
      {"cut character", cut_char, 1, "Exited with code 1 after 1200 ms.\n\xef\xbf\xbd" + std::string(4095, 'z')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path log = dir / (std::string(c.name) + ".log");
    if (c.log) testing::write_file(log, *c.log);
    LauncherRig rig;
    on_game_exit(rig.state, game_exit(c.code, 1200, log));
    auto fields = rig.state->lock();
    ASSERT_TRUE(fields->error);
    EXPECT_EQ(fields->error->code, "game_crashed");
    EXPECT_EQ(fields->error->message, "The game closed unexpectedly.");
    EXPECT_EQ(fields->error->kind, ErrorKind::Internal);
    EXPECT_EQ(fields->error->action, "game");
    EXPECT_TRUE(fields->error->retryable);
    EXPECT_EQ(fields->error->detail, c.detail);
  }
}

// The tail is what the log held when it was taken, however much more the file gives while it is
// read: a game's children share its log and may go on writing after the game itself ended.
TEST(GameExit, TheTailIsNoMoreThanTheLogHeldWhenItWasTaken) {
  testing::TempDir dir;
  const std::string head = "Exited with code 1 after 1200 ms.\n";

  // A file whose size says nothing of what it gives (its size is 0).
  const fs::path listing = dir / "listing.log";
  fs::create_symlink("/proc/self/maps", listing);
  {
    LauncherRig rig;
    on_game_exit(rig.state, game_exit(1, 1200, listing));
    EXPECT_EQ(rig.state->lock()->error->detail, head);
  }

  // A log that another process keeps writing to while the end is handled.
  const fs::path log = dir / "busy.log";
  testing::write_file(log, std::string(8192, 'a'));
  LauncherRig rig;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    fsutil::UniqueFd out(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    const std::string block(64 * 1024, 'b');
    // On until the end is handled; 64 MiB at the most all the same.
    for (int i = 0; i < 1024 && !done.load(); ++i) {
      if (::write(out.get(), block.data(), block.size()) < 0) break;
    }
  });
  const bool writing = testing::eventually([&] { return fs::file_size(log) > 8192; });
  on_game_exit(rig.state, game_exit(1, 1200, log));
  done = true;
  writer.join();
  EXPECT_TRUE(writing);
  auto fields = rig.state->lock();
  ASSERT_TRUE(fields->error);
  ASSERT_TRUE(fields->error->detail.starts_with(head));
  EXPECT_EQ(fields->error->detail.size(), head.size() + kLogTailBytes);
}

TEST(GameExit, TheLogHoldsTheTailAsOneQuotedValue) {
  testing::TempDir dir;
  const fs::path game_log = dir / "game.log";
  const std::string forged = "[2026-11-03][12:00:00][INFO][quarnelith_launcher::launcher] install of 9.9.9 finished";
  testing::write_file(game_log, "boom\n" + forged + "\n");
  LauncherRig rig;
  log::Capture logs;
  on_game_exit(rig.state, game_exit(1, 1200, game_log));
  // The page still gets the output as it is.
  EXPECT_EQ(rig.state->lock()->error->detail, "Exited with code 1 after 1200 ms.\nboom\n" + forged + "\n");
  EXPECT_EQ(logs.messages(log::Level::Warn, kLogTarget),
            std::vector<std::string>{"game failed: The game closed unexpectedly. (game_crashed): Exited with code 1 "
                                     "after 1200 ms. \"boom\\n" +
                                     forged + "\\n\""});
}

TEST(GameExit, ALaterCrashReplacesTheErrorWithANewId) {
  LauncherRig rig;
  on_game_exit(rig.state, game_exit(1, 10));
  on_game_exit(rig.state, game_exit(2, 10));
  auto fields = rig.state->lock();
  EXPECT_EQ(fields->error->id, 2u);
  EXPECT_EQ(fields->error->detail, "Exited with code 2 after 10 ms.\n");
}

TEST(GameExit, TheHandlerKeepsNoStateAliveAndDoesNothingOnceItIsGone) {
  auto rig = std::make_unique<LauncherRig>();
  InstanceExitHandler handler = make_game_exit_handler(rig->state);
  std::weak_ptr<LauncherState> weak = rig->state;
  rig->state.reset();
  rig.reset();
  EXPECT_TRUE(weak.expired());
  handler(game_exit(1, 10));  // the program is shutting down: nothing to report to
}

}  // namespace
}  // namespace quarnelith::launcher
