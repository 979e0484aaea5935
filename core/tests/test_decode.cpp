// Decoding, checking and writing of one chunk body, and the whole-file check of a completed file.
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarnelith/fsutil.hpp"
#include "quarnelith/testing/build_publisher.hpp"
#include "quarnelith/testing/builds.hpp"
#include "quarnelith/testing/temp_dir.hpp"
#include "quarnelith/util.hpp"
#include "transfer.hpp"

namespace quarnelith {
namespace {

namespace fs = std::filesystem;
using install::ChunkTargets;
using testing::zstd_frame;

// Feeds compressed chunk bodies straight into the decoding step, without any download, and checks
// what reaches the staged files. The fixture's stage builds a manifest, a slot per file and the
// shared transfer state; decode then runs one body against a list of targets, each a file index
// and an offset. A chunk has to pass its own size and digest before it is written, and the last
// chunk of a file sets off a check of the whole file. Tests steer this by choosing which chunk
// lands last and by changing files on disk in between. Most use chunks of 1000 bytes.
constexpr std::size_t kChunk = 1000;

// The span borrows the string's memory, so the string must outlive it. In decode the body does,
// because the call blocks until the work is finished.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Fixture holding one staged set of files. Calling stage again replaces the manifest and the
// shared state, slots and counters included, so a test can loop over cases that each start fresh;
// only the directory is carried over.
class DecodeTest : public ::testing::Test {
 protected:
  // Files staged at their final length, as preparation leaves them.
  void stage(const std::vector<testing::FileSpec>& files, const std::function<void(manifest::Payload&)>& edit = {},
             std::size_t chunk_size = kChunk) {
    files_ = files;
    manifest::Payload payload = testing::payload_of("live", "1.0.0", 1, files, chunk_size);
    // The edit runs before the manifest is built, so a test can make an entry disagree with the
    // content that is staged and decoded.
    if (edit) edit(payload);
    manifest_ = testing::unsigned_manifest(std::move(payload));
    auto client = http::build_download_client("QuarnelithLauncher/test (linux-x86_64)", true);
    ASSERT_TRUE(client);
    shared_ = std::make_shared<install::TransferShared>(std::move(*client), 2);
    shared_->slots = std::make_shared<install::FileSlots>(files.size());
    shared_->manifest = manifest_;
    shared_->progress = std::make_shared<InstallProgress>();
    shared_->staging_dir = dir_.path();
    for (std::size_t i = 0; i < files.size(); ++i) {
      auto& slot = (*shared_->slots)[i];
      slot.path = fsutil::join_relative(dir_.path(), files[i].path);
      // Counts the chunks still to land in this file. Reaching zero is what marks the file
      // complete and leads to the whole-file check.
      slot.remaining = manifest_->payload.files[i].chunks.size();
      testing::write_file(slot.path, "");
      // Growing the empty file fills it with zero bytes up to its final length, so chunks can be
      // written at their offsets in any order and an unwritten range reads as zeros.
      fs::resize_file(slot.path, files[i].content.size());
    }
  }

  const manifest::ChunkRef& chunk(std::size_t file, std::size_t index) const {
    return manifest_->payload.files[file].chunks[index];
  }
  // Cuts the chunk out of the original content at the offset and size from the manifest, so a
  // shorter last chunk comes out right.
  std::string piece(std::size_t file, std::size_t index) const {
    return files_[file].content.substr(chunk(file, index).offset, chunk(file, index).size);
  }
  // The expected digest and size come from the chunk at file and index, while the targets say
  // where it is written. The two are independent, which lets one chunk go to several places.
  Status decode(const std::string& body, const ChunkTargets& targets, std::size_t file, std::size_t index) {
    return install::decode_chunk_blocking(bytes_of(body), targets, chunk(file, index).sha256, chunk(file, index).size,
                                          *shared_);
  }
  Status decode_in_place(std::size_t file, std::size_t index) {
    ChunkTargets targets{{file, chunk(file, index).offset}};
    return decode(zstd_frame(piece(file, index)), targets, file, index);
  }
  std::string staged(std::size_t file) const {
    // A file that cannot be read yields a marker text, so a comparison with real content fails
    // instead of the test crashing.
    return testing::read_file((*shared_->slots)[file].path).value_or("<missing>");
  }

