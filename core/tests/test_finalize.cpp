/*
 * Drives the step that turns a complete staging directory into an installed build: file modes are
 * set, the manifest and the build record are written, the staging record is dropped and the
 * directory is renamed into the builds directory. The fixture lays out such a tree under a
 * temporary root, and the tests vary what already holds the target name and what goes wrong.
 * Problems with the staged files must show before an existing build is touched. If the last rename
 * fails, a build already moved aside has to return to its name.
 */
#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarnelith/install/finalize.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/testing/builds.hpp"
#include "quarnelith/testing/temp_dir.hpp"

namespace quarnelith::install {
namespace {

namespace fs = std::filesystem;
using testing::FileSpec;
using testing::TempDir;

// One executable and one plain file, so that both modes, 0755 and 0644, get set.
const std::vector<FileSpec> kFiles = {{"game", "#!/bin/sh\necho game\n", true}, {"data/a.txt", "alpha", false}};

// The members are public because the fault lambdas further down reach them through a Finalize
// reference, which protected access would not allow.
class Finalize : public ::testing::Test {
 public:
  // The table tests also call this by hand after deleting the whole root, so it has to recreate
  // each parent directory itself.
  void SetUp() override {
    fs::create_directories(layout.builds);
    stage();
  }

  // Leaves the tree as a finished download would: the files plus a staging record, which
  // finalisation has to remove.
  void stage() {
    testing::write_files(staging, kFiles);
    testing::write_files(staging, {{".quarnelith/staging.json", "{}"}});
  }

  // An installed build of the same name; its marker names `marker_sha` when given.
  void existing_build(const fs::path& dir, std::optional<util::Sha256> marker_sha) {
    // No staged file is called old.txt, so its presence tells the old build from the new one.
    testing::write_files(dir, {{"old.txt", "old build"}});
    if (marker_sha) {
      state::BuildRecord marker{dir.filename().string(), "live", "1.4.0", 57, *marker_sha, 1};
      testing::write_files(dir, {{".quarnelith/build.json", *state::serialize_build_record_text(marker)}});
    }
  }

  Result<state::BuildRecord> finalize(ExistingBuildPolicy policy) {
    return finalize_build_blocking({layout, staging, manifest, "live", policy});
  }

