// The content publisher, checked through the launcher's own manifest verification and
// configuration validation, and by decoding every stored chunk the way the installer does.
#include "quarnelith/testing/publisher.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zstd.h>

#include "quarnelith/config.hpp"
#include "quarnelith/manifest.hpp"
#include "quarnelith/testing/signer.hpp"
#include "quarnelith/testing/temp_dir.hpp"
#include "quarnelith/trust.hpp"
#include "quarnelith/util.hpp"

namespace quarnelith::testing {
namespace {

namespace fs = std::filesystem;

// Runs a 64-bit xorshift generator and keeps the low byte of each state, so the same size and seed
// give the same bytes on every run and the chunk hashes are repeatable. The output has no pattern
// zstd can exploit. The added 1 gives seed 0 a nonzero start; a zero state would stay zero through
// the shifts and xors.
std::string pattern_bytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (auto& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<char>(state);
  }
  return bytes;
}

// Gives each test its own signing key and its own empty output tree. Tests publish into out_, then
// look at the result from the reading side through verified(), reassemble() and stored_chunks().
class PublisherTest : public ::testing::Test {
 protected:
  // The default chunk size of 4096 lets inputs of a few kilobytes span several chunks. The launch
  // entry names bin/game, so the file lists handed to the publisher need that path; a spec whose
  // exec is missing from the files is refused.
  ReleaseSpec spec(std::string version, std::uint64_t seq, std::uint64_t chunk_size = 4096) const {
    ReleaseSpec s;
    s.channel = "live";
    s.version = std::move(version);
    s.seq = seq;
    s.created_at = "2026-01-02T03:04:05Z";
    s.launch.exec = "bin/game";
    s.launch.args = {"--windowed"};
    s.launch.env = {{"GAME_MODE", "demo"}};
    s.chunk_size = chunk_size;
    return s;
  }

  // The manifest as the launcher reads it, from the stored file.
  manifest::VerifiedManifest verified(const Publication& publication) const {
    // Reads the document back from disk instead of using the copy held in the Publication, so the
    // bytes that were written are the ones verified.
    const auto document = read_file(publication.manifest_file);
    // EXPECT is used here because ASSERT returns without a value and so can't appear in a function
    // that returns one. The value_or fallbacks let the helper carry on after a failure has been
    // recorded.
    EXPECT_TRUE(document.has_value());
    const trust::TrustedKey trusted = key_.trusted();
    // The span borrows the local key, which has to outlive this call. It is the single accepted
    // key, so a manifest signed with another one would fail here.
    auto result = manifest::verify_manifest(document.value_or(""), publication.manifest_sha256, std::span(&trusted, 1));
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().details);
    return result.value_or(manifest::VerifiedManifest{});
  }

  // The file rebuilt from its stored chunks, each decoded and checked like a download.
  std::string reassemble(const manifest::FileEntry& entry) const {
    // Grows in chunk order, so its length before an append is the offset at which the next chunk
    // must start.
    std::string out;
    for (const auto& chunk : entry.chunks) {
      const auto stored = read_file(chunk_file(out_.path(), chunk.sha256));
      EXPECT_TRUE(stored.has_value()) << entry.path;
      // Without the stored bytes there is nothing to decode, so the helper gives up with an empty
      // string and the caller's comparison with non-empty content fails as well.
      if (!stored) return {};
      EXPECT_EQ(stored->size(), chunk.csize);
      // The frame header has to declare the content size. For a frame without one zstd returns a
      // huge marker value, which can't equal a chunk size.
      EXPECT_EQ(ZSTD_getFrameContentSize(stored->data(), stored->size()), chunk.size);
      // zstd reports the length of the first frame here. Equality with the file length rules out
      // trailing bytes and a second frame.
      EXPECT_EQ(ZSTD_findFrameCompressedSize(stored->data(), stored->size()), stored->size()) << "one frame";
      // The buffer has exactly the size the manifest declares. A frame that decodes to more makes
      // ZSTD_decompress return an error, and the hash below is taken over the whole buffer,
      // including what a shorter frame left as zero bytes.
      std::string decoded(chunk.size, '\0');
      const std::size_t n = ZSTD_decompress(decoded.data(), decoded.size(), stored->data(), stored->size());
      EXPECT_FALSE(ZSTD_isError(n));
      EXPECT_EQ(util::sha256(decoded), chunk.sha256);
      // Compared before the append: with full chunks of 4096 the second one must state offset 4096
      // and the third 8192.
      EXPECT_EQ(chunk.offset, out.size());
      out += decoded;
    }
    return out;
  }

