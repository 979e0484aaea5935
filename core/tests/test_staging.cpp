/*
 * Exercises the record that describes a partly finished install: the JSON forms it is read from,
 * its writing and reading under a staging directory, and the timed job that refreshes it. Most
 * tests write a sample record into a temporary directory and read it back, or plant a damaged,
 * linked or unreadable one and look at what is left on disk. A flush joins a fixed record with a
 * shared progress counter and the current time. The ticker repeats that flush from a thread pool,
 * paced by a clock that the tests advance by hand.
 */
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "quarnelith/install/staging.hpp"
#include "quarnelith/install/ticker.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/runtime/cancel.hpp"
#include "quarnelith/runtime/clock.hpp"
#include "quarnelith/runtime/pool.hpp"
#include "quarnelith/testing/builds.hpp"
#include "quarnelith/testing/temp_dir.hpp"
#include "transfer.hpp"

namespace quarnelith::install {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string kDigest = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The positional values are channel, version, seq, digest, bytes done, bytes total and update time
// in milliseconds. The digest is dereferenced unchecked, so kDigest has to stay 64 lowercase hex
// characters.
StagingInfo sample_info() {
  return StagingInfo{"live", "1.4.0", 57, *util::parse_sha256_hex(kDigest), 100, 2000, 1700000000000};
}

fs::path record_of(const fs::path& dir) { return dir / ".quarnelith" / "staging.json"; }

std::vector<fs::path> quarantined_in(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    // Matching the prefix alone keeps the tests independent of how the rest of the quarantine name
    // is formed.
    if (entry.path().filename().string().starts_with("staging.corrupt-")) found.push_back(entry.path());
  }
  return found;
}

// A record may be an object, with its keys in any order and unknown keys ignored, or an array read
// by position. Either form may leave out the three trailing counters, which then read as 0. An
// array of three elements is refused because the digest is the fourth. Leaving a counter out is
// not the same as writing null, which is an error.
TEST(StagingInfo, ReadsTheRecordForms) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<StagingInfo> expected;
    std::string error;
  };
  StagingInfo defaults = sample_info();
  defaults.bytes_done = defaults.bytes_total = 0;
  defaults.updated_at = 0;
  // Holds the first four members without braces, so that a case can add members before or after
  // them.
  const std::string head = R"("channel":"live","version":"1.4.0","seq":57,"manifest_sha256":")" + kDigest + "\"";
  const std::vector<Case> cases = {
      {"full object", "{" + head + R"(,"bytes_done":100,"bytes_total":2000,"updated_at":1700000000000})", sample_info(),
       ""},
      {"keys in another order and an extra key",
       R"({"updated_at":1700000000000,"note":"x","bytes_total":2000,"bytes_done":100,)" + head + "}", sample_info(),
       ""},
      {"counters absent", "{" + head + "}", defaults, ""},
      {"array form", R"(["live","1.4.0",57,")" + kDigest + R"(",100,2000,1700000000000])", sample_info(), ""},
      {"array without the counters", R"(["live","1.4.0",57,")" + kDigest + R"("])", defaults, ""},
      {"array ending before the digest", R"(["live","1.4.0",57])", std::nullopt,
       "invalid length 3, expected struct StagingInfo with 7 elements"},
      {"uppercase digest",
       R"({"channel":"live","version":"1.4.0","seq":57,"manifest_sha256":")" + std::string(64, 'A') + "\"}",
       std::nullopt, "expected 64 lowercase hex chars"},
      {"repeated key", "{" + head + R"(,"bytes_done":1,"bytes_done":2})", std::nullopt, "duplicate field `bytes_done`"},
      {"missing channel", R"({"version":"1.4.0","seq":57,"manifest_sha256":")" + kDigest + "\"}", std::nullopt,
       "missing field `channel`"},
      {"null counter", "{" + head + R"(,"bytes_done":null})", std::nullopt, "invalid type"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_staging_info(c.text);
    if (c.expected) {
      ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error().text();
      EXPECT_EQ(*parsed, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.name;
      // The expected text only has to occur within the message, so an entry such as "invalid type"
      // does not tie the test to what the reader says about the value.
      EXPECT_NE(parsed.error().message.find(c.error), std::string::npos) << c.name << ": " << parsed.error().text();
    }
  }
}