  // Declared before shared_ and therefore destroyed after it, so writers still open in the slots
  // go away before the directory object does.
  testing::TempDir dir_{"quarnelith-decode"};
  std::vector<testing::FileSpec> files_;
  std::shared_ptr<const manifest::VerifiedManifest> manifest_;
  std::shared_ptr<install::TransferShared> shared_;
};

TEST_F(DecodeTest, RejectedBodiesWriteNothing) {
  stage({{"a", testing::random_bytes(2 * kChunk, 1)}});
  const std::string good = piece(0, 0);
  const std::string hex = util::hex_lower(chunk(0, 0).sha256);
  std::string other = good;
  // One flipped bit keeps the length at 1000, so the body passes the size check and only the
  // digest can reject it.
  other[10] ^= 1;
  struct Case {
    std::string name;
    std::string body;
    std::string code;
    std::string detail_prefix;
  };
  const std::vector<Case> cases{
      {"declares more than size", zstd_frame(good + "x"), "chunk_corrupt", hex + ": frames declare 1001 bytes"},
      {"undeclared and too long", zstd_frame(good + "x", false), "chunk_corrupt", hex + ": "},
      {"one byte short", zstd_frame(good.substr(1)), "chunk_corrupt", hex + ": 999 bytes, expected 1000"},
      {"undeclared and short", zstd_frame(good.substr(1), false), "chunk_corrupt", hex + ": 999 bytes, expected 1000"},
      {"not zstd", "definitely not a frame", "chunk_corrupt", hex + ": "},
      {"other bytes", zstd_frame(other), "chunk_hash_mismatch",
       fmt::format("expected {}, got {}", hex, util::hex_lower(util::sha256(other)))},
  };
  ChunkTargets targets{{0, 0}};
  // Nothing has been decoded yet, so this is 2000 zero bytes; any partial write from a rejected
  // body would show against it.
  const std::string before = staged(0);
  for (const Case& test : cases) {
    auto done = decode(test.body, targets, 0, 0);
    ASSERT_FALSE(done) << test.name;
    EXPECT_EQ(done.error().code, test.code) << test.name;
    EXPECT_TRUE(done.error().details.starts_with(test.detail_prefix)) << test.name << ": " << done.error().details;
    // A bad body is a fault of that one download, so another attempt may succeed. The whole-file
    // failures in later tests are not retryable.
    EXPECT_TRUE(done.error().retryable) << test.name;
  }
  EXPECT_EQ(staged(0), before);
  // Both chunks are still outstanding: a rejected body must not count towards completion.
  EXPECT_EQ((*shared_->slots)[0].remaining.load(), 2u);
  EXPECT_EQ(shared_->progress->bytes_done.load(), 0u);
}

TEST_F(DecodeTest, ConcatenatedFramesDecodeAsOneChunk) {
  stage({{"a", testing::random_bytes(kChunk, 2)}});
  const std::string good = piece(0, 0);
  ChunkTargets targets{{0, 0}};
  // The first frame declares 300 bytes and the second declares nothing for its 700, so the
  // declared sizes alone fall short of the chunk while the decoded total is exactly 1000.
  ASSERT_TRUE(decode(zstd_frame(good.substr(0, 300)) + zstd_frame(good.substr(300), false), targets, 0, 0));
  EXPECT_EQ(staged(0), good);
}

TEST_F(DecodeTest, SharedChunkIsWrittenToEveryTargetAndCompletesEachFile) {
  const std::string common = testing::random_bytes(kChunk, 3);
  const std::string other = testing::random_bytes(kChunk, 4);
  stage({{"twice", common + other + common}, {"once", common}});
  // The common chunk sits at offsets 0 and 2000 of the first file and at 0 of the second, so one
  // body serves three places.
  const ChunkTargets targets{{0, 0}, {0, 2 * kChunk}, {1, 0}};
  ASSERT_TRUE(decode(zstd_frame(common), targets, 0, 0));
  // Three chunks minus the two just written leaves the middle one. The second file had a single
  // chunk and is complete.
  EXPECT_EQ((*shared_->slots)[0].remaining.load(), 1u);
  EXPECT_EQ((*shared_->slots)[1].remaining.load(), 0u);
  EXPECT_EQ(staged(1), common);
  // Progress counts bytes per target written, not per body decoded: one body of 1000 bytes adds
  // 3000.
  EXPECT_EQ(shared_->progress->bytes_done.load(), 3 * kChunk);
  EXPECT_EQ(shared_->progress->chunks_done.load(), 3u);
  // The file's writer stays open until its last chunk lands, whatever its position.
  EXPECT_TRUE((*shared_->slots)[0].writer);
  EXPECT_FALSE((*shared_->slots)[1].writer);
  ASSERT_TRUE(decode_in_place(0, 1));
  EXPECT_FALSE((*shared_->slots)[0].writer);
  EXPECT_EQ(staged(0), common + other + common);
  EXPECT_EQ(shared_->open_writers.load(), 0u);
}

TEST_F(DecodeTest, ARetriedJobNeverWritesOrCountsATargetTwice) {
  stage({{"a", testing::random_bytes(2 * kChunk, 5)}});
  const ChunkTargets targets{{0, 0}};
  ASSERT_TRUE(decode(zstd_frame(piece(0, 0)), targets, 0, 0));
  // The repeat succeeds but changes nothing. If it counted again, remaining would drop to 0 and
  // the file would be checked while its second half is still zeros.
  ASSERT_TRUE(decode(zstd_frame(piece(0, 0)), targets, 0, 0));
  EXPECT_EQ((*shared_->slots)[0].remaining.load(), 1u);
  EXPECT_EQ(shared_->progress->chunks_done.load(), 1u);
  ASSERT_TRUE(decode_in_place(0, 1));
  EXPECT_EQ((*shared_->slots)[0].remaining.load(), 0u);
  EXPECT_EQ(staged(0), files_[0].content);
}

TEST_F(DecodeTest, CompletedFileIsCheckedAsAWhole) {
  stage({{"a", testing::random_bytes(2 * kChunk, 6)}, {"b", testing::random_bytes(2 * kChunk, 7)}});
  ASSERT_TRUE(decode_in_place(0, 0));
  // Someone else changes the first chunk on disk before the last one lands.
  {
    std::string tampered = staged(0);
    tampered[5] ^= 0x20;
    testing::write_file((*shared_->slots)[0].path, tampered);
  }
  // This chunk is itself intact and passes its own digest, so the failure can only come from
  // reading the whole file again.
  auto done = decode_in_place(0, 1);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code, "file_hash_mismatch");
  EXPECT_FALSE(done.error().retryable);
  EXPECT_TRUE(done.error().details.starts_with("a: expected " + util::hex_lower(manifest_->payload.files[0].sha256)));