  // Walks subdirectories too and counts regular files whatever their names, so a leftover
  // temporary file would upset the totals. The iterator throws if nothing has created the chunks
  // directory yet.
  std::size_t stored_chunks() const {
    std::size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(out_.path() / "chunks")) {
      if (entry.is_regular_file()) ++count;
    }
    return count;
  }

  // GoogleTest constructs a new fixture for each test, so neither the key nor the output tree
  // carries over from one test to the next.
  SigningKey key_ = generate_signing_key();
  TempDir out_{"quarnelith-publish"};
};

TEST_F(PublisherTest, RoundTripThroughVerificationAndDecoding) {
  // The list is deliberately out of path order, with data/levels ahead of data/exact.bin. The loop
  // below pairs entries by index, so publish_files has to keep the order it was given.
  const std::vector<SourceFile> files = {
      {"bin/game", "#!/bin/sh\necho hi\n", true},
      {"data/levels/one/map.bin", pattern_bytes(3 * 4096 + 17, 1), false},
      {"data/exact.bin", pattern_bytes(2 * 4096, 2), false},
      {"data/empty", "", false},
      {"readme.txt", std::string(10000, 'a'), false},
  };
  auto published = publish_files(key_, files, out_.path(), spec("1.2.3-beta.1+build.5", 7));
  // GoogleTest evaluates the streamed message only when the assertion fails, so error() isn't read
  // from a result that holds a value.
  ASSERT_TRUE(published.has_value()) << published.error().details;
  const auto manifest = verified(*published);
  EXPECT_EQ(manifest.payload, published->payload);
  EXPECT_EQ(manifest.payload.channel, "live");
  EXPECT_EQ(manifest.payload.platform, "linux-x86_64");
  EXPECT_EQ(manifest.payload.version, "1.2.3-beta.1+build.5");
  EXPECT_EQ(manifest.payload.seq, 7u);
  EXPECT_EQ(manifest.payload.created_at, "2026-01-02T03:04:05Z");
  // The launch part of spec() doesn't depend on its arguments, so an empty version and sequence 0
  // are enough to rebuild the expected value.
  EXPECT_EQ(manifest.payload.launch, spec("", 0).launch);
  // The manifest is stored under the lowercase hex of its own hash, which lets a reader find the
  // file from the hash alone.
  EXPECT_EQ(published->manifest_file,
            out_.path() / "manifests" / (util::hex_lower(published->manifest_sha256) + ".json"));

  ASSERT_EQ(manifest.payload.files.size(), files.size());
  // Chunk counts at 4096 bytes: the 18-byte script takes 1; 12305 bytes take 3 full chunks and one
  // of 17; 8192 bytes take exactly 2, with no empty chunk at the end; the empty file takes 0;
  // 10000 bytes take 2 full chunks and one of 1808.
  const std::vector<std::size_t> chunk_counts = {1, 4, 2, 0, 3};
  std::uint64_t install_size = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& entry = manifest.payload.files[i];
    SCOPED_TRACE(entry.path);
    EXPECT_EQ(entry.path, files[i].path);
    EXPECT_EQ(entry.executable, files[i].executable);
    EXPECT_EQ(entry.size, files[i].bytes.size());
    EXPECT_EQ(entry.sha256, util::sha256(files[i].bytes));
    EXPECT_EQ(entry.chunks.size(), chunk_counts[i]);
    EXPECT_EQ(reassemble(entry), files[i].bytes);
    install_size += entry.size;
  }
  EXPECT_EQ(published->install_size, install_size);
  // The readme's three chunks of 'a' are two distinct ones (two full, one short).
  EXPECT_EQ(published->stats.distinct_chunks, 1u + 4 + 2 + 2);
  // The output tree began empty, so the files on disk must match this release's distinct chunks
  // exactly.
  EXPECT_EQ(stored_chunks(), published->stats.distinct_chunks);
}

