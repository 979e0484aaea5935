// What the page is told about a task's work and the space an install needs, against the real
// engine: a fraction that claims no work not yet done and counts as done what the checks found in
// place, and disk figures that warn exactly when the engine refuses an install for space.
#include <deque>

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
  // Lets a held reader go also when a test ends before it released it, so that the task ends.
  ~ReaderStall() {
    if (writer_ < 0) release();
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

class TaskTest : public CommandsTest {
 protected:
  std::shared_ptr<InstallProgress> running_progress() {
    auto locked = state_->lock();
    return locked->task ? locked->task->progress : nullptr;
  }
};

class FractionClaims : public TaskTest, public ::testing::WithParamInterface<ClaimCase> {
 protected:
  // Waits until every file but the held last one is verified.
  bool held_at_last_file(const InstallProgress& progress) {
    return eventually([&] {
      const std::uint64_t total = progress.verify_total.load();
      return progress.phase.load() == TaskPhase::Verifying && total > kLastFileSize &&
             progress.verify_done.load() + kLastFileSize >= total;
    });
  }

  // Pauses the update's download at its request of `chunk_path`.
  void pause_update(const std::string& chunk_path) {
    auto gate = hold(chunk_path);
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
      // After 16 of the changed file's 64 chunks.
      pause_update(chunk_path_of(update, "changed.bin", 16));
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

// Once its checks end, a task weighs only what it will fetch: one that finds every file in place
// but a small one shows, while that file downloads, a bar near its end and not at it.
TEST_P(FractionClaims, WhatTheChecksFoundInPlaceCountsAsDone) {
  const ClaimCase& c = GetParam();
  std::vector<testing::SourceFile> files = watched_build(21);
  const auto installed = publish("1.0.0", 1, files);
  ASSERT_EQ(code_of(call("refresh")), "<ok>");
  install_and_wait();

  std::shared_ptr<Gate> gate;
  if (c.task == Task::repair) {
    const fs::path last = build_dir("1.0.0_1") / "zz-last.bin";
    auto bytes = testing::read_file(last);
    ASSERT_TRUE(bytes);
    (*bytes)[0] ^= 0x5a;
    testing::write_file(last, *bytes);
    gate = hold(chunk_path_of(installed, "zz-last.bin", 0));
    ASSERT_EQ(code_of(call("repair")), "<ok>");
  } else {
    files.back().bytes = testing::random_bytes(kLastFileSize, 14);
    const auto update = publish("1.1.0", 2, files);
    ASSERT_EQ(code_of(call("refresh")), "<ok>");
    const std::string last_chunk = chunk_path_of(update, "zz-last.bin", 0);
    // The first run stages every other file before it is paused.
    if (c.task == Task::resumed_update) pause_update(last_chunk);
    gate = hold(last_chunk);
    ASSERT_EQ(code_of(call("install")), "<ok>");
  }
  ASSERT_TRUE(eventually([&] { return gate->waiting() > 0; }));
  const launcher::LauncherSnapshot held = launcher::build_snapshot(*state_);
  gate->open();
  ASSERT_TRUE(wait_task_end());
  ASSERT_FALSE(state_->lock()->error.has_value()) << state_->lock()->error->message;

  ASSERT_TRUE(held.task);
  EXPECT_EQ(held.task->phase, TaskPhase::Downloading);
  EXPECT_GT(held.task->progress.fraction, 0.9) << "downloading " << held.task->progress.download_total << " bytes";
  EXPECT_LT(held.task->progress.fraction, 1.0);
}

// The most checks a repair runs at once.
constexpr std::size_t kCheckSlots = 8;

struct CheckedShare {
  const char* name;
  std::size_t before;  // bytes of the data file checked before the held files
  std::size_t after;   // bytes of the data file checked after them
  friend void PrintTo(const CheckedShare& c, std::ostream* out) { *out << c.name; }
};

std::vector<std::string> held_files() {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < kCheckSlots; ++i) names.push_back("hold-" + std::to_string(i));
  return names;
}

// An intact build whose checks the test holds after `before` bytes: as many empty files as
// checks run at once become FIFOs, each check slot waits on one of them, and the file after them
// waits for a slot. Released, a FIFO reads as the empty file it stands for: the build stays
// intact.
std::vector<testing::SourceFile> held_after(const CheckedShare& share) {
  std::vector<testing::SourceFile> files = {{"a.pak", testing::random_bytes(share.before, 31), false},
                                            {"bin/game", std::string(kGameScript), true}};
  for (const std::string& held : held_files()) files.push_back({held, "", false});
  if (share.after > 0) files.push_back({"z.pak", testing::random_bytes(share.after, 32), false});
  return files;
}

class RepairOfIntactBuild : public TaskTest, public ::testing::WithParamInterface<CheckedShare> {};

// A repair expects to fetch only what its checks find missing: checking an intact build, its bar
// shows the share of the build's bytes checked, up to all of them.
TEST_P(RepairOfIntactBuild, TheFractionIsTheShareOfBytesChecked) {
  const CheckedShare& c = GetParam();
  publish("1.0.0", 1, held_after(c));
  ASSERT_EQ(code_of(call("refresh")), "<ok>");
  install_and_wait();
  std::deque<ReaderStall> stalls;
  for (const std::string& held : held_files()) stalls.emplace_back(build_dir("1.0.0_1") / held);

  ASSERT_EQ(code_of(call("repair")), "<ok>");
  const std::uint64_t checked = c.before + kGameScript.size();
  const auto progress = running_progress();
  ASSERT_TRUE(progress);
  ASSERT_TRUE(eventually([&] {
    return progress->phase.load() == TaskPhase::Verifying && progress->verify_done.load() == checked;
  })) << progress->verify_done.load()
      << " of " << progress->verify_total.load() << " bytes checked";
  const launcher::LauncherSnapshot held = launcher::build_snapshot(*state_);
  for (ReaderStall& stall : stalls) stall.release();
  ASSERT_TRUE(wait_task_end());
  ASSERT_FALSE(state_->lock()->error.has_value()) << state_->lock()->error->message;
  EXPECT_TRUE(fs::is_fifo(build_dir("1.0.0_1") / "hold-0")) << "the intact build was rebuilt";

  ASSERT_TRUE(held.task);
  EXPECT_EQ(held.task->phase, TaskPhase::Verifying);
  EXPECT_NEAR(held.task->progress.fraction, static_cast<double>(checked) / static_cast<double>(checked + c.after), 1e-9)
      << held.task->progress.bytes_done << " of " << held.task->progress.bytes_total << " bytes checked";
}

INSTANTIATE_TEST_SUITE_P(Shares, RepairOfIntactBuild,
                         ::testing::Values(CheckedShare{"a_tenth", 28 * 1024, 256 * 1024},
                                           CheckedShare{"most", 256 * 1024, 28 * 1024},
                                           CheckedShare{"all", 256 * 1024, 0}),
                         [](const ::testing::TestParamInfo<CheckedShare>& row) { return std::string(row.param.name); });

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
