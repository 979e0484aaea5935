/*
 * Checks which builds already on disk an install may take data from, and how their files and
 * chunks are looked up by digest. The Reuse fixture writes signed builds into a temporary
 * directory and notes them in a state file; an engine made from both is then asked for its
 * sources, and the tests compare the order, the directories and the from_build flag. The state has
 * to be filled before the engine is made, because it is handed over at that point. The index test
 * at the end works on sources built in memory.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarnelith/engine.hpp"
#include "quarnelith/install/reuse.hpp"
#include "quarnelith/install/staging.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/testing/builds.hpp"
#include "quarnelith/testing/signer.hpp"
#include "quarnelith/testing/temp_dir.hpp"

namespace quarnelith::install {
namespace {

namespace fs = std::filesystem;
using testing::FileSpec;
using testing::TempDir;

// Each test gets a fresh directory, key and state. Engines are made to trust only this key, so a
// manifest signed by another one must not count.
class Reuse : public ::testing::Test {
 public:
  // A directory holding a manifest signed by `key`; the digest of the stored document.
  util::Sha256 store_build(const fs::path& dir, std::string_view version, std::uint64_t seq,
                           const testing::SigningKey& signer) {
    // The content depends on version and seq, so different builds have different digests.
    const std::vector<FileSpec> files = {{"game", fmt::format("game {} {}", version, seq), true}};
    const std::string document =
        testing::sign_manifest(signer, testing::payload_json(testing::payload_of("live", version, seq, files, 4)));
    testing::write_files(dir, files);
    testing::write_files(dir, {{".quarnelith/manifest.json", document}});
    // Taken over the exact bytes that were written, since the state record must match the stored
    // manifest.
    return util::sha256(document);
  }

  // Writes a build under builds and enters it in one of the channel's two slots. Two channels may
  // name the same build, which then shares one directory. The manifest itself says live whichever
  // channel records it.
  void record(state::StateFile& into, std::string channel, bool installed, std::string_view version,
              std::uint64_t seq) {
    const util::Sha256 sha = store_build(root / "builds" / build_dir_name(version, seq), version, seq, key);
    auto& slot = installed ? into.channels[channel].installed : into.channels[channel].previous;
    slot = testing::build_record(channel, version, seq, sha);
  }

  // Runs the search and reduces each source to its directory and from_build flag, so that a test
  // can compare the whole list, order included. On the way it checks that the directory is named
  // after the version and seq in the payload. The default for current matches no directory these
  // tests create, so nothing is left out because of it.
  std::vector<std::pair<fs::path, bool>> found(const Engine& engine, std::string_view current = "9.9.9_99") {
    std::vector<std::pair<fs::path, bool>> out;
    for (const ReuseSource& source : engine::find_reusable_build(engine, current)) {
      EXPECT_EQ(build_dir_name(source.payload.version, source.payload.seq), source.dir.filename().string());
      out.emplace_back(source.dir, source.from_build);
    }
    return out;
  }

  TempDir root;
  testing::SigningKey key = testing::generate_signing_key();
  state::StateFile state = [] {
    state::StateFile s;
    s.install_id = "5f0c3a9e-1b2d-4c3e-8f4a-6b7c8d9e0f1a";
    return s;
  }();
};

// Channels go by name, not by the order of recording: alpha gives 0.9.0_1, beta gives 1.2.0_7, and
// live adds only its previous 1.1.0_5, because its installed build is the directory beta has
// already given.
TEST_F(Reuse, RecordedBuildsInChannelOrderInstalledFirstEachDirectoryOnce) {
  record(state, "live", false, "1.1.0", 5);
  record(state, "live", true, "1.2.0", 7);
  record(state, "beta", true, "1.2.0", 7);
  record(state, "alpha", false, "0.9.0", 1);
  auto engine = testing::make_engine(root.path(), state, {key.trusted()});
  const fs::path builds = engine->layout.builds;
  EXPECT_EQ(found(*engine), (std::vector<std::pair<fs::path, bool>>{
                                {builds / "0.9.0_1", true}, {builds / "1.2.0_7", true}, {builds / "1.1.0_5", true}}));
}

TEST_F(Reuse, ARecordedBuildThatCannotBeVerifiedCostsAWarning) {
  record(state, "live", true, "1.2.0", 7);
  record(state, "live", false, "1.1.0", 5);
  // The state still names the build, but its manifest is gone, so it can no longer be verified.
  // The search has to go on to the previous build instead of failing.
  fs::remove(root / "builds" / "1.2.0_7" / ".quarnelith" / "manifest.json");
  auto engine = testing::make_engine(root.path(), state, {key.trusted()});
  // Starts after the engine is made and before the search, so the single warning counted below
  // comes from the search.
  log::Capture capture;
  EXPECT_EQ(found(*engine), (std::vector<std::pair<fs::path, bool>>{{engine->layout.builds / "1.1.0_5", true}}));
  auto warnings = capture.messages(log::Level::Warn, "quarnelith_core::engine");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("build 1.2.0_7 cannot be reused: ")) << warnings[0];
}

// Only 1.3.0_8 qualifies among the staging entries. The others are the directory named by current,
// one with a trash name, one signed by a key the engine does not trust, and a plain file. The
// from_build flag is false for a staging source.
TEST_F(Reuse, OtherStagingDirectoriesWithASignedManifestFollowTheBuilds) {
  record(state, "live", true, "1.2.0", 7);
  auto engine = testing::make_engine(root.path(), state, {key.trusted()});
  const fs::path staging = engine->layout.staging;
  store_build(staging / "1.3.0_8", "1.3.0", 8, key);
  store_build(staging / "1.4.0_9", "1.4.0", 9, key);  // the operation's own
  store_build(staging / ".trash-1.3.0_8-0a3f9c11", "1.3.0", 8, key);
  store_build(staging / "1.5.0_10", "1.5.0", 10, testing::generate_signing_key());
  testing::write_file(staging / "plain-file", "");
  log::Capture capture;
  EXPECT_EQ(found(*engine, "1.4.0_9"), (std::vector<std::pair<fs::path, bool>>{
                                           {engine->layout.builds / "1.2.0_7", true}, {staging / "1.3.0_8", false}}));
  // An unusable staging entry is passed over silently, unlike a recorded build, which costs a
  // warning.
  EXPECT_TRUE(capture.messages(log::Level::Warn).empty());
}

// Five recorded builds and six staged ones make eleven candidates for eight places. The builds
// take the first five, which leaves three for staging.
TEST_F(Reuse, AtMostEightBuildsFirst) {
  for (int n = 1; n <= 5; ++n) record(state, fmt::format("c{}", n), true, fmt::format("1.{}.0", n), n);
  auto engine = testing::make_engine(root.path(), state, {key.trusted()});
  for (int n = 1; n <= 6; ++n) {
    store_build(engine->layout.staging / build_dir_name(fmt::format("2.{}.0", n), n), fmt::format("2.{}.0", n), n, key);
  }
  std::vector<std::pair<fs::path, bool>> expected;
  for (int n = 1; n <= 5; ++n)
    expected.emplace_back(engine->layout.builds / build_dir_name(fmt::format("1.{}.0", n), n), true);
  // Which staging directories make the cut is the listing's order.
  for (const auto& entry : fs::directory_iterator(engine->layout.staging)) {
    // The directory is not changed between this listing and the search, so both are expected to
    // see the entries in the same order.
    if (expected.size() < 8) expected.emplace_back(entry.path(), false);
  }
  EXPECT_EQ(found(*engine), expected);
}

TEST_F(Reuse, NothingRecordedAndNothingStagedGivesNothing) {
  auto engine = testing::make_engine(root.path(), state, {key.trusted()});
  EXPECT_TRUE(found(*engine).empty());
}

// The same ten bytes lie in three sources. Whole files may come only from a build, so the hit is
// in /s2 although /s1 comes first. Chunks may come from any source, in source order, but the list
// stops at two and /s3 is left out.
TEST(ReuseIndex, FilesFromBuildsOnlyChunksFromEverySourceAtMostTwoEach) {
  const FileSpec shared{"a", "same chunk"};
  // The directories need not exist, because the index is built from the payloads alone.
  auto source = [&](std::string dir, bool from_build, std::vector<FileSpec> files) {
    return ReuseSource{dir, testing::payload_of("live", "1.0.0", 1, files, 64), from_build};
  };
  const std::vector<ReuseSource> sources = {
      source("/s1", false, {shared, {"empty", ""}}),
      source("/s2", true, {{"x/a", "same chunk"}}),
      source("/s3", true, {{"b", "same chunk"}}),
  };
  const ReuseIndex index = ReuseIndex::build(sources);
  // One digest serves both lookups: the content is short enough to be a single chunk, so the file
  // and its chunk have the same digest.
  const util::Sha256 digest = util::sha256(std::string_view("same chunk"));
  const ReuseIndex::FileHit* file = index.find_file(digest);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(*file->path, fs::path("/s2/x/a"));
  EXPECT_EQ(file->size, 10u);
  auto chunks = index.find_chunk(digest);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(*chunks[0].file, fs::path("/s1/a"));
  EXPECT_EQ(*chunks[1].file, fs::path("/s2/x/a"));
  // The empty file is listed only by /s1, which is not a build, so there is no file hit for its
  // digest.
  EXPECT_EQ(index.find_file(util::sha256(std::string_view(""))), nullptr);
  EXPECT_TRUE(ReuseIndex::build({}).empty());
}

}  // namespace
}  // namespace quarnelith::install
