/*
 * Checks how one file of a build is prepared in the staging directory from data already on disk,
 * and how directories and files below a base are made and opened without following links. The
 * Prepare fixture lays out staging, build and reuse directories, wraps a single entry in a
 * manifest and calls prepare_file_blocking. Tests then compare the missing chunks, the progress
 * counters and the bytes left on disk. The later tests run create_dirs_beneath, DirMaker and
 * DirCache over ordinary, linked and malformed paths, and check that nothing appears in the
 * directory a link points to.
 */
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "quarnelith/install/files.hpp"
#include "quarnelith/install/prepare.hpp"
#include "quarnelith/install/reuse.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/testing/builds.hpp"
#include "quarnelith/testing/temp_dir.hpp"

namespace quarnelith::install {
namespace {

namespace fs = std::filesystem;
using testing::FileSpec;
using testing::TempDir;

// With 20 bytes of content the last chunk is only 4 long, so the byte counts also show whether a
// short tail is counted by its real length.
constexpr std::size_t kChunk = 8;
// Chunks [0, 8), [8, 16) and [16, 20).
const std::string kContent = "0123456789abcdefghij";
const std::string kPath = "bin/game";

// The replacement is as long as the original, so the size stays 20 and chunks 0 and 2 still match.
std::string with_bad_middle_chunk() { return kContent.substr(0, 8) + "XXXXXXXX" + kContent.substr(16); }

// A plain copy of the progress values. The expected numbers show the difference: verify_done grows
// with bytes that were checked, good or bad and again for a second source, while bytes_done and
// chunks_done grow only with chunks that matched.
struct Counters {
  std::uint64_t verify_done = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t chunks_done = 0;
  bool operator==(const Counters&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Counters& c) {
  return out << "{verify " << c.verify_done << ", bytes " << c.bytes_done << ", chunks " << c.chunks_done << "}";
}

// The members are public because the lambdas in the case tables reach them through a Prepare&,
// which protected access would not allow from inside a test's derived class.
class Prepare : public ::testing::Test {
 public:
  // The table tests call this again after emptying the root, so it has to build the whole layout
  // from nothing.
  void SetUp() override {
    fs::create_directories(staging / "bin");
    fs::create_directories(build);
    fs::create_directories(other_staging);
  }

  // The manifest holds just this entry, at index 0, and only its payload is filled in. The entry
  // need not agree with the files on disk, which is how tests set up wrong digests and sizes.
  Result<PreparedFile> run(const manifest::FileEntry& entry, const std::vector<ReuseSource>& sources,
                           std::function<bool()> cancelled = nullptr) {
    manifest::Payload payload;
    payload.files = {entry};
    auto manifest = std::make_shared<manifest::VerifiedManifest>();
    manifest->payload = payload;
    PrepareRequest request{0,        staging,
                           manifest, std::make_shared<const ReuseIndex>(ReuseIndex::build(sources)),
                           progress, std::move(cancelled)};
    return prepare_file_blocking(request);
  }

  Result<PreparedFile> run(const std::vector<ReuseSource>& sources = {}) {
    return run(testing::file_entry({kPath, kContent}, kChunk), sources);
  }

  Counters counters() const {
    return {progress->verify_done.load(), progress->bytes_done.load(), progress->chunks_done.load()};
  }

  // A recorded build whose manifest lists `listed` while its disk holds `on_disk`.
  ReuseSource build_source(const FileSpec& listed, const std::optional<std::string>& on_disk, mode_t mode = 0644) {
    // Without on_disk the manifest still lists the file but nothing is written, as if it had been
    // deleted from the build.
    if (on_disk) {
      testing::write_files(build, {{listed.path, *on_disk}});
      fs::permissions(build / listed.path, fs::perms(mode));
    }
    manifest::Payload payload;
    payload.files = {testing::file_entry(listed, kChunk)};
    return {build, payload, true};
  }

  // The file has another path than the one being prepared, so it can be found only by its content.
  // The chunk size must equal that of the target entry, or the chunks would not correspond.
  ReuseSource staging_source(const std::string& content, std::size_t chunk_size = kChunk) {
    testing::write_files(other_staging, {{"data/copy", content}});
    manifest::Payload payload;
    payload.files = {testing::file_entry({"data/copy", content}, chunk_size)};
    return {other_staging, payload, false};
  }