TEST_F(PublisherTest, ConfigurationDocumentIsAcceptedAndPointsAtTheManifest) {
  // At 4096 bytes per chunk the 9000 bytes become 4096, 4096 and 808.
  const std::vector<SourceFile> files = {{"bin/game", pattern_bytes(9000, 3), true}};
  auto published = publish_files(key_, files, out_.path(), spec("2.0.0", 12));
  ASSERT_TRUE(published.has_value());
  ConfigOptions options;
  options.notes = "Fixes.";
  options.required = false;
  // The two trailing slashes are there on purpose: the parsed address must come out without them.
  const std::string body = config_document(*published, "https://127.0.0.1:8443/files//", options).dump();
  auto parsed = config::parse_channel_config(body, "live", config::UrlPolicy{{"127.0.0.1"}, true});
  ASSERT_TRUE(parsed.has_value()) << parsed.error().details;
  EXPECT_EQ(parsed->files_base_url, "https://127.0.0.1:8443/files");
  const auto found = config::platform_build("linux-x86_64", *parsed);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->release.version, "2.0.0");
  EXPECT_EQ(found->release.seq, 12u);
  EXPECT_EQ(found->release.notes, "Fixes.");
  EXPECT_FALSE(found->release.required);
  // The configuration points at the manifest by the hash and length of the complete signed
  // document, not of the payload inside it.
  EXPECT_EQ(found->build.manifest_sha256, util::sha256(published->document));
  EXPECT_EQ(found->build.manifest_size, published->document.size());
  EXPECT_EQ(found->build.install_size, 9000u);
  // A plain sum is right here because the three chunks differ. With repeated chunks the download
  // size counts a chunk once, so this loop would give too much.
  std::uint64_t download = 0;
  for (const auto& chunk : published->payload.files[0].chunks) download += chunk.csize;
  EXPECT_EQ(found->build.download_size, download);
  // Closes the circle: the release announced by the configuration has to agree with the payload of
  // the manifest it points at.
  EXPECT_TRUE(manifest::check_pointer(published->payload, "live", "linux-x86_64", found->release).has_value());
}

TEST_F(PublisherTest, RepeatedChunksAreStoredOnceWithinARelease) {
  // Exactly one chunk long, so wherever it starts on a chunk boundary it produces the same chunk
  // and the same hash.
  const std::string block = pattern_bytes(4096, 4);
  const std::vector<SourceFile> files = {
      {"bin/game", "x", true},
      {"a/copy1", block + block + block, false},  // one chunk three times in one file
      {"b/copy2", block, false},                  // and again in another file
      {"b/copy3", block + "tail", false},
  };
  auto published = publish_files(key_, files, out_.path(), spec("1.0.0", 1));
  ASSERT_TRUE(published.has_value());
  const auto& entries = published->payload.files;
  const auto block_sha = util::sha256(block);
  // Starts at 1 to skip bin/game, whose one chunk is "x"; the other three files begin with the
  // block.
  for (std::size_t f = 1; f < entries.size(); ++f) EXPECT_EQ(entries[f].chunks[0].sha256, block_sha);
  // References count repeats: one for bin/game, three for copy1, one for copy2 and two for copy3,
  // seven in total for three stored chunks.
  EXPECT_EQ(published->stats.chunk_refs, 1u + 3 + 1 + 2);
  EXPECT_EQ(published->stats.distinct_chunks, 3u);  // "x", the block, "tail"
  EXPECT_EQ(published->stats.chunks_written, 3u);
  EXPECT_EQ(stored_chunks(), 3u);
  // The expected download is the stored size of the three distinct chunks, each counted once
  // however often files refer to it.
  std::uint64_t download = 0;
  for (const auto& sha : {util::sha256("x"), block_sha, util::sha256("tail")}) {
    download += fs::file_size(chunk_file(out_.path(), sha));
  }
  EXPECT_EQ(published->download_size, download);
  for (const auto& entry : entries) EXPECT_FALSE(reassemble(entry).empty());
}