TEST(StagingInfo, WritesThePrettyFormWithEveryKey) {
  TempDir dir;
  ASSERT_TRUE(write_staging_info(dir.path(), sample_info()).has_value());
  // The comparison is byte for byte: key order, two-space indent and no newline at the end. The
  // test never creates .quarnelith, so write_staging_info has to do it.
  EXPECT_EQ(testing::read_file(record_of(dir.path())),
            "{\n"
            "  \"channel\": \"live\",\n"
            "  \"version\": \"1.4.0\",\n"
            "  \"seq\": 57,\n"
            "  \"manifest_sha256\": \"" +
                kDigest +
                "\",\n"
                "  \"bytes_done\": 100,\n"
                "  \"bytes_total\": 2000,\n"
                "  \"updated_at\": 1700000000000\n"
                "}");
  EXPECT_EQ(read_staging_info(dir.path()), sample_info());
}

TEST(StagingInfo, MissingRecordIsNothingAndADamagedOneIsSetAside) {
  TempDir dir;
  EXPECT_EQ(read_staging_info(dir.path()), std::nullopt);
  fs::create_directories(dir / ".quarnelith");
  // One record has no bytes at all, the other is well-formed JSON with an uppercase digest. Both
  // must be quarantined, so damage covers bad values as well as broken syntax.
  const std::vector<std::string> damaged_records = {
      "", R"({"channel":"live","version":"1","seq":1,"manifest_sha256":")" + std::string(64, 'F') + "\"}"};
  for (const std::string& damaged : damaged_records) {
    testing::write_file(record_of(dir.path()), damaged);
    log::Capture capture;
    EXPECT_EQ(read_staging_info(dir.path()), std::nullopt);
    EXPECT_FALSE(fs::exists(record_of(dir.path())));
    auto moved = quarantined_in(dir / ".quarnelith");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(testing::read_file(moved[0]), damaged);
    EXPECT_EQ(capture.messages(log::Level::Warn).size(), 1u);
    // Both passes share one directory, so the copy has to go; otherwise the second pass would find
    // two quarantined files instead of one.
    fs::remove(moved[0]);
  }
}

TEST(StagingInfo, AnUnreadableRecordIsNothingAndStaysWhereItIs) {
  TempDir dir;
  // A directory where the record's file is expected cannot be read.
  fs::create_directories(record_of(dir.path()));
  log::Capture capture;
  EXPECT_EQ(read_staging_info(dir.path()), std::nullopt);
  EXPECT_TRUE(fs::is_directory(record_of(dir.path())));
  // Failing to read is kept apart from reading something damaged: nothing is renamed and nothing
  // is logged.
  EXPECT_TRUE(capture.records().empty());
}

TEST(StagingInfo, ALinkedMetadataDirectoryIsNeitherWrittenNorQuarantinedThrough) {
  TempDir dir, outside;
  testing::write_file(outside / "staging.json", "damaged");
  // The file behind the link holds text that is not a valid record, so a reader that followed the
  // link would have cause to rename it. Its unchanged name and content show that the link was not
  // followed.
  fs::create_directory_symlink(outside.path(), dir / ".quarnelith");
  EXPECT_EQ(read_staging_info(dir.path()), std::nullopt);
  EXPECT_EQ(testing::read_file(outside / "staging.json"), "damaged");
  auto written = write_staging_info(dir.path(), sample_info());
  ASSERT_FALSE(written.has_value());
  // Error 40 is ELOOP on Linux, the usual answer when a path is opened with symbolic links
  // refused. The message names the linked directory, not the record below it.
  EXPECT_EQ(written.error().details,
            (dir / ".quarnelith").string() + ": Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(testing::read_file(outside / "staging.json"), "damaged");
  // A single entry means that neither a quarantined copy nor a leftover temporary file landed
  // beside staging.json.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
}

// The lengths come from the files as they are, whichever way the tree is known to hold none:
// a file deep below empty directories, or anything that is not a plain directory, must still
// be looked at.
TEST(StagedLengths, ReadFromTheTreeAsItIs) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    std::vector<std::uint64_t> expected;  // for "a/b/deep.dat", "top.dat"
  };
  auto write = [](const fs::path& path, std::size_t size) {
    fs::create_directories(path.parent_path());
    testing::write_file(path, std::string(size, 'x'));
  };
  const std::vector<Case> cases = {
      {"only metadata and empty directories", [](const fs::path& d) { fs::create_directories(d / "a/b"); }, {0, 0}},
      {"a file deep below the directories", [&](const fs::path& d) { write(d / "a/b/deep.dat", 7); }, {7, 0}},
      {"a file beside the directories",
       [&](const fs::path& d) {
         fs::create_directories(d / "a/b");
         write(d / "top.dat", 3);
       },
       {0, 3}},
      {"a file in a directory the build does not use",
       [&](const fs::path& d) {
         write(d / "other/x.dat", 5);
         write(d / "a/b/deep.dat", 9);
       },
       {9, 0}},
      {"a link where a file goes",
       [&](const fs::path& d) {
         // A link in the last position is not followed, so the target's 4 bytes are not counted
         // and the slot reads 0. A linked parent directory is followed, which is why the last case
         // gives 6.
         write(d / "elsewhere.dat", 4);
         fs::create_symlink(d / "elsewhere.dat", d / "top.dat");
       },
       {0, 0}},
      {"a linked directory above a file",
       [&](const fs::path& d) {
         write(d / "real/deep.dat", 6);
         fs::create_directories(d / "a");
         fs::create_directory_symlink(d / "real", d / "a/b");
       },
       {6, 0}},  // seen through the link, as a look at the path sees it; opening it later refuses the link
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const fs::path staging = temp.path() / "1.0.0_1";
    fs::create_directories(staging / ".quarnelith");
    // Metadata is present in every case, so an entry in the staging root does not by itself mean
    // that a build file has been staged.
    testing::write_file(staging / ".quarnelith" / "manifest.json", "{}");
    c.plant(staging);
    FileSlots slots(2);
    slots[0].path = staging / "a/b/deep.dat";
    slots[1].path = staging / "top.dat";
    for (FileSlot& slot : slots) slot.staged_length = 99;  // stale values are replaced
    read_staged_lengths(slots, staging);
    EXPECT_EQ(slots[0].staged_length, c.expected[0]);
    EXPECT_EQ(slots[1].staged_length, c.expected[1]);
  }
}

