// The build installation: staging directory and record, disk-space check, transfers, last flush,
// and a resume after the installing process was killed.
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarnelith/install/build.hpp"
#include "quarnelith/install/staging.hpp"
#include "quarnelith/log.hpp"
#include "transfer_fixture.hpp"

// POSIX does not require a header to declare this variable, so it is declared here. spawn_qcore
// passes it to posix_spawn, which gives the child this process's environment.
extern char** environ;

namespace quarnelith {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Fault;
using testing::FileSpec;

// File sizes below are built from this number so that chunk counts are known in advance: 3 * 4096
// + 5 bytes make four chunks, the last of them holding 5 bytes.
constexpr std::size_t kChunk = 4096;

TEST(SizeText, UnitsAndOneDecimal) {
  // The unit is chosen before rounding: 1048575 bytes are still below 1 MB, so they are shown as
  // 1023.999 KB rounded up to "1024.0 KB". TB is the largest unit, so 2^50 bytes stay "1024.0 TB".
  // Plain bytes carry no decimal.
  const std::vector<std::pair<std::uint64_t, std::string>> cases{
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1024 * 1024 - 1, "1024.0 KB"},
      {164ull << 20, "164.0 MB"},
      {3ull << 29, "1.5 GB"},
      {1ull << 40, "1.0 TB"},
      {1ull << 50, "1024.0 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(install::size_text(bytes), text) << bytes;
}

class InstallBuildTest : public testing::TransferFixture {
 protected:
  // The ticker waits on this clock, so it flushes only when a test moves time on.
  InstallBuildTest() : TransferFixture(runtime::ManualClock::Mode::blocking) {}

  // The channel is fixed to "live", the value the record test expects to read back. On success the
  // result holds the staging directory.
  Result<fs::path> install(const testing::PublishedBuild& build) {
    return install::install_build({}, context_, build.manifest, "live");
  }
  fs::path meta(const testing::PublishedBuild& build) const { return staging_of(build) / ".quarnelith"; }
};

TEST_F(InstallBuildTest, FreshInstallStagesEverythingWithItsRecords) {
  // The sizes 12293, 8192 and 5 give one file with a short last chunk, one that ends exactly on a
  // chunk boundary and one smaller than a chunk.
  const std::vector<FileSpec> files{{"bin/game", testing::random_bytes(3 * kChunk + 5, 1), true},
                                    {"data/a/b.pak", testing::compressible_bytes(2 * kChunk, 2)},
                                    {"top.txt", "hello"}};
  auto build = publish(files, kChunk, "1.4.0", 57);
  auto staged = install(build);
  ASSERT_TRUE(staged) << staged.error().text();
  EXPECT_EQ(*staged, context_.layout.staging / "1.4.0_57");
  for (const auto& file : files) EXPECT_EQ(testing::read_file(*staged / file.path), file.content) << file.path;
  // The stored copy must be the published text byte for byte. A document written out anew could
  // differ in layout and would then no longer match the hash in the record.
  EXPECT_EQ(testing::read_file(meta(build) / "manifest.json"), build.manifest->raw);
  auto record = install::read_staging_info(*staged);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->channel, "live");
  EXPECT_EQ(record->version, "1.4.0");
  EXPECT_EQ(record->seq, 57u);
  EXPECT_EQ(record->manifest_sha256, build.manifest->sha256);
  const std::uint64_t total = 3 * kChunk + 5 + 2 * kChunk + 5;
  EXPECT_EQ(record->bytes_total, total);
  EXPECT_EQ(record->bytes_done, total);  // the last flush
  // Chunks do not span files: the 5 bytes left over from the first file and the 5 bytes of top.txt
  // each take a chunk of their own.
  EXPECT_EQ(context_.progress->chunks_total.load(), 4u + 2u + 1u);
  EXPECT_EQ(context_.progress->bytes_total.load(), total);
}

// Past a few hundred files the slots' paths are built by several tasks, each taking its own
// range. A second call finds every staged file through its slot's path, the first and last of
// each range included, so it downloads nothing.
TEST_F(InstallBuildTest, HundredsOfStagedFilesAreFoundAgainThroughTheirSlots) {
  std::vector<FileSpec> files;
  // The remainder by 7 gives neighbouring files different parent directories, and each content
  // names its own index, so a path built for the wrong slot would show up as wrong content.
  for (int i = 0; i < 513; ++i) files.push_back({fmt::format("d{}/f{}", i % 7, i), fmt::format("content {}", i)});
  auto build = publish(files, kChunk);
  ASSERT_TRUE(install(build));
  auto again = install(build);
  ASSERT_TRUE(again) << again.error().text();
  // The first call had everything to download, so zero here also shows that the counter does not
  // carry over from one call to the next.
  EXPECT_EQ(context_.progress->download_total.load(), 0u);
  for (const auto& file : files) ASSERT_EQ(testing::read_file(*again / file.path), file.content) << file.path;
}

TEST_F(InstallBuildTest, SecondCallKeepsRecordAndIdenticalManifest) {
  auto build = publish({{"a", testing::random_bytes(2 * kChunk, 3)}}, kChunk);
  ASSERT_TRUE(install(build));
  struct stat first {};
  ASSERT_EQ(::stat((meta(build) / "manifest.json").c_str(), &first), 0);
  const std::size_t requests = server_.total_requests();
  ASSERT_TRUE(install(build));
  struct stat second {};
  ASSERT_EQ(::stat((meta(build) / "manifest.json").c_str(), &second), 0);
  // Renaming a new file over the old one would change the inode number, so an equal number shows
  // that the manifest was not replaced.
  EXPECT_EQ(first.st_ino, second.st_ino);  // not rewritten
  EXPECT_EQ(server_.total_requests(), requests);
  // Both chunks, 8192 bytes, are still verified on the second call: finding the files in place is
  // not enough to skip that.
  EXPECT_EQ(context_.progress->verify_done.load(), 2 * kChunk);
}

TEST_F(InstallBuildTest, StagingOfAnotherManifestIsDiscardedFirst) {
  auto build = publish({{"a", testing::random_bytes(kChunk, 4)}}, kChunk);
  const fs::path staging = staging_of(build);
  // The record lies in this build's own staging directory but carries another manifest's hash, so
  // the files beside it cannot be reused.
  install::StagingInfo foreign{"live", "1.0.0", 1, util::sha256("another manifest"), 7, 9, 0};
  ASSERT_TRUE(install::write_staging_info(staging, foreign));
  testing::write_file(staging / "leftover", "from the other build");
  log::Capture capture;
  ASSERT_TRUE(install(build));
  EXPECT_FALSE(fs::exists(staging / "leftover"));
  EXPECT_EQ(capture.messages(log::Level::Info, "quarnelith_core::install"),
            std::vector<std::string>{
                fmt::format("discarding staging {} for a different manifest", error::path_text(staging))});
  EXPECT_EQ(install::read_staging_info(staging)->manifest_sha256, build.manifest->sha256);
}

TEST_F(InstallBuildTest, StagingWithoutRecordStaysAndGetsAFreshOne) {
  auto build = publish({{"a", testing::random_bytes(kChunk, 5)}}, kChunk);
  const fs::path staging = staging_of(build);
  fs::create_directories(staging);
  testing::write_file(staging / "keep", "mine");
  // Without a record nothing says that the content belongs to another manifest, so the directory
  // is kept, unlike in the test above.
  ASSERT_TRUE(install(build));
  EXPECT_EQ(testing::read_file(staging / "keep"), "mine");
  EXPECT_TRUE(install::read_staging_info(staging));
}

TEST_F(InstallBuildTest, ParentDirectoriesNeverFollowAPlantedLink) {
  auto build = publish({{"data/a.pak", testing::random_bytes(kChunk, 12)}}, kChunk);
  const fs::path staging = staging_of(build);
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  fs::create_directories(staging);
  // The build needs a real directory named data. Going through this link would put a.pak into
  // outside, so the install has to fail and name the link.
  fs::create_directory_symlink(outside, staging / "data");
  auto refused = install(build);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().details.starts_with(error::path_text(staging / "data"))) << refused.error().details;
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(InstallBuildTest, AStagingNameThatIsALinkIsReplacedNotWrittenThrough) {
  auto build = publish({{"a", testing::random_bytes(kChunk, 13)}}, kChunk);
  const fs::path staging = staging_of(build);
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  fs::create_directories(staging.parent_path());
  // The link leads to an existing directory, so a check that follows links would take the staging
  // directory as already made. The install must replace the link itself.
  fs::create_directory_symlink(outside, staging);
  ASSERT_TRUE(install(build));
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::is_symlink(staging));
  EXPECT_TRUE(install::read_staging_info(staging));
}

