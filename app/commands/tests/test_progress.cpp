// What the page is told about a task's work and the space an install needs, against the real
// engine: a fraction that claims no work not yet done, and disk figures that warn exactly when
// the engine refuses an install for space.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands_fixture.hpp"
#include "quarnelith/install/build.hpp"
#include "quarnelith/launcher/snapshot.hpp"
#include "quarnelith/testing/build_publisher.hpp"

namespace quarnelith::commands_testing {
namespace {

constexpr std::size_t kLastFileSize = 4096;

// Most bytes in a file an update keeps, one file it changes, and a small last file that the
// test holds the task on.
std::vector<testing::SourceFile> watched_build(std::uint64_t changed_seed) {
  return {
      {"big.pak", testing::random_bytes(512 * 1024, 11), false},
      {"bin/game", std::string(kGameScript), true},
      {"changed.bin", testing::random_bytes(256 * 1024, changed_seed), false},
      {"zz-last.bin", testing::random_bytes(kLastFileSize, 13), false},
  };
}

// Holds whoever opens the file for reading, the engine's check or copy of it, until released:
// the file becomes a FIFO, whose open waits for a writer. Once released, every open goes through
// at once and finds no regular file of the right size, so the file is fetched again.
class ReaderStall {
 public:
  explicit ReaderStall(const fs::path& path) : path_(path) {
    fs::remove(path_);
    if (::mkfifo(path_.c_str(), 0644) != 0) throw std::runtime_error("mkfifo " + path_.string());
  }
  ReaderStall(const ReaderStall&) = delete;
  ReaderStall& operator=(const ReaderStall&) = delete;
  ~ReaderStall() {
    if (writer_ >= 0) ::close(writer_);
  }
  // A FIFO opened for reading and writing never waits, and lets every later reader through.
  void release() { writer_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC); }

 private:
  fs::path path_;
  int writer_ = -1;
};

enum class Task { update, resumed_update, repair };

struct ClaimCase {
  const char* name;
  Task task;
  friend void PrintTo(const ClaimCase& c, std::ostream* out) { *out << c.name; }
};

class FractionClaims : public CommandsTest, public ::testing::WithParamInterface<ClaimCase> {
 protected:
  std::shared_ptr<InstallProgress> running_progress() {
    auto locked = state_->lock();
    return locked->task ? locked->task->progress : nullptr;
  }

  // Waits until every file but the held last one is verified.
  bool held_at_last_file(const InstallProgress& progress) {
    return eventually([&] {
      const std::uint64_t total = progress.verify_total.load();
      return progress.phase.load() == TaskPhase::Verifying && total > kLastFileSize &&
             progress.verify_done.load() + kLastFileSize >= total;
    });
  }