TEST(StagingFlush, WritesTheCurrentCounterAndTheTime) {
  TempDir dir;
  auto progress = std::make_shared<InstallProgress>();
  StagingInfo shape = sample_info();
  shape.bytes_done = 0;
  shape.updated_at = 0;
  StagingFlush flush(shape, dir.path(), progress);
  // The counter is set after the flush was built. Reading 1234 back shows that the flush looks at
  // the shared progress when it runs and not at a value taken during construction.
  progress->bytes_done = 1234;
  const std::int64_t before = util::now_ms();
  flush_staging(flush);
  auto record = read_staging_info(dir.path());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->bytes_done, 1234u);
  EXPECT_GE(record->updated_at, before);
  EXPECT_LE(record->updated_at, util::now_ms());
  // Putting the shape's values back into the two fields that a flush fills in lets one comparison
  // prove that the other fields pass through unchanged.
  record->bytes_done = shape.bytes_done;
  record->updated_at = shape.updated_at;
  EXPECT_EQ(*record, shape);
}

TEST(StagingFlush, AFailedWriteIsOnlyADebugLineAndKeepsThePreviousRecord) {
  TempDir dir;
  ASSERT_TRUE(write_staging_info(dir.path(), sample_info()).has_value());
  auto progress = std::make_shared<InstallProgress>();
  progress->bytes_done = 999;
  StagingFlush flush(sample_info(), dir.path(), progress);
  // Make the directory unwritable for the rename the atomic write ends with: as root only an
  // immutable directory refuses that, so swap in a file where the directory is expected.
  fs::rename(dir / ".quarnelith", dir / "kept");
  testing::write_file(dir / ".quarnelith", "");
  // The only trace of the failure is a debug line, so debug logging is switched on around the
  // flush and set back to Info by hand.
  log::set_level(log::Level::Debug);
  log::Capture capture;
  flush_staging(flush);
  log::set_level(log::Level::Info);
  auto debug = capture.messages(log::Level::Debug, "quarnelith_core::install");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_TRUE(debug[0].starts_with("staging marker: ")) << debug[0];
  // The file must go first, since a directory cannot be renamed over a file. The record read
  // afterwards still has 100 bytes done, not the 999 of the failed flush.
  fs::remove(dir / ".quarnelith");
  fs::rename(dir / "kept", dir / ".quarnelith");
  EXPECT_EQ(read_staging_info(dir.path()), sample_info());
}

// Writes until the file system refuses another byte.
void fill_file_system(const fs::path& filler) {
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'x');
  // Whole blocks go first, at most 1024 of them or 4 MiB, which is far more than the 64k mount can
  // hold.
  for (int i = 0; i < 1024 && ::write(fd, block.data(), block.size()) > 0; ++i) {
  }
  // Single bytes then use up any room too small for a full block.
  while (::write(fd, block.data(), 1) > 0) {
  }
  ::close(fd);
}

