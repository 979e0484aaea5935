/*
 * Checks a single manifest file against what lies on disk and pins both the verdict and the
 * progress counters left behind. A test writes known content, changes the file or its mode, and
 * builds the manifest from the unchanged content, so that the two disagree in one chosen way. The
 * counters then tell how much was dealt with, how much was intact and how much is left to
 * download. Cancellation and failed reads come back as errors, not as a verdict.
 */
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "quarnelith/install/file_check.hpp"
#include "quarnelith/runtime/cancel.hpp"
#include "quarnelith/testing/builds.hpp"
#include "quarnelith/testing/temp_dir.hpp"

namespace quarnelith::install {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kChunk = 8;
const std::string kContent = "0123456789abcdefghijklmnopqrstu";  // 31 bytes: chunks of 8, 8, 8, 7

// Holds the three progress counters as plain integers, so one comparison covers them all; gtest
// finds PrintTo by argument lookup and names each number in a failure.
struct Counts {
  // Reaches the full 31 even for a file of the wrong size that is not read; it stays 0 for a
  // missing one.
  std::uint64_t verify_done = 0;
  // Counts whole matching chunks: one bad chunk of 8 bytes leaves 31 - 8 = 23.
  std::uint64_t bytes_done = 0;
  std::uint64_t download_total = 0;
  bool operator==(const Counts&) const = default;
  friend void PrintTo(const Counts& c, std::ostream* out) {
    *out << "verified " << c.verify_done << ", intact " << c.bytes_done << ", to download " << c.download_total;
  }
};

TEST(HashFileBlocking, TellsIntactMissingAndDamagedAndCountsWhatItRead) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    FileCheck result;
    Counts counts;            // with the download total left to `refetched`
    bool executable = false;  // in the manifest
    // The chunks the check counts as still to download: their compressed sizes.
    std::vector<std::size_t> refetched = {};
  };
  // A missing or wrongly sized file is fetched whole, so all four chunk indexes count.
  const std::vector<std::size_t> every_chunk = {0, 1, 2, 3};
  // A failing ASSERT here returns from the inner lambda only; the table loop goes on to the check.
  const auto with_mode = [](mode_t mode) {
    return [mode](const fs::path& file) { ASSERT_EQ(::chmod(file.c_str(), mode), 0); };
  };
  // Size is judged first, then content, then mode. WrongMode therefore implies intact bytes and
  // nothing to download, while the last row, wrong in both ways, is Damaged.
  const std::vector<Case> cases = {
      {"intact", [](const fs::path&) {}, FileCheck::Intact, {31, 31}},
      {"missing", [](const fs::path& file) { fs::remove(file); }, FileCheck::Missing, {0, 0}, false, every_chunk},
      {"one byte longer, not read",
       [](const fs::path& file) { testing::write_file(file, kContent + "!"); },
       FileCheck::Damaged,
       {31, 0},
       false,
       every_chunk},
      {"one byte shorter, not read",
       [](const fs::path& file) { testing::write_file(file, kContent.substr(1)); },
       FileCheck::Damaged,
       {31, 0},
       false,
       every_chunk},
      {"second chunk flipped, the rest still read",
       [](const fs::path& file) {
         std::string bytes = kContent;
         // Byte 9 lies in chunk 9 / 8 = 1, and the length stays 31, so only reading the content
         // can reveal the change.
         bytes[9] ^= 1;
         testing::write_file(file, bytes);
       },
       FileCheck::Damaged,
       {31, 23},
       false,
       {1}},
      {"a program with its executable bits", with_mode(0755), FileCheck::Intact, {31, 31}, true},
      {"a program without them", with_mode(0644), FileCheck::WrongMode, {31, 31}, true},
      {"a program with only its owner's", with_mode(0744), FileCheck::WrongMode, {31, 31}, true},
      {"a data file with them", with_mode(0755), FileCheck::WrongMode, {31, 31}},
      {"a program without them, and a chunk flipped",
       [](const fs::path& file) {
         std::string bytes = kContent;
         bytes[9] ^= 1;
         testing::write_file(file, bytes);
         ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
       },
       FileCheck::Damaged,
       {31, 23},
       true,
       {1}},
  };
  for (const Case& test : cases) {
    testing::TempDir dir;
    testing::write_files(dir.path(), {{"data/file.bin", kContent}});
    test.damage(dir / "data" / "file.bin");
    auto manifest = testing::unsigned_manifest(
        testing::payload_of("live", "1.0.0", 1, {{"data/file.bin", kContent, test.executable}}, kChunk));
    Counts expected = test.counts;
    // Compressed sizes come from the built manifest, since they depend on the compressor and
    // cannot be written into the table.
    for (std::size_t chunk : test.refetched) expected.download_total += manifest->payload.files[0].chunks[chunk].csize;
    // Fresh for each row, or the counts of earlier rows would add to this one's.
    InstallProgress progress;
    auto checked = hash_file_blocking(dir.path(), *manifest, 0, progress, runtime::CancelToken());
    ASSERT_TRUE(checked) << test.name << ": " << checked.error().text();
    EXPECT_EQ(*checked, test.result) << test.name;
    EXPECT_EQ((Counts{progress.verify_done.load(), progress.bytes_done.load(), progress.download_total.load()}),
              expected)
        << test.name;
  }
}

// With no content to compare, the size decides: 0 bytes match, 1 byte does not.
TEST(HashFileBlocking, AnEmptyFileIsIntactOnlyWhenEmpty) {
  testing::TempDir dir;
  auto manifest = testing::unsigned_manifest(testing::payload_of("live", "1.0.0", 1, {{"empty", ""}}, kChunk));
  InstallProgress progress;
  testing::write_file(dir / "empty", "");
  EXPECT_EQ(hash_file_blocking(dir.path(), *manifest, 0, progress, runtime::CancelToken()), FileCheck::Intact);
  testing::write_file(dir / "empty", "x");
  EXPECT_EQ(hash_file_blocking(dir.path(), *manifest, 0, progress, runtime::CancelToken()), FileCheck::Damaged);
}

TEST(HashFileBlocking, CancellationAndUnreadableFilesAreErrors) {
  testing::TempDir dir;
  testing::write_files(dir.path(), {{"file.bin", kContent}});
  auto manifest = testing::unsigned_manifest(testing::payload_of("live", "1.0.0", 1, {{"file.bin", kContent}}, kChunk));
  InstallProgress progress;
  runtime::CancelToken cancelled;
  // Cancelled before the call, so not a single byte may be counted as verified.
  cancelled.cancel();
  auto stopped = hash_file_blocking(dir.path(), *manifest, 0, progress, cancelled);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, "cancelled");
  EXPECT_EQ(progress.verify_done.load(), 0u);

  // A directory where the file should be cannot be read as one.
  fs::remove(dir / "file.bin");
  fs::create_directory(dir / "file.bin");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "file.bin").c_str(), &st), 0);
  // The manifest claims the directory's own size, which varies between file systems. Otherwise the
  // size comparison would settle it as Damaged before any read was tried.
  auto manifest_of_dir = testing::unsigned_manifest(testing::payload_of(
      "live", "1.0.0", 1, {{"file.bin", std::string(static_cast<std::size_t>(st.st_size), 'x')}}, 4096));
  auto unreadable = hash_file_blocking(dir.path(), *manifest_of_dir, 0, progress, runtime::CancelToken());
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().details.find("file.bin"), std::string::npos) << unreadable.error().text();
}

}  // namespace
}  // namespace quarnelith::install
