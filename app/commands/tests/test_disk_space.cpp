// The disk figures the page is given, against the engine's own check, on a data root that is a
// small file system of its own: a ballast file sets its free space to the byte, and the launcher
// and the engine both measure it for real.
#include <sys/mount.h>

#include <cstring>

#include "commands_fixture.hpp"
#include "quarnelith/install/build.hpp"
#include "quarnelith/launcher/snapshot.hpp"
#include "quarnelith/testing/build_publisher.hpp"
#include "quarnelith/testing/temp_dir.hpp"

namespace quarnelith::commands_testing {
namespace {

// tmpfs counts its space in whole pages.
constexpr std::uint64_t kPage = 4096;
constexpr std::uint64_t kFileSystemBytes = 80ull << 20;

enum class Start { fresh, paused };

struct EdgeCase {
  const char* name;
  Start start;
  std::int64_t spare;  // free bytes beyond the engine's need; negative: short by that much
  friend void PrintTo(const EdgeCase& c, std::ostream* out) { *out << c.name; }
};

int mount_failure = 0;

void mount_tmpfs(const fs::path& root) { mount_failure = testing::mount_tmpfs(root, kFileSystemBytes); }

std::uint64_t residue(std::int64_t value) {
  const auto page = static_cast<std::int64_t>(kPage);
  return static_cast<std::uint64_t>(((value % page) + page) % page);
}

const std::string kGame(kGameScript);
constexpr std::uint64_t kHeldSize = 16 * kChunkSize;

class Downloads : public CommandsTest {
 protected:
  using CommandsTest::CommandsTest;

  // The game with a file whose downloads the test can hold, and the pad file given.
  testing::Publication publish_game(std::string pad) {
    return publish("1.0.0", 1,
                   {{"bin/game", kGame, true},
                    {"data/held.bin", testing::random_bytes(kHeldSize, 31), false},
                    {"data/pad.bin", std::move(pad), false}});
  }

  // Pauses the install while one chunk of the held file is on its way, every file already staged
  // at its full length.
  void pause_install(const testing::Publication& offered) {
    auto gate = hold(chunk_path_of(offered, "data/held.bin", 8));
    ASSERT_EQ(code_of(call("install")), "<ok>");
    ASSERT_TRUE(eventually([&] { return gate->waiting() > 0; }));
    ASSERT_EQ(code_of(call("cancel_task", "{}")), "<ok>");
    gate->open();
    ASSERT_TRUE(wait_task_end());
  }
};

class SpaceEdge : public Downloads, public ::testing::WithParamInterface<EdgeCase> {
 protected:
  SpaceEdge() : Downloads(mount_tmpfs), mounted_(mount_failure == 0) {}
  ~SpaceEdge() override {
    // Detached: the engine's open files keep it alive until the fixture lets them go.
    if (mounted_) ::umount2(root_.path().c_str(), MNT_DETACH);
  }

  void SetUp() override {
    if (!mounted_) GTEST_SKIP() << "cannot mount a tmpfs for the data root: " << std::strerror(mount_failure);
  }