TEST_F(PublisherTest, ALaterReleaseStoresOnlyNewChunksAndLeavesOldOnesUntouched) {
  std::vector<SourceFile> files = {
      {"bin/game", "#!/bin/sh\n", true},
      {"data/pack", pattern_bytes(8 * 4096, 5), false},
  };
  auto first = publish_files(key_, files, out_.path(), spec("1.0.0", 1));
  ASSERT_TRUE(first.has_value());
  // Remembers the inode behind each chunk path. A chunk written again to a new file and renamed
  // over the old one would show up with a different inode.
  std::map<fs::path, ino_t> inodes;
  for (const auto& entry : fs::recursive_directory_iterator(out_.path() / "chunks")) {
    struct stat st {};
    if (entry.is_regular_file() && ::stat(entry.path().c_str(), &st) == 0) inodes[entry.path()] = st.st_ino;
  }
  // One chunk for the script and eight for the pack.
  ASSERT_EQ(inodes.size(), 9u);

  // Byte 20490 lies in the sixth chunk, which covers 20480 to 24575. Flipping a bit is certain to
  // change the byte, whatever the pattern put there.
  files[1].bytes[5 * 4096 + 10] ^= 1;  // one chunk of eight changes
  files.push_back({"data/new", "fresh", false});
  auto second = publish_files(key_, files, out_.path(), spec("1.1.0", 2));
  ASSERT_TRUE(second.has_value());
  // Already present are the script's chunk and the seven unchanged pack chunks. Written are the
  // altered pack chunk and the one for data/new.
  EXPECT_EQ(second->stats.chunks_present, 8u);
  EXPECT_EQ(second->stats.chunks_written, 2u);
  EXPECT_NE(second->manifest_sha256, first->manifest_sha256);
  EXPECT_TRUE(fs::exists(first->manifest_file));
  for (const auto& [path, inode] : inodes) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inode) << path << " was rewritten";
  }
  const auto manifest = verified(*second);
  EXPECT_EQ(reassemble(manifest.payload.files[1]), files[1].bytes);
  // Nine old chunks plus two new ones: the replaced version of the sixth chunk stays, since the
  // first manifest still refers to it.
  EXPECT_EQ(stored_chunks(), 11u);
}

TEST_F(PublisherTest, ADamagedStoredChunkIsStoredAgain) {
  const std::vector<SourceFile> files = {{"bin/game", pattern_bytes(5000, 6), true}};
  // With a chunk size of 8192 the 5000-byte file is a single chunk, so the file's hash is also the
  // chunk's hash. That is how the test knows the storage path before anything is published.
  const auto sha = util::sha256(files[0].bytes);
  fs::create_directories(chunk_file(out_.path(), sha).parent_path());
  write_file(chunk_file(out_.path(), sha), "");  // an empty leftover is no chunk
  auto published = publish_files(key_, files, out_.path(), spec("1.0.0", 1, 8192));
  ASSERT_TRUE(published.has_value());
  // A check for existence alone would count the planted file as present and leave this at 0.
  EXPECT_EQ(published->stats.chunks_written, 1u);
  EXPECT_EQ(reassemble(published->payload.files[0]), files[0].bytes);
}

TEST_F(PublisherTest, IncompressibleChunksOfTheLargestSizeStayWithinTheOverhead) {
  // One byte past the limit gives a full-size chunk and a chunk of a single byte, the two ends of
  // the permitted range.
  const std::vector<SourceFile> files = {{"bin/game", pattern_bytes(manifest::kMaxChunkSize + 1, 7), true}};
  auto published = publish_files(key_, files, out_.path(), spec("1.0.0", 1, manifest::kMaxChunkSize));
  ASSERT_TRUE(published.has_value()) << published.error().details;
  const auto& chunks = published->payload.files[0].chunks;
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].size, manifest::kMaxChunkSize);
  EXPECT_EQ(chunks[1].size, 1u);
  // The stored form may be larger than the content, because zstd adds frame and block headers even
  // when it can't shrink the data. The one-byte chunk grows too.
  for (const auto& chunk : chunks) EXPECT_LE(chunk.csize, chunk.size + manifest::kMaxChunkOverhead);
  EXPECT_EQ(reassemble(published->payload.files[0]), files[0].bytes);
}