TEST_F(InstallBuildTest, DiskCheckCountsOnlyMissingBytesAndPassesAtExactlyTheBoundary) {
  auto build = publish({{"a", testing::random_bytes(3000, 6)}, {"b", testing::random_bytes(5000, 7)}}, kChunk);
  const fs::path staging = staging_of(build);
  fs::create_directories(staging);
  testing::write_file(staging / "b", std::string(2000, 'x'));  // 3000 of b's bytes still missing
  // All 3000 bytes of a are missing and 5000 - 2000 = 3000 of b. The reserve is added on top of
  // those 6000.
  const std::uint64_t needed = install::kSpaceReserve + 3000 + 3000;
  std::uint64_t free = needed - 1;
  // The callback captures free by reference, so raising the variable later turns the same setup
  // from refused into accepted.
  context_.free_space = [&](const fs::path& path) -> std::optional<std::uint64_t> {
    EXPECT_EQ(path, context_.layout.root);
    return free;
  };
  auto refused = install(build);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "insufficient_space");
  EXPECT_EQ(refused.error().kind, ErrorKind::DiskFull);
  EXPECT_FALSE(refused.error().retryable);
  // The one byte that is lacking disappears at one decimal, so both sizes read the same here. The
  // details below carry the exact counts.
  EXPECT_EQ(refused.error().message, "Not enough disk space: 64.0 MB needed, 64.0 MB free.");
  EXPECT_EQ(refused.error().details,
            fmt::format("{} needs {} bytes, {} available", error::path_text(context_.layout.root), needed, needed - 1));
  EXPECT_EQ(server_.total_requests(), 0u);
  // Measured before anything is written: the refusal leaves the staging directory as it was.
  EXPECT_FALSE(fs::exists(staging / ".quarnelith"));
  EXPECT_EQ(fs::file_size(staging / "b"), 2000u);

  // With exactly the needed amount the install goes ahead, so only a smaller amount is refused.
  free = needed;
  EXPECT_TRUE(install(build));

  context_.free_space = [](const fs::path&) { return std::optional<std::uint64_t>{}; };
  EXPECT_TRUE(install(build));  // unknown free space skips the check
}