  ASSERT_TRUE(decode_in_place(1, 0));
  // One byte too many is added before the last chunk lands, giving 2001 against 2000. The size is
  // reported in place of a digest mismatch.
  fs::resize_file((*shared_->slots)[1].path, 2 * kChunk + 1);
  done = decode_in_place(1, 1);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code, "file_size_mismatch");
  EXPECT_EQ(done.error().details, fmt::format("b: {} bytes, expected {}", 2 * kChunk + 1, 2 * kChunk));
}

// A file of several chunks is read back from its path once its last chunk lands: what the path
// holds then is what finalisation would install, whatever became of the file that the earlier
// chunks were written to.
TEST_F(DecodeTest, ACompletedFileIsCheckedAtItsPath) {
  const std::string content = testing::random_bytes(2 * kChunk, 13);
  // Same length as the real content, so only the digest can tell the two files apart.
  const std::string other = testing::random_bytes(2 * kChunk, 14);
  const fs::path path = dir_.path() / "a";
  struct Case {
    std::string name;
    std::function<void()> after_first_chunk;
    std::string code;
    ErrorKind kind;
    std::string details;
  };
  const std::vector<Case> cases{
      {"another file renamed over it",
       [&] {
         testing::write_file(dir_.path() / "other", other);
         // The rename gives the path a new file while a writer opened earlier still refers to the
         // old one. Checking through that writer would miss the swap.
         fs::rename(dir_.path() / "other", path);
       },
       "file_hash_mismatch", ErrorKind::Integrity,
       fmt::format("a: expected {}, got {}", util::hex_lower(util::sha256(content)),
                   util::hex_lower(util::sha256(other)))},
      {"removed", [&] { fs::remove(path); }, "io", ErrorKind::Io,
       path.string() + ": No such file or directory (os error 2)"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Staging again puts the file back at its path after the previous case replaced or removed it.
    stage({{"a", content}});
    ASSERT_TRUE(decode_in_place(0, 0));
    test.after_first_chunk();
    auto done = decode_in_place(0, 1);
    if (done) {
      ADD_FAILURE() << "the file passed its check";
      // There is no error to inspect when the call succeeded, so the remaining checks are skipped
      // for this case.
      continue;
    }
    EXPECT_EQ(done.error().code, test.code);
    EXPECT_EQ(done.error().kind, test.kind);
    EXPECT_EQ(done.error().details, test.details);
    EXPECT_FALSE(done.error().retryable);
    // A failed check must still close the writer and give its place back, or the count of open
    // writers would stay too high.
    EXPECT_FALSE((*shared_->slots)[0].writer);
    EXPECT_EQ(shared_->open_writers.load(), 0u);
  }
}

// A file of a single chunk is complete with that chunk: its size and its digest against the entry
// are checked all the same, whether its writer was kept or not.
TEST_F(DecodeTest, ASingleChunkFileIsCheckedAsAWholeToo) {
  const std::string good = testing::random_bytes(kChunk, 11);
  const std::string other = testing::random_bytes(kChunk, 12);
  struct Case {
    std::string name;
    // Zero means that no writer may be kept open between chunks, which sends the single chunk down
    // the other path.
    std::size_t max_open_writers;
    bool wrong_digest;     // the entry's digest is another file's
    std::uint64_t length;  // of the staged file when its chunk lands
    std::string code;      // empty: complete
    std::string details;
  };
  const std::string good_hex = util::hex_lower(util::sha256(good));
  const std::string other_hex = util::hex_lower(util::sha256(other));
  const std::vector<Case> cases{
      {"complete", 4, false, kChunk, "", ""},
      {"complete past the writer cap", 0, false, kChunk, "", ""},
      {"digest of another file", 4, true, kChunk, "file_hash_mismatch",
       fmt::format("a: expected {}, got {}", other_hex, good_hex)},
      {"digest of another file past the writer cap", 0, true, kChunk, "file_hash_mismatch",
       fmt::format("a: expected {}, got {}", other_hex, good_hex)},
      {"grown before its chunk lands", 4, false, kChunk + 1, "file_size_mismatch",
       fmt::format("a: {} bytes, expected {}", kChunk + 1, kChunk)},
      {"grown past the writer cap", 0, false, kChunk + 1, "file_size_mismatch",
       fmt::format("a: {} bytes, expected {}", kChunk + 1, kChunk)},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    stage({{"a", good}}, [&](manifest::Payload& payload) {
      // Only the file's digest is swapped and the chunk's stays right, so the chunk is accepted
      // and the whole-file check has to notice.
      if (test.wrong_digest) payload.files[0].sha256 = util::sha256(other);
    });
    // This must follow stage, which creates a new shared state and would drop an earlier setting.
    shared_->max_open_writers = test.max_open_writers;
    // The chunk covers bytes 0 to 999, so in the grown cases byte 1000 survives the write and the
    // length stays 1001.
    fs::resize_file((*shared_->slots)[0].path, test.length);
    auto done = decode_in_place(0, 0);
    if (test.code.empty()) {
      ASSERT_TRUE(done) << done.error().text();
      EXPECT_EQ(staged(0), good);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().code, test.code);
      EXPECT_EQ(done.error().details, test.details);
      EXPECT_FALSE(done.error().retryable);
    }
    EXPECT_FALSE((*shared_->slots)[0].writer);
    EXPECT_EQ(shared_->open_writers.load(), 0u);
  }
}