  bool mounted_;
};

// The page warns when the snapshot's required bytes exceed its free bytes; the engine refuses
// when its need exceeds the free space it measures. At the boundary, fresh or resumed, the two
// agree, and a refused first install is offered as an install again.
TEST_P(SpaceEdge, ThePanelWarnsExactlyWhenTheEngineRefuses) {
  const EdgeCase& c = GetParam();
  const bool paused = c.start == Start::paused;
  // A fresh install needs every file; the resume below only the file taken from its staging.
  // The pad file's length puts the need where the case wants it against the page boundary.
  const std::int64_t others = paused ? 0 : static_cast<std::int64_t>(kGame.size() + kHeldSize);
  const std::uint64_t pad_size = 4 * kPage + residue(-c.spare - others);
  const auto offered = publish_game(testing::random_bytes(pad_size, 32));
  ASSERT_EQ(code_of(call("refresh")), "<ok>");
  const fs::path staging = root_ / "staging" / "1.0.0_1";
  if (paused) {
    pause_install(offered);
    // Measured as the task ended: every file is staged at its full length, the reserve is all.
    const launcher::LauncherSnapshot at_pause = launcher::build_snapshot(*state_);
    ASSERT_TRUE(at_pause.disk);
    EXPECT_EQ(at_pause.disk->required_bytes, install::kSpaceReserve);
    ASSERT_TRUE(fs::remove(staging / "data" / "pad.bin"));
  }
  const std::uint64_t needed = install::kSpaceReserve + (paused ? pad_size : offered.install_size);
  const auto free = static_cast<std::uint64_t>(static_cast<std::int64_t>(needed) + c.spare);
  ASSERT_EQ(free % kPage, 0u);

  testing::leave_free(root_.path(), free);
  shell_->measure_free_space();
  ASSERT_EQ(code_of(call("refresh")), "<ok>");
  ASSERT_EQ(testing::free_bytes(root_.path()), free) << "the data root changed while the launcher measured it";

  const launcher::LauncherSnapshot shown = launcher::build_snapshot(*state_);
  ASSERT_EQ(shown.game.status, paused ? launcher::GameStatus::paused : launcher::GameStatus::not_installed);
  ASSERT_TRUE(shown.disk);
  EXPECT_EQ(shown.disk->free_bytes, free);
  EXPECT_EQ(shown.disk->required_bytes, needed);
  const bool warned = shown.disk->required_bytes > shown.disk->free_bytes;

  ASSERT_EQ(code_of(call("install")), "<ok>");
  ASSERT_TRUE(wait_task_end());
  const auto error = state_->lock()->error;
  const bool refused = error.has_value() && error->code == "insufficient_space";
  EXPECT_EQ(warned, refused) << "required " << shown.disk->required_bytes << ", free " << shown.disk->free_bytes << ": "
                             << (error ? error->message : "installed");
  EXPECT_EQ(refused, c.spare < 0) << (error ? error->message : "installed");

  const launcher::LauncherSnapshot after = launcher::build_snapshot(*state_);
  if (!refused) {
    EXPECT_EQ(after.game.status, launcher::GameStatus::ready);
  } else if (paused) {
    EXPECT_EQ(after.game.status, launcher::GameStatus::paused);
    EXPECT_TRUE(after.game.resume);
  } else {
    // Nothing was staged: the player is offered an install, not the resume of a download that
    // never started.
    EXPECT_EQ(after.game.status, launcher::GameStatus::not_installed);
    EXPECT_FALSE(after.game.resume);
    EXPECT_FALSE(fs::exists(staging));
  }
}

INSTANTIATE_TEST_SUITE_P(Edges, SpaceEdge,
                         ::testing::Values(EdgeCase{"fresh_one_byte_short", Start::fresh, -1},
                                           EdgeCase{"fresh_exactly_enough", Start::fresh, 0},
                                           EdgeCase{"fresh_8_KiB_over", Start::fresh, 8 * 1024},
                                           EdgeCase{"paused_one_byte_short", Start::paused, -1},
                                           EdgeCase{"paused_exactly_enough", Start::paused, 0},
                                           EdgeCase{"paused_8_KiB_over", Start::paused, 8 * 1024}),
                         [](const ::testing::TestParamInfo<EdgeCase>& row) { return std::string(row.param.name); });

// A launcher started over a paused download shows what resuming it asks for from its first
// snapshot, before a refresh or a task has measured anything.
TEST_F(Downloads, ALauncherStartedOverAPausedDownloadShowsWhatItsResumeAsksFor) {
  const auto offered = publish_game(testing::random_bytes(4 * kChunkSize, 32));
  ASSERT_EQ(code_of(call("refresh")), "<ok>");
  pause_install(offered);
  const auto held = state_->lock()->config;
  ASSERT_TRUE(held);

  launcher::LauncherState restarted(launcher::LauncherStateInit{
      .engine = engine_,
      .shell = shell_,
      .launcher_version = *semver::parse(kLauncherVersion),
      .channel = "live",
      .config = held,
      .disk_free = std::uint64_t{1} << 40,
  });
  const launcher::LauncherSnapshot shown = launcher::build_snapshot(restarted);
  ASSERT_EQ(shown.game.status, launcher::GameStatus::paused);
  ASSERT_TRUE(shown.disk);
  EXPECT_EQ(shown.disk->required_bytes, install::kSpaceReserve) << "of " << offered.install_size << " bytes staged";
}

}  // namespace
}  // namespace quarnelith::commands_testing