TEST_F(InstallBuildTest, MessageNamesSizesInUnits) {
  auto build = publish({{"a", testing::random_bytes(kChunk, 8)}}, kChunk);
  context_.free_space = [](const fs::path&) { return std::optional<std::uint64_t>{1536}; };
  auto refused = install(build);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, fmt::format("Not enough disk space: {} needed, 1.5 KB free.",
                                                 install::size_text(install::kSpaceReserve + kChunk)));
}

TEST_F(InstallBuildTest, FailedTransferStillEndsWithAFinalFlush) {
  // With a single attempt the injected 403 ends the install at once.
  context_.attempt_limit = 1;
  context_.download_concurrency = 1;  // the first chunk lands before the second fails
  auto build = publish({{"a", testing::random_bytes(2 * kChunk, 9)}}, kChunk);
  server_.inject(build.chunk_path(0, 1), Fault::http_status(403));
  auto failed = install(build);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "http_error");
  auto record = install::read_staging_info(staging_of(build));
  ASSERT_TRUE(record);
  // The first check ties the record to the live counter, the second ties both to one chunk. A
  // record left from before the transfers would not show 4096.
  EXPECT_EQ(record->bytes_done, context_.progress->bytes_done.load());
  EXPECT_EQ(record->bytes_done, kChunk);
}