// Large files are read back a block ahead of the hashing; every block must reach the digest
// once, in order, whole, however the file's length falls on the blocks.
TEST_F(DecodeTest, LargeCompletedFilesAreCheckedWhole) {
  constexpr std::size_t kMiB = 1 << 20;
  struct Case {
    const char* name;
    std::size_t size;
  };
  // The sizes fall just under 16 MiB, exactly on it, and past it with a partial block: 18 MiB plus
  // 12345 bytes makes 19 chunks of 1 MiB, the last one short.
  const Case cases[] = {
      {"below the read-ahead", 16 * kMiB - 1},
      {"whole blocks", 16 * kMiB},
      {"a short last block", 18 * kMiB + 12345},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The size doubles as the seed, so each case has its own repeatable content.
    const std::string content = testing::random_bytes(c.size, c.size);
    // Intact, then a byte changed by someone else in the first block, then in the last one.
    stage({{"whole", content}, {"first", content}, {"last", content}}, {}, kMiB);
    const std::size_t chunks = manifest_->payload.files[0].chunks.size();
    // The first entry only picks the write order, since the first file is left intact.
    const std::size_t tampered_at[] = {0, 0, c.size - 1};
    for (std::size_t file = 0; file < 3; ++file) {
      // The chunk written last must not be the one holding the changed byte.
      const std::size_t last = tampered_at[file] < kMiB ? chunks - 1 : 0;
      for (std::size_t index = 0; index < chunks; ++index) {
        if (index != last) {
          ASSERT_TRUE(decode_in_place(file, index));
        }
      }
      if (file != 0) {
        std::string changed = staged(file);
        // Flipping one bit leaves the length alone, so the size check passes and the digest must
        // catch it.
        changed[tampered_at[file]] ^= 0x01;
        testing::write_file((*shared_->slots)[file].path, changed);
      }
      auto done = decode_in_place(file, last);
      if (file == 0) {
        EXPECT_TRUE(done);
        EXPECT_EQ(staged(file), content);
        continue;
      }
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().code, "file_hash_mismatch");
      EXPECT_TRUE(done.error().details.starts_with(files_[file].path + ": expected "));
    }
  }
}