  TempDir root;
  fs::path staging = root / "staging" / "1.0_1";
  fs::path build = root / "builds" / "0.9_1";
  fs::path other_staging = root / "staging" / "0.8_1";
  // Handed to each request by run(), so counts add up over several runs until a test puts a new
  // object here.
  std::shared_ptr<InstallProgress> progress = std::make_shared<InstallProgress>();
};

TEST_F(Prepare, BringsTheStagedFileAsFarAsLocalDataAllowsAndCountsExactly) {
  struct Case {
    const char* name;
    std::function<std::vector<ReuseSource>(Prepare&)> setup;
    std::vector<std::size_t> missing;
    Counters counters;
    std::string staged_after;
  };
  // What a staged file reads as when it has been given its full size but no data.
  const std::string zeros(20, '\0');
  // The content is captured by value because the returned setup runs later, when this call's
  // argument is gone.
  auto staged = [](std::string content) {
    return [content](Prepare& f) {
      testing::write_file(f.staging / kPath, content);
      return std::vector<ReuseSource>{};
    };
  };
  // In the short, partly valid case 16 bytes exist on disk and are checked, but only the first 8
  // match: verify 16, bytes 8, one chunk. The file is then extended to 20, which adds four zero
  // bytes. A file that is too long is cut to the entry's size instead.
  const std::vector<Case> cases = {
      {"fresh install, nothing to reuse",
       [](Prepare&) { return std::vector<ReuseSource>{}; },
       {0, 1, 2},
       {0, 0, 0},
       zeros},
      {"complete staged file", staged(kContent), {}, {20, 20, 3}, kContent},
      {"staged file longer than its entry", staged(kContent + "left over"), {}, {20, 20, 3}, kContent},
      {"staged data partly valid and short",
       staged(kContent.substr(0, 8) + "XXXXXXXX"),
       {1, 2},
       {16, 8, 1},
       kContent.substr(0, 8) + "XXXXXXXX" + std::string(4, '\0')},
      {"partly valid, the rest from another staging directory",
       [](Prepare& f) {
         // The 16 staged bytes are checked first, then chunks 1 and 2 come from the other
         // directory with 8 + 4 more bytes: 28 checked, 20 done.
         testing::write_file(f.staging / kPath, kContent.substr(0, 8) + "XXXXXXXX");
         return std::vector<ReuseSource>{f.staging_source(kContent)};
       },
       {},
       {28, 20, 3},
       kContent},
      {"whole-file copy",
       [](Prepare& f) {
         return std::vector<ReuseSource>{f.build_source({kPath, kContent}, kContent)};
       },
       {},
       {20, 20, 3},
       kContent},
      {"whole-file copy with one bad chunk",
       [](Prepare& f) {
         // All 20 copied bytes are checked and the 8 bad ones don't count as done, leaving 12.
         // They stay in the staged file, and chunk 1 is reported as missing.
         return std::vector<ReuseSource>{f.build_source({kPath, kContent}, with_bad_middle_chunk())};
       },
       {1},
       {20, 12, 2},
       with_bad_middle_chunk()},
      {"whole-file copy with one bad chunk found in a second source",
       [](Prepare& f) {
         // The copy costs 20 checked bytes and the repair of chunk 1 from the second source 8
         // more, hence 28.
         return std::vector<ReuseSource>{f.build_source({kPath, kContent}, with_bad_middle_chunk()),
                                         f.staging_source(kContent)};
       },
       {},
       {28, 20, 3},
       kContent},
      {"reusable file of another recorded size: chunk by chunk",
       [](Prepare& f) {
         // The recorded size of 21 differs from the entry's 20, yet the chunks still match, so the
         // result equals that of a full copy.
         ReuseSource source = f.build_source({kPath, kContent}, kContent);
         source.payload.files[0].size = 21;
         return std::vector<ReuseSource>{source};
       },
       {},
       {20, 20, 3},
       kContent},
      {"reusable file missing from its build",
       [](Prepare& f) {
         // A source that can't be read is no error: the file is left as in a fresh install, with
         // all its chunks missing.
         return std::vector<ReuseSource>{f.build_source({kPath, kContent}, std::nullopt)};
       },
       {0, 1, 2},
       {0, 0, 0},
       zeros},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty root and new counters, so files and counts of the case before
    // can't leak in.
    fs::remove_all(root.path());
    SetUp();
    progress = std::make_shared<InstallProgress>();
    auto sources = c.setup(*this);
    auto prepared = run(sources);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().debug();
    EXPECT_EQ(prepared->file_index, 0u);
    EXPECT_EQ(prepared->missing_chunks, c.missing);
    EXPECT_EQ(counters(), c.counters);
    EXPECT_EQ(testing::read_file(staging / kPath), c.staged_after);
  }
}

TEST_F(Prepare, AWholeFileCopyGetsTheEntrysModeNotTheSources) {
  for (bool executable : {false, true}) {
    const FileSpec spec{kPath, kContent, executable};
    // A complete staged file from the first round would leave nothing to copy in the second.
    fs::remove(staging / kPath);
    // Mode 0444 differs from both expected modes, so neither 0644 nor 0755 could have been taken
    // from the source.
    auto source = build_source(spec, kContent, 0444);
    auto prepared = run(testing::file_entry(spec, kChunk), {source});
    ASSERT_TRUE(prepared.has_value()) << prepared.error().debug();
    EXPECT_TRUE(prepared->missing_chunks.empty());
    EXPECT_EQ(testing::file_mode(staging / kPath), executable ? 0755u : 0644u);
    // Makes the source writable again for the next round, which writes the same file.
    fs::permissions(build / kPath, fs::perms(0644));
  }
}

TEST_F(Prepare, AFailedWholeFileCopyIsADebugLineOnly) {
  log::set_level(log::Level::Debug);
  log::Capture capture;
  auto prepared = run({build_source({kPath, kContent}, std::nullopt)});
  // The level is set back before the first assertion, so a failing test can't leave debug logging
  // on for later ones.
  log::set_level(log::Level::Info);
  ASSERT_TRUE(prepared.has_value());
  // The full list is compared, so the failed copy must give exactly one debug line in this log
  // target.
  EXPECT_EQ(capture.messages(log::Level::Debug, "quarnelith_core::install"),
            std::vector<std::string>{"whole-file copy " + (build / kPath).string() +
                                     " failed: No such file or directory (os error 2)"});
}

TEST_F(Prepare, AnEmptyFileIsTruncatedAndCompleteWithoutAnyCheck) {
  testing::write_file(staging / "empty", "junk");
  // The digest deliberately belongs to other data. Success therefore shows that a file of size 0
  // is not compared with its digest, and the old content "junk" must be gone.
  manifest::FileEntry entry{"empty", 0, util::sha256(std::string_view("not empty")), false, {}};
  auto prepared = run(entry, {});
  ASSERT_TRUE(prepared.has_value()) << prepared.error().debug();
  EXPECT_TRUE(prepared->missing_chunks.empty());
  EXPECT_EQ(testing::read_file(staging / "empty"), "");
  EXPECT_EQ(counters(), (Counters{0, 0, 0}));
}

TEST_F(Prepare, CompleteDataWithAnotherWholeFileDigestIsAMismatch) {
  testing::write_file(staging / kPath, kContent);
  manifest::FileEntry entry = testing::file_entry({kPath, kContent}, kChunk);
  // The chunk digests still match; only the digest over the whole file is wrong, so the error must
  // come from that last comparison.
  entry.sha256 = util::sha256(std::string_view("something else"));
  auto prepared = run(entry, {});
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().code, "file_hash_mismatch");
  EXPECT_EQ(prepared.error().kind, ErrorKind::Integrity);
  EXPECT_FALSE(prepared.error().retryable);
  EXPECT_EQ(prepared.error().details,
            "bin/game: expected " + util::hex_lower(entry.sha256) + ", got " + util::hex_lower(util::sha256(kContent)));
}

TEST_F(Prepare, CancellationIsSeenBeforeTheFirstChunk) {
  testing::write_file(staging / kPath, kContent);
  // The callback reports cancellation from its first call on. The staged file is complete, so any
  // check done before asking would show up in the counters.
  auto prepared = run(testing::file_entry({kPath, kContent}, kChunk), {}, [] { return true; });
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error(), error::raise("cancelled"));
  EXPECT_EQ(counters(), (Counters{0, 0, 0}));
}

TEST_F(Prepare, NeverWritesThroughWhatWasPlantedInTheStagingDirectory) {
  struct Case {
    const char* name;
    std::function<void(Prepare&, const fs::path& outside)> plant;
    std::string error_text;
  };
  const std::vector<Case> cases = {
      {"a directory where the staged file is expected",
       [](Prepare& f, const fs::path&) { fs::create_directory(f.staging / kPath); }, "Is a directory (os error 21)"},
      {"a file where a directory is expected",
       [](Prepare& f, const fs::path&) {
         // SetUp has already made this directory, so it must go before something else can take its
         // name.
         fs::remove(f.staging / "bin");
         testing::write_file(f.staging / "bin", "");
       },
       "Not a directory (os error 20)"},
      {"a link to a directory outside",
       [](Prepare& f, const fs::path& outside) {
         fs::remove(f.staging / "bin");
         // The link is judged itself, not its target: although it points to a directory, the error
         // is "Not a directory".
         fs::create_directory_symlink(outside, f.staging / "bin");
       },
       "Not a directory (os error 20)"},
      {"a link at the staged file",
       [](Prepare& f, const fs::path& outside) {
         // The link's target holds known bytes, so a write through the link would be noticed
         // below.
         testing::write_file(outside / "game", "precious");
         fs::create_symlink(outside / "game", f.staging / kPath);
       },
       "Too many levels of symbolic links (os error 40)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root.path());
    SetUp();
    TempDir outside;
    c.plant(*this, outside.path());
    // The source has the complete content, so there is data ready to be written if the planted
    // entry were followed.
    auto prepared = run({build_source({kPath, kContent}, kContent)});
    ASSERT_FALSE(prepared.has_value());
    // The message names the staged file's full path even when the obstacle is its parent
    // directory.
    EXPECT_EQ(prepared.error().details, (staging / kPath).string() + ": " + c.error_text);
    // Any file created outside would fail here too, since it would not read "precious". Cases that
    // put nothing there simply have nothing to loop over.
    for (const auto& entry : fs::directory_iterator(outside.path())) {
      EXPECT_EQ(testing::read_file(entry.path()), "precious") << entry.path();
    }
  }
}

TEST_F(Prepare, AFullDiskWhileCopyingReusedDataIsDiskFull) {
  testing::TmpfsMount mount(staging, "16k");
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  // The mount hides the directory SetUp made at this place, so it is needed once more inside the
  // new file system.
  fs::create_directory(staging / "bin");
  const std::string big(64 * 1024, 'q');
  // Four chunks of 16 KiB can't fit into a 16k file system. The source lies beside the mount, not
  // in it, so only the copy runs out of space.
  auto prepared = run(testing::file_entry({kPath, big}, 16 * 1024), {staging_source(big, 16 * 1024)});
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().code, "disk_full");
  EXPECT_EQ(prepared.error().details, (staging / kPath).string() + ": No space left on device (os error 28)");
}

}  // namespace
}  // namespace quarnelith::install