TEST_F(InstallBuildTest, TickerFlushesWhileTransfersRun) {
  auto build = publish({{"a", testing::random_bytes(2 * kChunk, 10)}}, kChunk);
  server_.inject(build.chunk_path(0, 1), Fault::slow(2s));
  context_.download_concurrency = 1;
  // The install blocks until its transfers end, so it runs on its own thread while this one moves
  // the clock.
  std::thread installing([&] { EXPECT_TRUE(install(build)); });
  // The ticker's first wait, then the chunk transfers: move time past the first tick.
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  // With one worker, a request for the second chunk means that the first is already written, so
  // the tick has 4096 bytes to record.
  ASSERT_TRUE(testing::eventually([&] { return server_.request_count(build.chunk_path(0, 1)) > 0; }));
  clock_->advance(5s);
  // The tick flushes, then asks for its next wait.
  ASSERT_TRUE(testing::eventually([&] { return clock_->sleeps().size() == 2; }));
  auto record = install::read_staging_info(staging_of(build));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->bytes_done, kChunk);  // written by the tick, with the transfer half done
  installing.join();
  // The last flush at the end of the install raises the record from 4096 to 8192.
  EXPECT_EQ(install::read_staging_info(staging_of(build))->bytes_done, 2 * kChunk);
}

// A qcore child that stages the build until it is killed.
pid_t spawn_qcore(const std::vector<std::string>& args) {
  std::vector<std::string> argv{QUARNELITH_QCORE_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  // The pointers are taken once argv is complete. Adding a string later could move the others and
  // leave these pointers dangling.
  std::vector<char*> raw;
  for (auto& arg : argv) raw.push_back(arg.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A failed spawn gives -1, which the caller's check for a positive pid catches before that value
  // could reach kill.
  return spawned == 0 ? pid : -1;
}

TEST_F(InstallBuildTest, ResumeAfterKillDownloadsOnlyWhatIsMissing) {
  constexpr std::size_t kChunks = 12;
  // Chunks 0 to 5 are staged before the kill, chunk 6 is requested but never finished, and chunks
  // 7 to 11 are not asked for.
  constexpr std::size_t kStall = 6;
  const std::string content = testing::random_bytes(kChunks * kChunk, 11);
  auto build = publish({{"game.bin", content}}, kChunk);
  server_.inject(build.chunk_path(0, kStall), Fault::slow(60s));
  const std::string document = testing::read_file(content_ / ("manifests/" + build.sha256_hex + ".json")).value();
  const pid_t child =
      spawn_qcore({"install-build", "--root", context_.layout.root.string(), "--base-url", server_.base_url(),
                   "--manifest-sha256", build.sha256_hex, "--manifest-size", std::to_string(document.size()), "--key",
                   build.key.key_id + ":" + build.key.public_key_base64(), "--ca", server_.ca_file().string(),
                   "--concurrency", "1"});
  ASSERT_GT(child, 0);
  // One worker takes the jobs in order, each written before the next is asked for.
  const bool stalled = testing::eventually([&] { return requests_of(build, 0, kStall) == 1; });
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Checked only after the kill and the wait, so a failed check leaves no child running.
  ASSERT_TRUE(stalled);
  // The child must have died by the signal. Had it ended by itself, the second install would not
  // be resuming an interrupted one.
  ASSERT_TRUE(WIFSIGNALED(status));

  ASSERT_TRUE(install(build));
  EXPECT_EQ(testing::read_file(staging_of(build) / "game.bin"), content);
  for (std::size_t i = 0; i < kChunks; ++i) {
    // Chunk 6 is asked for twice, by the killed child and by the resume. The others are asked for
    // once, 0 to 5 by the child and 7 to 11 by the resume.
    EXPECT_EQ(requests_of(build, 0, i), i == kStall ? 2u : 1u) << "chunk " << i;
  }
  EXPECT_EQ(context_.progress->verify_done.load(), kChunks * kChunk);
  // Verification is counted in content bytes over the whole file, while the download total adds up
  // csize over chunks 6 to 11 only.
  EXPECT_EQ(context_.progress->download_total.load(), [&] {
    std::uint64_t missing = 0;
    for (std::size_t i = kStall; i < kChunks; ++i) missing += build.chunk(0, i).csize;
    return missing;
  }());
}

}  // namespace
}  // namespace quarnelith