TEST_F(DecodeTest, WritersBeyondTheCapAreClosedAfterEachWrite) {
  stage({{"a", testing::random_bytes(2 * kChunk, 8)}, {"b", testing::random_bytes(2 * kChunk, 9)}});
  // The first file to be written takes the only place, so the second has its writer closed again
  // after its write.
  shared_->max_open_writers = 1;
  ASSERT_TRUE(decode_in_place(0, 0));
  ASSERT_TRUE(decode_in_place(1, 0));
  EXPECT_TRUE((*shared_->slots)[0].writer);
  EXPECT_FALSE((*shared_->slots)[1].writer);
  EXPECT_EQ(shared_->open_writers.load(), 1u);
  // Completes the second file while the first still holds the only place, so completion must work
  // without a kept writer.
  ASSERT_TRUE(decode_in_place(1, 1));
  ASSERT_TRUE(decode_in_place(0, 1));
  EXPECT_EQ(shared_->open_writers.load(), 0u);
  EXPECT_EQ(staged(0), files_[0].content);
  EXPECT_EQ(staged(1), files_[1].content);
}

TEST_F(DecodeTest, StagedFileIsNeverOpenedThroughALink) {
  stage({{"a", testing::random_bytes(kChunk, 10)}});
  const fs::path outside = dir_.path() / "outside";
  // The link's target has the length the staged file should have, so a wrong size cannot be the
  // reason for the failure.
  testing::write_file(outside, std::string(kChunk, '\0'));
  fs::remove((*shared_->slots)[0].path);
  fs::create_symlink(outside, (*shared_->slots)[0].path);
  EXPECT_FALSE(decode_in_place(0, 0));
  // The target must still be all zeros: failing after writing through the link would not be
  // enough.
  EXPECT_EQ(testing::read_file(outside), std::string(kChunk, '\0'));
}

}  // namespace
}  // namespace quarnelith