TEST_F(PublisherTest, DirectoryWalkKeepsRegularFilesNestedPathsAndExecutableBits) {
  // Kept apart from out_, so the walk can't meet the files the publisher is writing.
  TempDir source("quarnelith-publish-src");
  struct Planted {
    std::string path;
    std::string bytes;
    mode_t mode;
  };
  // The modes separate the owner's execute bit from the others: 0700 counts as executable, while
  // 0655 doesn't, since it gives execute permission to group and others but not to the owner.
  const std::vector<Planted> planted = {
      {"bin/game", "#!/bin/sh\nexit 0\n", 0755},
      {"bin/helper", "owner may run it", 0700},
      {"a/b/c/d/deep.dat", pattern_bytes(10000, 8), 0644},
      {"a/readonly", "r", 0444},
      {"empty", "", 0644},
      {"others-exec", "group and others only", 0655},
  };
  for (const auto& file : planted) {
    fs::create_directories((source / file.path).parent_path());
    write_file(source / file.path, file.bytes);
    // Set after the write because 0444 would stop an ordinary user from writing the content, and
    // because chmod, unlike file creation, isn't narrowed by the umask.
    ASSERT_EQ(::chmod((source / file.path).c_str(), file.mode), 0);
  }
  // Four things the walk has to leave out. Following link-to-dir would list the files under a
  // twice, and opening a fifo for reading blocks while it has no writer.
  fs::create_directories(source / "empty-dir");
  fs::create_symlink("bin/game", source / "link-to-game");
  fs::create_directory_symlink(source / "a", source / "link-to-dir");
  ASSERT_EQ(::mkfifo((source / "fifo").c_str(), 0644), 0);

  auto published = publish_directory(key_, source.path(), out_.path(), spec("1.0.0", 1));
  ASSERT_TRUE(published.has_value()) << published.error().details;
  const auto manifest = verified(*published);
  // Holds pointers into manifest.payload.files, so manifest must stay alive and unchanged while
  // the map is in use.
  std::map<std::string, const manifest::FileEntry*> by_path;
  std::vector<std::string> order;
  for (const auto& entry : manifest.payload.files) {
    by_path[entry.path] = &entry;
    order.push_back(entry.path);
  }
  // Directory iteration has no defined order, so the publisher must sort by path. Comparing the
  // whole list also proves that the links, the fifo and the empty directory added no entry.
  EXPECT_EQ(order, (std::vector<std::string>{"a/b/c/d/deep.dat", "a/readonly", "bin/game", "bin/helper", "empty",
                                             "others-exec"}));
  for (const auto& file : planted) {
    SCOPED_TRACE(file.path);
    ASSERT_TRUE(by_path.contains(file.path));
    EXPECT_EQ(by_path[file.path]->executable, (file.mode & S_IXUSR) != 0);
    EXPECT_EQ(reassemble(*by_path[file.path]), file.bytes);
  }
}