  // Pauses the update's download after 16 of the changed file's 64 chunks.
  void pause_update(const testing::Publication& update) {
    auto gate = hold(chunk_path_of(update, "changed.bin", 16));
    ASSERT_EQ(code_of(call("install")), "<ok>");
    ASSERT_TRUE(eventually([&] { return gate->waiting() > 0; }));
    ASSERT_EQ(code_of(call("cancel_task", "{}")), "<ok>");
    gate->open();
    ASSERT_TRUE(wait_task_end());
    ASSERT_TRUE(fs::exists(root_ / "staging" / "1.1.0_2" / "changed.bin"));
  }
};

// A task verifies before it downloads: until the download has fetched a byte, the fraction may
// claim the verification's share of the whole task and no more, whatever the task reuses.
TEST_P(FractionClaims, NothingOfTheDownloadIsClaimedBeforeItsBytesArrive) {
  const ClaimCase& c = GetParam();
  publish("1.0.0", 1, watched_build(21));
  ASSERT_EQ(code_of(call("refresh")), "<ok>");
  install_and_wait();
  const fs::path last_of_build = build_dir("1.0.0_1") / "zz-last.bin";

  std::optional<ReaderStall> stall;
  if (c.task == Task::repair) {
    // Every chunk of the changed file damaged: the rebuild fetches all of it.
    auto bytes = testing::read_file(build_dir("1.0.0_1") / "changed.bin");
    ASSERT_TRUE(bytes);
    for (std::size_t at = 0; at < bytes->size(); at += kChunkSize) (*bytes)[at] ^= 0x5a;
    testing::write_file(build_dir("1.0.0_1") / "changed.bin", *bytes);
    stall.emplace(last_of_build);
    ASSERT_EQ(code_of(call("repair")), "<ok>");
  } else {
    if (c.task == Task::resumed_update) set_config_extra({{"download", {{"concurrency", 1}}}});
    const auto update = publish("1.1.0", 2, watched_build(22));
    ASSERT_EQ(code_of(call("refresh")), "<ok>");
    if (c.task == Task::resumed_update) {
      pause_update(update);
      // The held file comes from the old build again when the resumed run verifies.
      fs::remove(root_ / "staging" / "1.1.0_2" / "zz-last.bin");
    }
    stall.emplace(last_of_build);
    ASSERT_EQ(code_of(call("install")), "<ok>");
  }

  const auto progress = running_progress();
  ASSERT_TRUE(progress);
  ASSERT_TRUE(held_at_last_file(*progress));
  const std::uint64_t held_verify_total = progress->verify_total.load();
  const launcher::LauncherSnapshot held = launcher::build_snapshot(*state_);
  ASSERT_TRUE(held.task);
  stall->release();
  ASSERT_TRUE(wait_task_end());
  ASSERT_FALSE(state_->lock()->error.has_value()) << state_->lock()->error->message;

  // The work the task did before its download, weighed as the snapshot weighs verification: a
  // repair's checks and its rebuild both read the build.
  const double download = static_cast<double>(progress->download_total.load());
  ASSERT_GT(download, 0.0);
  double verified = static_cast<double>(held_verify_total);
  if (c.task == Task::repair) verified += static_cast<double>(progress->verify_total.load());
  const double before_download = verified * 0.125 / (download + verified * 0.125);
  EXPECT_LE(held.task->progress.fraction, before_download) << "downloading " << download << " bytes after it";
}

INSTANTIATE_TEST_SUITE_P(Tasks, FractionClaims,
                         ::testing::Values(ClaimCase{"update", Task::update},
                                           ClaimCase{"resumed_update", Task::resumed_update},
                                           ClaimCase{"repair", Task::repair}),
                         [](const ::testing::TestParamInfo<ClaimCase>& row) { return std::string(row.param.name); });

struct SpaceCase {
  const char* name;
  bool update;             // over an installed build, else a first install
  std::uint64_t short_by;  // bytes below what the engine needs
  friend void PrintTo(const SpaceCase& c, std::ostream* out) { *out << c.name; }
};

class SpaceClaims : public CommandsTest, public ::testing::WithParamInterface<SpaceCase> {
 protected:
  void set_free_space(std::uint64_t bytes) {
    engine_->free_space = [bytes](const fs::path&) { return std::optional<std::uint64_t>(bytes); };
    shell_->set_free_space(bytes);
  }
};

// The page warns when the snapshot's required bytes exceed the free bytes; the engine refuses
// when what it needs exceeds them. One byte either side of the boundary, the two agree.
TEST_P(SpaceClaims, ThePageWarnsExactlyWhenTheEngineRefuses) {
  const SpaceCase& c = GetParam();
  if (c.update) {
    publish("1.0.0", 1);
    ASSERT_EQ(code_of(call("refresh")), "<ok>");
    install_and_wait();
  }
  // A new build is staged whole, whatever an installed one could lend it.
  const auto offered = publish("1.1.0", 2);
  const std::uint64_t free = install::space_needed(offered.install_size) - c.short_by;
  set_free_space(free);
  ASSERT_EQ(code_of(call("refresh")), "<ok>");

  const launcher::LauncherSnapshot shown = launcher::build_snapshot(*state_);
  ASSERT_TRUE(shown.disk);
  EXPECT_EQ(shown.disk->free_bytes, free);
  const bool warned = shown.disk->required_bytes > shown.disk->free_bytes;

  ASSERT_EQ(code_of(call("install")), "<ok>");
  ASSERT_TRUE(wait_task_end());
  const auto error = state_->lock()->error;
  const bool refused = error.has_value() && error->code == "insufficient_space";
  EXPECT_EQ(warned, refused) << "required " << shown.disk->required_bytes << ", free " << free;
  EXPECT_EQ(refused, c.short_by > 0) << (error ? error->message : "installed");
}

INSTANTIATE_TEST_SUITE_P(Installs, SpaceClaims,
                         ::testing::Values(SpaceCase{"install_one_byte_short", false, 1},
                                           SpaceCase{"install_just_fits", false, 0},
                                           SpaceCase{"update_one_byte_short", true, 1},
                                           SpaceCase{"update_just_fits", true, 0}),
                         [](const ::testing::TestParamInfo<SpaceCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace quarnelith::commands_testing