namespace quarnelith::install {
namespace {

TEST(CreateDirsBeneath, CreatesMissingParentsButNeverThroughAPlantedLink) {
  testing::TempDir base, outside;
  ASSERT_TRUE(create_dirs_beneath(base.path(), "a/b/c").has_value());
  EXPECT_TRUE(fs::is_directory(base / "a/b/c"));
  EXPECT_TRUE(create_dirs_beneath(base.path(), "a/b").has_value());  // already there

  fs::create_directory_symlink(outside.path(), base / "linked");
  testing::write_file(base / "file", "");
  struct Case {
    const char* relative;
    std::string details;
  };
  // The error names the path up to the part that stopped the walk: for "linked/x" that is
  // "linked". A ".." is refused as an invalid argument instead of being resolved, even where the
  // result would lie inside the base.
  const std::vector<Case> cases = {
      {"linked/x", (base / "linked").string() + ": Not a directory (os error 20)"},
      {"linked", (base / "linked").string() + ": Not a directory (os error 20)"},
      {"file", (base / "file").string() + ": Not a directory (os error 20)"},
      {"file/x", (base / "file").string() + ": Not a directory (os error 20)"},
      {"a/../x", (base / "a/..").string() + ": Invalid argument (os error 22)"},
  };
  for (const Case& c : cases) {
    auto created = create_dirs_beneath(base.path(), c.relative);
    ASSERT_FALSE(created.has_value()) << c.relative;
    EXPECT_EQ(created.error().details, c.details);
  }
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// One maker for many directories keeps the parents it went through open: a directory beside or
// beneath one made before, or one already there, must still be made or refused exactly as a walk
// from the base would, a link or a file at the last name included.
TEST(DirMaker, MakesAndRefusesWhatAWalkFromTheBaseDoes) {
  testing::TempDir base, outside;
  fs::create_directories(base / "p");
  fs::create_directory_symlink(outside.path(), base / "p" / "linked");
  testing::write_file(base / "p" / "file", "");
  struct Case {
    const char* relative;
    std::string details;  // empty: made
  };
  // The order is part of the test, since one maker handles the whole list. "p/b" comes back after
  // a deeper path below "p/a", and "q/r/s" must still be made after several refusals. An empty
  // part, as in "p//c", is refused like "..".
  const std::vector<Case> cases = {
      {"p/a", ""},
      {"p/b", ""},
      {"p/a/deep/er", ""},
      {"p/b", ""},
      {"p/linked", (base / "p/linked").string() + ": Not a directory (os error 20)"},
      {"p/file", (base / "p/file").string() + ": Not a directory (os error 20)"},
      {"p/linked/x", (base / "p/linked").string() + ": Not a directory (os error 20)"},
      {"p/a/../x", (base / "p/a/..").string() + ": Invalid argument (os error 22)"},
      {"q/r/s", ""},
      {"q/r", ""},
      {"p//c", (base / "p/").string() + ": Invalid argument (os error 22)"},
  };
  DirMaker maker(base.path());
  for (const Case& c : cases) {
    auto created = maker.create(c.relative);
    if (c.details.empty()) {
      ASSERT_TRUE(created.has_value()) << c.relative << ": " << created.error().details;
      // symlink_status does not follow links, so a link to a directory would not pass for one that
      // was made.
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(base / c.relative))) << c.relative;
    } else {
      ASSERT_FALSE(created.has_value()) << c.relative;
      EXPECT_EQ(created.error().details, c.details) << c.relative;
    }
  }
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// The cache must open exactly what the uncached walk opens, and fail exactly where it fails,
// whether or not the directory on the way is already cached.
TEST(DirCache, OpensAndRefusesWhatTheWalkDoes) {
  testing::TempDir base, outside;
  testing::write_files(base.path(), {{"top", "t"}, {"a/b/inner", "i"}, {"a/file", "f"}});
  testing::write_file(outside / "secret", "s");
  fs::create_directory_symlink(outside.path(), base / "linked");
  fs::create_symlink(outside / "secret", base / "a" / "leaf-link");
  DirCache dirs(base.path());
  // "a/b/inner" stands twice in a row, so the second open finds its directory already cached.
  const std::vector<std::string> paths = {
      "top",      "a/b/inner", "a/b/inner", "a/file", "a/missing", "linked/secret", "a/leaf-link",
      "a/../top", "a/./file",  "a//file",   "",       "/top",      "a/file/x",      "a/b/../file",
  };
  // In the second round the cache has met all the paths, the refused ones included, and must still
  // give the same answers.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& relative : paths) {
      // The uncached walk serves as the reference, so the expected errors need not be spelled out.
      auto walked = open_beneath(base.path(), relative, O_RDONLY);
      auto cached = dirs.open(relative, O_RDONLY);
      ASSERT_EQ(cached.has_value(), walked.has_value()) << relative;
      if (!walked) {
        EXPECT_EQ(cached.error().details, walked.error().details) << relative;
        continue;
      }
      char byte = 0;
      ASSERT_EQ(::pread(cached->get(), &byte, 1, 0), 1) << relative;
      // Each readable file holds the first letter of its own name, so "t" from "top" proves that
      // the right file was opened.
      EXPECT_EQ(byte, fs::path(relative).filename().string()[0]) << relative;
    }
  }
  // Files are created in the cached directory, never through a link.
  auto created = open_beneath(&dirs, base.path(), "a/b/new", O_WRONLY | O_CREAT, 0644);
  ASSERT_TRUE(created.has_value());
  EXPECT_TRUE(fs::exists(base / "a/b/new"));
  // Even with O_CREAT the link on the way must stop the open, and the next check confirms that no
  // file was made behind it.
  EXPECT_FALSE(open_beneath(&dirs, base.path(), "linked/new", O_WRONLY | O_CREAT, 0644).has_value());
  EXPECT_FALSE(fs::exists(outside / "new"));
}

}  // namespace
}  // namespace quarnelith::install