TEST_F(PublisherTest, RefusesWhatTheLauncherWouldRefuseAndWritesNoManifest) {
  struct Case {
    std::string name;
    std::vector<SourceFile> files;
    std::uint64_t chunk_size;
    std::string exec;
    std::string code;
  };
  // Bad options are reported as internal, a bad file list as manifest_invalid. The con.txt case is
  // a Windows device name, reserved even with an extension. In the last case bin would have to be
  // a file and a directory at once.
  const std::vector<Case> cases = {
      {"chunk size zero", {{"bin/game", "x", true}}, 0, "bin/game", "internal"},
      {"chunk size above 4 MiB", {{"bin/game", "x", true}}, manifest::kMaxChunkSize + 1, "bin/game", "internal"},
      {"exec not a file", {{"bin/game", "x", true}}, 4096, "bin/other", "internal"},
      {"reserved name", {{"bin/game", "x", true}, {"data/con.txt", "y", false}}, 4096, "bin/game", "manifest_invalid"},
      {"file and directory", {{"bin", "x", true}, {"bin/game", "y", true}}, 4096, "bin/game", "manifest_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case, so a manifest found below can only come from the case being run.
    TempDir out("quarnelith-publish-bad");
    auto s = spec("1.0.0", 1, c.chunk_size);
    s.launch.exec = c.exec;
    auto published = publish_files(key_, c.files, out.path(), s);
    ASSERT_FALSE(published.has_value());
    EXPECT_EQ(published.error().code, c.code);
    // Accepts both outcomes, a manifests directory that was never created and one left empty.
    // Stored chunks are not looked at.
    EXPECT_TRUE(!fs::exists(out / "manifests") || fs::is_empty(out / "manifests"));
  }
  auto s = spec("1.0.0", 1);
  // Channel names with capitals are refused, and here the refusal comes from the manifest rules.
  s.channel = "Live";
  const std::vector<SourceFile> files = {{"bin/game", "x", true}};
  auto bad_channel = publish_files(key_, files, out_.path(), s);
  ASSERT_FALSE(bad_channel.has_value());
  EXPECT_EQ(bad_channel.error().code, "manifest_invalid");
}

// qcore publish end to end: its options reach the manifest, and what it prints is the document
// the launcher accepts for the manifest it wrote.
TEST_F(PublisherTest, CommandLinePublishesADirectoryAndPrintsItsConfiguration) {
  TempDir source("quarnelith-publish-cli");
  fs::create_directories(source / "bin");
  write_file(source / "bin/game", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((source / "bin/game").c_str(), 0755), 0);
  write_file(source / "data.bin", pattern_bytes(10000, 9));
  // The key file ends in a newline, as one written by a text tool would, and the command has to
  // cope with it.
  write_file(out_ / "secret", key_.seed_base64() + "\n");
  // The command goes through a shell, so the quotes keep 'two words' as one argument and protect
  // the paths. The value c=d contains an equals sign of its own, so the variable must be split at
  // the first one.
  const std::string command = std::string(QUARNELITH_QCORE_PATH) + " publish --secret-key-file '" +
                              (out_ / "secret").string() +
                              "' --channel beta --version 3.0.0 --seq 9 --exec bin/game --arg -x --arg 'two words' "
                              "--env A_B=c=d --chunk-size 4096 --files-base-url https://127.0.0.1:9/f '" +
                              source.path().string() + "' '" + (out_ / "tree").string() + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string printed;
  char buffer[4096];
  // Reads to end of file before pclose, so the child can finish writing and a document longer than
  // the buffer arrives whole.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) printed.append(buffer, n);
  const int status = ::pclose(pipe);
  // pclose returns a wait status, not an exit code, so WIFEXITED has to hold before WEXITSTATUS
  // means anything.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << printed;

  auto parsed = config::parse_channel_config(printed, "beta", config::UrlPolicy{{"127.0.0.1"}, true});
  ASSERT_TRUE(parsed.has_value()) << printed;
  const auto found = config::platform_build("linux-x86_64", *parsed);
  ASSERT_TRUE(found.has_value());
  // Finds the manifest from nothing but the hash in the printed configuration, the same step a
  // launcher takes.
  const auto document = read_file(manifest_file(out_ / "tree", found->build.manifest_sha256));
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(document->size(), found->build.manifest_size);
  const trust::TrustedKey trusted = key_.trusted();
  auto verified = manifest::verify_manifest(*document, found->build.manifest_sha256, std::span(&trusted, 1));
  ASSERT_TRUE(verified.has_value()) << verified.error().details;
  const auto& payload = verified->payload;
  EXPECT_EQ(payload.version, "3.0.0");
  EXPECT_EQ(payload.seq, 9u);
  EXPECT_EQ(payload.launch.args, (std::vector<std::string>{"-x", "two words"}));
  EXPECT_EQ(payload.launch.env, (std::map<std::string, std::string>{{"A_B", "c=d"}}));
  // The walk sorts by path, so bin/game is first and data.bin second; its 10000 bytes make three
  // chunks.
  ASSERT_EQ(payload.files.size(), 2u);
  EXPECT_TRUE(payload.files[0].executable);
  EXPECT_EQ(payload.files[1].chunks.size(), 3u);
}

// The failure must come back as an error value, not an exception, and its details must name the
// path that couldn't be read.
TEST_F(PublisherTest, AMissingSourceDirectoryIsAnIoError) {
  auto published = publish_directory(key_, out_ / "absent", out_.path(), spec("1.0.0", 1));
  ASSERT_FALSE(published.has_value());
  EXPECT_NE(published.error().details.find("absent"), std::string::npos);
}

}  // namespace
}  // namespace quarnelith::testing