  // Members are initialised in this order, and each path below derives from an earlier member. The
  // paths stay usable after the root is deleted, since they are only names.
  TempDir root;
  DataLayout layout = DataLayout::under(root.path());
  fs::path staging = layout.staging / "1.4.0_57";
  fs::path target = layout.builds / "1.4.0_57";
  std::shared_ptr<const manifest::VerifiedManifest> manifest =
      testing::unsigned_manifest(testing::payload_of("live", "1.4.0", 57, kFiles, 4));
};

TEST_F(Finalize, TurnsTheStagingDirectoryIntoTheBuild) {
  // The two clock readings around the call bound the installation time, which cannot be known
  // exactly.
  const std::int64_t before = util::now_ms();
  auto record = finalize(ExistingBuildPolicy::MoveAside);
  ASSERT_TRUE(record.has_value()) << record.error().debug();
  // The time is compared with itself here; the next two checks are what constrain it.
  EXPECT_EQ(*record, (state::BuildRecord{"1.4.0_57", "live", "1.4.0", 57, manifest->sha256, record->installed_at}));
  EXPECT_GE(record->installed_at, before);
  EXPECT_LE(record->installed_at, util::now_ms());
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(testing::entry_names(target / ".quarnelith"), (std::vector<std::string>{"build.json", "manifest.json"}));
  // The stored manifest is the original text byte for byte, not a new serialisation of it.
  EXPECT_EQ(testing::read_file(target / ".quarnelith" / "manifest.json"), manifest->raw);
  EXPECT_EQ(testing::read_file(target / ".quarnelith" / "build.json"), *state::serialize_build_record_text(*record));
  EXPECT_EQ(testing::file_mode(target / "game"), 0755u);
  EXPECT_EQ(testing::file_mode(target / "data/a.txt"), 0644u);
  EXPECT_EQ(testing::read_file(target / "data/a.txt"), "alpha");
}

TEST_F(Finalize, EachPolicyWithAnExistingDirectoryOfTheSameName) {
  struct Case {
    const char* name;
    ExistingBuildPolicy policy;
    std::optional<bool> same_manifest;  // the existing marker's manifest; none: no marker
    // Further names to occupy in the builds directory; a "link:" prefix makes a dangling link
    // instead of a directory.
    std::vector<std::string> also_taken;
    std::string expected_dir;  // a regular expression
    bool existing_moved_aside;
  };
  // Reuse needs a marker naming the same manifest; a different one, or none, leads to a new name.
  // Numbering begins at -2 and takes the first gap, so with -2 occupied the build becomes
  // 1.4.0_57-3. NewName does not reuse even an identical build.
  const std::vector<Case> cases = {
      {"move aside", ExistingBuildPolicy::MoveAside, false, {}, "1\\.4\\.0_57", true},
      {"reuse: same manifest", ExistingBuildPolicy::ReuseOrNewName, true, {}, "1\\.4\\.0_57", false},
      {"reuse: another manifest", ExistingBuildPolicy::ReuseOrNewName, false, {}, "1\\.4\\.0_57-2", false},
      {"reuse: another manifest, -2 taken",
       ExistingBuildPolicy::ReuseOrNewName,
       false,
       {"1.4.0_57-2"},
       "1\\.4\\.0_57-3",
       false},
      {"reuse: no readable marker", ExistingBuildPolicy::ReuseOrNewName, std::nullopt, {}, "1\\.4\\.0_57-2", false},
      {"new name", ExistingBuildPolicy::NewName, true, {}, "1\\.4\\.0_57-2", false},
      {"new name, a dangling link holds -2",
       ExistingBuildPolicy::NewName,
       true,
       {"link:1.4.0_57-2"},
       "1\\.4\\.0_57-3",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from an empty root, since the previous one consumed the staging directory
    // and filled the builds directory.
    fs::remove_all(root.path());
    SetUp();
    // Maps the three states: true gives a marker with this manifest's digest, false a marker with
    // another digest, and none leaves the marker out.
    existing_build(
        target, c.same_manifest ? std::optional(*c.same_manifest ? manifest->sha256 : util::Sha256{}) : std::nullopt);
    for (const std::string& taken : c.also_taken) {
      if (taken.starts_with("link:")) {
        // A check that follows links would report this name as free, because the link's target
        // does not exist.
        fs::create_symlink(root / "nowhere", layout.builds / taken.substr(5));
      } else {
        fs::create_directory(layout.builds / taken);
      }
    }
    log::Capture capture;
    const std::int64_t before = util::now_ms();
    auto record = finalize(c.policy);
    ASSERT_TRUE(record.has_value()) << record.error().debug();
    EXPECT_TRUE(std::regex_match(record->dir, std::regex(c.expected_dir))) << record->dir;
    // This finalisation's time, also when the existing build (marker time 1) is reused.
    EXPECT_GE(record->installed_at, before);
    EXPECT_FALSE(fs::exists(staging));
    std::vector<std::string> trash;
    for (const std::string& name : testing::entry_names(layout.builds)) {
      if (name.starts_with(".trash-")) trash.push_back(name);
    }
    if (c.existing_moved_aside) {
      ASSERT_EQ(trash.size(), 1u);
      // The old name stays readable inside the trash name, followed by eight hex digits.
      EXPECT_TRUE(std::regex_match(trash[0], std::regex("\\.trash-1\\.4\\.0_57-[0-9a-f]{8}"))) << trash[0];
      EXPECT_EQ(testing::read_file(layout.builds / trash[0] / "old.txt"), "old build");
      EXPECT_EQ(testing::read_file(target / "game"), kFiles[0].content);
    } else {
      EXPECT_TRUE(trash.empty());
      EXPECT_EQ(testing::read_file(target / "old.txt"), "old build");
    }
    // Mirrors the reuse rule for the checks below; value_or turns a missing marker into "not
    // reusable".
    const bool reused = c.policy == ExistingBuildPolicy::ReuseOrNewName && c.same_manifest.value_or(false);
    // A reused build holds only old.txt, so "game" is found exactly when the staged files were
    // moved in.
    EXPECT_EQ(fs::exists(layout.builds / record->dir / "game"), !reused);
    EXPECT_EQ(capture.messages(log::Level::Info, "quarnelith_core::install"),
              reused ? std::vector<std::string>{"build 1.4.0_57 is already installed; reusing it"}
                     : std::vector<std::string>{});
  }
}

TEST_F(Finalize, ALinkAtTheTargetIsNotReusedNorReadThrough) {
  TempDir outside;
  // A damaged marker behind the link: reading it as the build's would quarantine it out there.
  testing::write_files(outside.path(), {{".quarnelith/build.json", "{"}});
  fs::create_directory_symlink(outside.path(), target);
  log::Capture capture;
  auto record = finalize(ExistingBuildPolicy::ReuseOrNewName);
  ASSERT_TRUE(record.has_value()) << record.error().debug();
  EXPECT_EQ(record->dir, "1.4.0_57-2");
  // Quarantining would have renamed the marker, so finding its original name alone shows that it
  // was left as it was.
  EXPECT_EQ(testing::entry_names(outside.path() / ".quarnelith"), std::vector<std::string>{"build.json"});
  EXPECT_TRUE(capture.messages(log::Level::Warn).empty());
  // is_symlink looks at the link itself, which must still hold the target name.
  EXPECT_TRUE(fs::is_symlink(target));
}

TEST_F(Finalize, ARandomSuffixWhenEveryNumberedNameIsTaken) {
  existing_build(target, std::nullopt);
  // Occupies -2 to -99, 98 names in all, which uses up the numbered range and forces the random
  // suffix.
  for (int n = 2; n <= 99; ++n) fs::create_directory(layout.builds / ("1.4.0_57-" + std::to_string(n)));
  auto record = finalize(ExistingBuildPolicy::NewName);
  ASSERT_TRUE(record.has_value()) << record.error().debug();
  EXPECT_TRUE(std::regex_match(record->dir, std::regex("1\\.4\\.0_57-[0-9a-f]{8}"))) << record->dir;
  EXPECT_TRUE(fs::exists(layout.builds / record->dir / "game"));
}

TEST_F(Finalize, FailuresBeforeTheMoveLeaveTheOldBuildInPlace) {
  struct Case {
    const char* name;
    // Receives a directory beyond the root, for faults that plant a link pointing out of the
    // staging tree.
    std::function<void(Finalize&, const fs::path& outside)> fault;
    // Searched for within the details, because the text before it contains the temporary root's
    // changing path.
    std::string details_end;
  };
  // The error numbers show that links are not followed at either level: one in place of a
  // directory gives ENOTDIR (20), one at the file's own name gives ELOOP (40).
  const std::vector<Case> cases = {
      {"a staged file is missing", [](Finalize& f, const fs::path&) { fs::remove(f.staging / "data/a.txt"); },
       "data/a.txt: No such file or directory (os error 2)"},
      {"a link planted where a staged directory is expected",
       [](Finalize& f, const fs::path& outside) {
         fs::remove_all(f.staging / "data");
         testing::write_file(outside / "a.txt", "outside");
         // Differs from the 0644 that finalisation would set, so a mode change made through the
         // link would be noticed.
         fs::permissions(outside / "a.txt", fs::perms(0600));
         fs::create_directory_symlink(outside, f.staging / "data");
       },
       "data/a.txt: Not a directory (os error 20)"},
      {"a link planted at a staged file's own name",
       [](Finalize& f, const fs::path& outside) {
         fs::remove(f.staging / "data/a.txt");
         testing::write_file(outside / "a.txt", "outside");
         fs::permissions(outside / "a.txt", fs::perms(0600));
         fs::create_symlink(outside / "a.txt", f.staging / "data/a.txt");
       },
       "data/a.txt: Too many levels of symbolic links (os error 40)"},
      {"a directory where the marker file is expected",
       [](Finalize& f, const fs::path&) { fs::create_directories(f.staging / ".quarnelith" / "build.json"); },
       "build.json: Is a directory (os error 21)"},
      {"a file where the metadata directory is expected",
       [](Finalize& f, const fs::path&) {
         fs::remove_all(f.staging / ".quarnelith");
         testing::write_file(f.staging / ".quarnelith", "");
       },
       ".quarnelith: Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root.path());
    SetUp();
    TempDir outside;
    existing_build(target, util::Sha256{});
    c.fault(*this, outside.path());
    auto record = finalize(ExistingBuildPolicy::MoveAside);
    ASSERT_FALSE(record.has_value());
    EXPECT_TRUE(record.error().details.find(c.details_end) != std::string::npos) << record.error().details;
    // A single entry rules out both a trash directory and a half-finished new build.
    EXPECT_EQ(testing::entry_names(layout.builds), std::vector<std::string>{"1.4.0_57"});
    EXPECT_EQ(testing::read_file(target / "old.txt"), "old build");
    EXPECT_TRUE(fs::exists(staging / "game"));
    // Only the two link rows create this file.
    if (fs::exists(outside / "a.txt")) {
      EXPECT_EQ(testing::file_mode(outside / "a.txt"), 0600u);
    }
  }
}

// By the time the last rename fails, the old build has already been moved aside, so the failure
// path has to undo that move.
TEST_F(Finalize, AFailedFinalRenamePutsTheOldBuildBack) {
  existing_build(target, util::Sha256{});
  // A mount point cannot be renamed: the staging directory becomes one, with its files inside.
  auto mount = testing::TmpfsMount::over_keeping_content(staging);
  if (!mount->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  auto record = finalize(ExistingBuildPolicy::MoveAside);
  ASSERT_FALSE(record.has_value());
  // EBUSY is what the kernel answers to renaming a mount point, and the details name the staging
  // directory as the part that failed.
  EXPECT_EQ(record.error().details, staging.string() + ": Device or resource busy (os error 16)");
  // No .trash- entry may remain once the old build has its name back.
  EXPECT_EQ(testing::entry_names(layout.builds), std::vector<std::string>{"1.4.0_57"});
  EXPECT_EQ(testing::read_file(target / "old.txt"), "old build");
  // Complete, but without its record: the cleanup treats it as stale.
  EXPECT_TRUE(fs::exists(staging / ".quarnelith" / "build.json"));
  EXPECT_FALSE(fs::exists(staging / ".quarnelith" / "staging.json"));
}

// Here the mount sits on the old build, so moving it aside is what fails. That is no reason to
// fail the installation: a warning is logged and a numbered name is used.
TEST_F(Finalize, AnExistingBuildThatCannotBeMovedAsideGivesANewName) {
  existing_build(target, util::Sha256{});
  auto mount = testing::TmpfsMount::over_keeping_content(target);
  if (!mount->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  log::Capture capture;
  auto record = finalize(ExistingBuildPolicy::MoveAside);
  ASSERT_TRUE(record.has_value()) << record.error().debug();
  EXPECT_EQ(record->dir, "1.4.0_57-2");
  EXPECT_EQ(capture.messages(log::Level::Warn, "quarnelith_core::install"),
            std::vector<std::string>{"cannot move " + target.string() +
                                     " aside (Device or resource busy (os error 16)); using a new directory"});
  auto marker = fsutil::read_build_record(layout.builds / "1.4.0_57-2" / ".quarnelith" / "build.json");
  // Two layers are checked, the read itself and then whether a marker was found.
  ASSERT_TRUE(marker && *marker);
  // The marker on disk must carry the name finally used, 1.4.0_57-2, and not the one first
  // planned.
  EXPECT_EQ(**marker, *record);
  EXPECT_EQ(testing::read_file(target / "old.txt"), "old build");
}

// Enough files that their modes are set on several lanes at once.
std::vector<FileSpec> many_files() {
  std::vector<FileSpec> files;
  // Spreads the files over seven directories and makes every third executable: index 8 gives
  // d1/f0008, not executable, as 8 % 3 is 2.
  for (std::size_t i = 0; i < 1100; ++i) files.push_back({fmt::format("d{}/f{:04}", i % 7, i), "x", i % 3 == 0});
  return files;
}

// Lanes may meet missing files in any order, yet the reported one has to be the first in the
// manifest, so that the same damage gives the same error each time.
TEST(FinalizeManyFiles, EveryModeIsSetAndTheFirstMissingFileInManifestOrderIsReported) {
  const std::vector<FileSpec> files = many_files();
  auto manifest = testing::unsigned_manifest(testing::payload_of("live", "1.4.0", 57, files, 4));
  struct Case {
    const char* name;
    // Indexes into the file list, in no particular order.
    std::vector<std::size_t> missing;
  };
  const std::vector<Case> cases = {
      {"none missing", {}},
      {"the last file", {1099}},
      {"one late and one early file", {1050, 3}},
      {"two files of one claim", {900, 901}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const DataLayout layout = DataLayout::under(root.path());
    fs::create_directories(layout.builds);
    const fs::path staging = layout.staging / "1.4.0_57";
    testing::write_files(staging, files);
    testing::write_files(staging, {{".quarnelith/staging.json", "{}"}});
    for (std::size_t i : c.missing) fs::remove(staging / files[i].path);
    auto record = finalize_build_blocking({layout, staging, manifest, "live", ExistingBuildPolicy::MoveAside});
    if (c.missing.empty()) {
      ASSERT_TRUE(record.has_value()) << record.error().debug();
      for (const FileSpec& file : files) {
        // ASSERT rather than EXPECT: the first wrong mode ends the test instead of printing up to
        // 1100 failures.
        ASSERT_EQ(testing::file_mode(layout.builds / "1.4.0_57" / file.path), file.executable ? 0755u : 0644u)
            << file.path;
      }
      continue;
    }
    ASSERT_FALSE(record.has_value());
    // For {1050, 3} this is 3, so the error must name d3/f0003 although 1050 is listed first.
    const std::size_t first = *std::min_element(c.missing.begin(), c.missing.end());
    EXPECT_EQ(record.error().details,
              (staging / files[first].path).string() + ": No such file or directory (os error 2)");
    // A failure while setting modes comes before the staging record is dropped, unlike a failed
    // final rename, so the record is still there.
    EXPECT_TRUE(fs::exists(staging / ".quarnelith" / "staging.json"));
    EXPECT_TRUE(testing::entry_names(layout.builds).empty());
  }
}

TEST(FreeNames, TrashNamesCarryEightHexDigits) {
  const std::string a = trash_dir_name("1.4.0_57");
  EXPECT_TRUE(std::regex_match(a, std::regex("\\.trash-1\\.4\\.0_57-[0-9a-f]{8}"))) << a;
  // The digits differ between calls, so the same build can be moved aside repeatedly without its
  // trash names meeting.
  EXPECT_NE(a, trash_dir_name("1.4.0_57"));
}

TEST(FreeNames, TheFirstFreeNumberedName) {
  TempDir dir;
  // The plain name "x" is not offered although nothing holds it; the search starts at -2.
  EXPECT_EQ(free_dir_name(dir.path(), "x"), "x-2");
  testing::write_file(dir / "x-2", "a file holds the name too");
  EXPECT_EQ(free_dir_name(dir.path(), "x"), "x-3");
}

}  // namespace
}  // namespace quarnelith::install