// A full disk, made real with a small tmpfs where this machine lets the test mount one.
TEST(StagingFlush, AFullDiskKeepsThePreviousRecord) {
  TempDir dir;
  testing::TmpfsMount mount(dir.path(), "64k");
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const fs::path staging = dir / "1.4.0_57";
  ASSERT_TRUE(write_staging_info(staging, sample_info()).has_value());
  fill_file_system(dir / "filler");
  auto progress = std::make_shared<InstallProgress>();
  progress->bytes_done = 5;
  StagingInfo longer = sample_info();
  // A channel of 4096 characters pushes the new record past 4 KiB, so it needs space that the
  // filler has already taken.
  longer.channel = std::string(4096, 'c');
  StagingFlush flush(longer, staging, progress);
  flush_staging(flush);
  EXPECT_EQ(read_staging_info(staging), sample_info());
}

// True once the ticker has made its n-th sleep and is blocked in it; bounded by real time only so
// that a broken ticker fails the test instead of hanging it.
bool ticker_waits_in_sleep(const runtime::ManualClock& clock, std::size_t n) {
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < guard) {
    // Both conditions matter. The count tells which sleep has been reached, and the blocked
    // sleeper shows that the job is really parked there, so a following advance is sure to wake
    // it.
    if (clock.sleeps().size() == n && clock.blocked_sleepers() == 1) return true;
    std::this_thread::yield();
  }
  return false;
}

TEST(StagingTicker, FlushesEveryFiveSecondsAfterItsStartAndNeverAfterItStopped) {
  TempDir dir;
  runtime::ManualClock clock(runtime::ManualClock::Mode::blocking);
  runtime::ThreadPool pool({.name = "ticker-test", .min_threads = 0, .max_threads = 2});
  auto progress = std::make_shared<InstallProgress>();
  auto flush = std::make_shared<const StagingFlush>(sample_info(), dir.path(), progress);
  {
    StagingTicker ticker(pool, clock, flush);
    ASSERT_TRUE(ticker_waits_in_sleep(clock, 1));
    EXPECT_FALSE(fs::exists(record_of(dir.path())));  // the immediate first tick flushes nothing
    for (std::uint64_t tick = 1; tick <= 2; ++tick) {
      progress->bytes_done = tick * 100;
      clock.advance(std::chrono::seconds(5));
      // The job sleeps again only after its flush, so reaching sleep tick + 1 means the record for
      // this tick is on disk. Reading it any earlier would race with the write.
      ASSERT_TRUE(ticker_waits_in_sleep(clock, tick + 1));
      auto record = read_staging_info(dir.path());
      ASSERT_TRUE(record.has_value());
      EXPECT_EQ(record->bytes_done, tick * 100);
    }
    // Three sleeps: one after the start and one after each of the two flushes.
    EXPECT_EQ(clock.sleeps(), (std::vector<runtime::Duration>(3, std::chrono::seconds(5))));
    ticker.stop();
    // With the record removed, any later flush would show up by creating it again. The 60 seconds
    // advanced next would cover twelve periods if the job were still running.
    fs::remove(record_of(dir.path()));
    clock.advance(std::chrono::seconds(60));
  }
  EXPECT_FALSE(fs::exists(record_of(dir.path())));
  EXPECT_EQ(clock.sleeps().size(), 3u);
}

TEST(StagingTicker, DroppingItStopsAndJoinsTheJob) {
  TempDir dir;
  runtime::ManualClock clock(runtime::ManualClock::Mode::blocking);
  runtime::ThreadPool pool({.name = "ticker-test", .min_threads = 0, .max_threads = 2});
  auto flush = std::make_shared<const StagingFlush>(sample_info(), dir.path(), std::make_shared<InstallProgress>());
  // The weak pointer watches the flush without keeping it alive. The only strong reference is
  // moved into the ticker, so expiry proves that neither the ticker nor its job still holds it.
  std::weak_ptr<const StagingFlush> watched = flush;
  {
    StagingTicker ticker(pool, clock, std::move(flush));
    ASSERT_TRUE(ticker_waits_in_sleep(clock, 1));
  }
  // The job, and the flush it held, are gone by the time the ticker's owner moves on.
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(clock.blocked_sleepers(), 0u);
}

}  // namespace
}  // namespace quarnelith::install
