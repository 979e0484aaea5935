// End to end: a small sample game published into a content tree, served on loopback by the
// fault-injecting content server, installed, updated, repaired and launched through the engine's
// operations, in this process and through qcore as a separate process.
#include <algorithm>
#include <ctime>
#include <functional>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quarnelith/accounts.hpp"
#include "quarnelith/engine.hpp"
#include "quarnelith/instances.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/remote.hpp"
#include "quarnelith/runtime/cancel.hpp"
#include "quarnelith/runtime/clock.hpp"
#include "quarnelith/runtime/memory.hpp"
#include "quarnelith/testing/content_server.hpp"
#include "quarnelith/testing/eventually.hpp"
#include "quarnelith/testing/process.hpp"
#include "quarnelith/testing/publisher.hpp"
#include "quarnelith/testing/temp_dir.hpp"

namespace quarnelith {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ContentServer;
using testing::Fault;
using testing::Publication;
using testing::SourceFile;

// Tests pick damaged or held-back chunks by index times this size, so a change moves every such
// offset. At 4096 bytes the 64 KiB level file is exactly 16 chunks, and the music file of 20580
// bytes is five full chunks and a tail of 100 bytes.
constexpr std::uint64_t kChunkSize = 4096;

// Writes its environment for the test to read, then runs until told to stop (at most 30 s).
constexpr std::string_view kGameScript =
    "#!/bin/sh\n"
    "env | grep '^QUARNELITH_' | sort > \"$QUARNELITH_DATA_DIR/env-$QUARNELITH_INSTANCE_ID\"\n"
    "i=0\n"
    "while [ $i -lt 600 ] && [ ! -e \"$QUARNELITH_DATA_DIR/stop\" ]; do sleep 0.05; i=$((i+1)); done\n";

// Seeded, so the same size and seed give the same bytes on every call. The tests rely on that:
// they publish one build_a() and later compare the installed tree with a freshly built one.
// Different seeds keep the files' chunks from sharing digests.
std::string random_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xff);
  return bytes;
}

// Build A of the sample game; B and C change a few chunks each.
std::vector<SourceFile> build_a() {
  // The files cover the shapes that matter: an executable of one chunk, a file of whole chunks,
  // one with a short last chunk, a tiny text, and an empty file that has no chunk and still has to
  // be created. In all 1 + 16 + 6 + 1 = 24 chunks.
  return {
      {"bin/game", std::string(kGameScript), true},
      {"data/levels.pak", random_bytes(64 * 1024, 1), false},
      {"data/music.ogg", random_bytes(20 * 1024 + 100, 2), false},
      {"readme.txt", "Quarnelith sample game\n", false},
      {"data/empty.cfg", "", false},
  };
}

// Returns a reference into the vector, for changing the file where it is. The path must be in the
// list, as the result of the search is dereferenced without a check, and the reference holds only
// until the vector grows.
SourceFile& file_named(std::vector<SourceFile>& files, std::string_view path) {
  return *std::find_if(files.begin(), files.end(), [&](const SourceFile& file) { return file.path == path; });
}

// Against A this changes one byte in chunk 3 of the level file (offset 3 * 4096 + 7 = 12295),
// replaces the one-chunk readme and adds a file of two chunks. An update from A therefore needs
// four new chunks, a number the update test checks.
std::vector<SourceFile> build_b() {
  auto files = build_a();
  file_named(files, "data/levels.pak").bytes[3 * kChunkSize + 7] ^= 0x5a;
  file_named(files, "readme.txt").bytes = "Quarnelith sample game, second release\n";
  files.push_back({"data/patch.dat", random_bytes(2 * kChunkSize, 3), false});
  return files;
}

// Starts from B, so it keeps B's changes, alters the first byte of chunk 10 of the level file and
// drops the music file. Coming from B, one chunk is new.
std::vector<SourceFile> build_c() {
  auto files = build_b();
  file_named(files, "data/levels.pak").bytes[10 * kChunkSize] ^= 0x11;
  std::erase_if(files, [](const SourceFile& file) { return file.path == "data/music.ogg"; });
  return files;
}

// The server paths of a build's chunks. Chunks are addressed by their digest, so equal chunks in
// different files or builds share one path, and the set counts them once.
std::set<std::string> chunk_paths(const manifest::Payload& payload) {
  std::set<std::string> paths;
  for (const auto& file : payload.files) {
    for (const auto& chunk : file.chunks) paths.insert(ContentServer::chunk_path(util::hex_lower(chunk.sha256)));
  }
  return paths;
}

// The path of one chunk of one file, counted from 0. An unknown file gives an empty string, while
// a chunk index past the end throws from at(). Tests use it to attach a fault to a chosen chunk or
// to name the request they expect.
std::string chunk_path_of(const manifest::Payload& payload, std::string_view file, std::size_t chunk) {
  for (const auto& entry : payload.files) {
    if (entry.path == file) return ContentServer::chunk_path(util::hex_lower(entry.chunks.at(chunk).sha256));
  }
  return {};
}

// This process's anonymous memory in KiB, as the kernel counts it.
[[maybe_unused]] std::int64_t anonymous_kib() {
  // Takes the first word of each line as the key and skips the rest of the line unless the key
  // matches. It gives -1 when the file or the entry is not there, which the caller rules out by
  // asserting a positive first reading.
  std::ifstream rollup("/proc/self/smaps_rollup");
  std::string key;
  while (rollup >> key) {
    std::int64_t value = 0;
    if (key == "Anonymous:" && rollup >> value) return value;
    rollup.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return -1;
}

// The mask drops the file type and leaves the permission bits with set-user-ID, set-group-ID and
// sticky, so results compare directly with values such as 0755. A failed stat is reported as a
// test failure and yields 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Damages a file without changing its size: an XOR with 1 always alters the byte, so the chunk's
// digest no longer matches while a size check still passes. The offset must lie inside the file.
// The assertion ends this helper only, not the test that called it.
void flip_byte(const fs::path& path, std::uint64_t offset) {
  auto bytes = testing::read_file(path);
  ASSERT_TRUE(bytes) << path;
  (*bytes)[offset] ^= 0x01;
  testing::write_file(path, *bytes);
}

// Sleeps a hundredth of what is asked: back-off pauses stay short while their order and the
// staging ticker's rhythm are kept.
class FastClock final : public runtime::Clock {
 public:
  // Time itself runs at the normal rate; only the sleeps are shortened.
  runtime::TimePoint now() const override { return runtime::real_clock().now(); }
  Status sleep_for(runtime::Duration duration, const runtime::CancelToken& token) override {
    return runtime::real_clock().sleep_for(duration / 100, token);
  }
};

// A process that is gone, or a zombie nobody has reaped yet (qcore, its parent, has exited).
bool has_ended(pid_t pid) {
  // The kernel writes this file as the pid, the name in parentheses, then the state letter, as in
  // "42 (game) Z 1". The name may itself hold spaces or parentheses, so the search is for the last
  // ")", and the state is two characters after it.
  const auto stat = testing::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!stat) return true;
  const auto close = stat->rfind(')');
  return close == std::string::npos || stat->substr(close + 2, 1) == "Z";
}

using testing::eventually;

// qcore started in the background, its output in files.
class Background {
 public:
  // A failed start leaves pid_ not positive, which started() reports. The output goes to fixed
  // names in out_dir, so two of these at once need different directories.
  Background(const std::vector<std::string>& args, const fs::path& out_dir)
      : out_(out_dir / "out"), err_(out_dir / "err"), pid_(testing::start_process(args, {}, out_, err_)) {}
  // Kills and reaps a child that was not waited for, so that a failed assertion in a test leaves
  // no process behind working on the test's directory.
  ~Background() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  bool started() const { return pid_ > 0; }
  // For the time between a successful start and wait(), while pid_ still names the child; wait()
  // sets it to -1.
  void signal(int number) const { ::kill(pid_, number); }
  // The exit status, or -1 when it did not exit normally (a signal) or did not end within 60 s.
  int wait() {
    // A repeated call returns the status kept by the first one, and a process that never started
    // gives -1.
    if (pid_ <= 0) return status_;
    int status = 0;
    // Polls with WNOHANG instead of blocking, so a child that hangs costs the test 60 seconds and
    // not the whole run. On a timeout the child is killed and then reaped with a blocking call.
    const bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 60s);
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    // Once reaped, the pid may be given to another process, so it is forgotten here, and neither
    // the destructor nor a later wait() touches it again.
    pid_ = -1;
    // An exit with status 1 gives 1, while a death by SIGKILL or a timeout gives -1. Tests that
    // kill qcore expect the -1.
    status_ = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
  }
  // Reads the file anew on each call, so it can be polled while the child is still writing. A file
  // that cannot be read counts as empty.
  std::string out() const { return testing::read_file(out_).value_or(""); }
  std::string err() const { return testing::read_file(err_).value_or(""); }

 private:
  // Both paths must be declared before pid_: members are initialised in the order of declaration,
  // and the initialiser of pid_ starts the process with these paths.
  fs::path out_;
  fs::path err_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// A client that cannot be built ends the set-up with the builder's own message, once.
TEST(MakeEngine, AClientThatCannotBeBuiltIsInternalWithTheBuildersMessage) {
  // Needs no server and no fixture, because the set-up fails on the CA file before an engine
  // exists to talk to anything.
  testing::TempDir root{"quarnelith-setup"};
  engine::EngineOptions options;
  options.root = root.path();
  options.skip_keychain = true;
  options.client_options.extra_ca_file = root / "missing-ca.pem";
  auto made = engine::load_engine(options);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code, "internal");
  EXPECT_EQ(made.error().kind, ErrorKind::Internal);
  EXPECT_EQ(made.error().message, "Something went wrong inside the launcher.");
  // Compared as a whole, so a prefix or a builder message wrapped in twice would fail the test.
  EXPECT_EQ(made.error().details, "http client: " + (root / "missing-ca.pem").string() + ": no such CA file");
}

// Gives each test its own directory, server, signing key and, on first use, engine. A test
// publishes a build, which also makes the channel offer it, then runs an operation through the
// engine here or through a qcore process on the same root. It judges the result by the files on
// disk, the saved state and the server's request counts.
class EndToEnd : public ::testing::Test {
 protected:
  void TearDown() override {
    // A game still running is told to stop, so none outlives its test.
    if (engine_) testing::write_file(root_ / "data" / "stop", "");
    if (engine_) eventually([&] { return instances::list_instances(*engine_->instances).empty(); }, 10s);
  }

  // Signs with the test's key and offers the result at once. The returned publication carries the
  // manifest and its digest, from which tests work out the request paths they expect, and it can
  // be passed to offer() again later to step the channel back to an older release.
  Publication publish(std::string_view channel, std::string_view version, std::uint64_t seq,
                      const std::vector<SourceFile>& files, std::uint64_t chunk_size = kChunkSize) {
    auto published = testing::publish_game(key_, files, content_, channel, version, seq, chunk_size);
    offer(published);
    return published;
  }

  // Makes the channel's configuration on the server offer this publication.
  // A few connections are plenty for a small build, and spare the handshakes.
  void offer(const Publication& publication, unsigned concurrency = 4) {
    // The whole configuration is written anew, so the last call for a channel decides what it
    // offers. Builds published earlier stay in the content tree.
    auto document = testing::config_document(publication, server_.base_url());
    document["download"] = {{"concurrency", concurrency}};
    testing::write_config(content_, publication.payload.channel, document);
  }

  // The engine trusts the test's own signing key and the test server's certificate authority, and
  // talks to loopback. qcore() below passes the same root, address, key, host and CA as arguments.
  // Keep the two in step, or the two processes no longer work on the same installation.
  engine::EngineOptions options(std::shared_ptr<runtime::Clock> clock = nullptr) const {
    engine::EngineOptions options;
    options.root = root_;
    options.content_base_url = server_.base_url();
    options.allowed_hosts = std::vector<std::string>{"127.0.0.1"};
    options.permissive = true;
    options.keys = std::vector<trust::KeyEntry>{key_.entry()};
    options.client_options.extra_ca_file = server_.ca_file();
    options.skip_keychain = true;
    options.runtime_options.clock = std::move(clock);
    return options;
  }

  // The launcher of this test: one engine for its whole life, as set-up builds it.
  Engine& launcher(std::shared_ptr<runtime::Clock> clock = nullptr) {
    // The clock counts only in the call that builds the engine and is ignored afterwards, so a
    // test that wants its own clock must pass it before anything else calls launcher(), config()
    // or install(). Resetting engine_ and calling this again acts as a restart of the launcher on
    // the same root.
    if (!engine_) {
      auto made = engine::load_engine(options(std::move(clock)));
      // Thrown, because gtest's fatal assertions need a function that returns void; gtest reports
      // the exception as a failure of the test.
      if (!made) throw std::runtime_error(made.error().text());
      engine_ = std::move(*made);
    }
    return *engine_;
  }

  // Fetches from the server on every call, so it sees the most recent offer(). Like launcher(), it
  // throws on failure, since it has no way to hand an error back.
  std::shared_ptr<const config::ChannelConfig> config(std::string_view channel = "live") {
    auto fetched = remote::fetch_config(engine::config_endpoint(launcher()), channel);
    if (!fetched) throw std::runtime_error(fetched.error().text());
    return fetched->config;
  }

  // Fetches the configuration first, then installs with a token nobody cancels. Tests that need a
  // cancelled token, a mismatched configuration or none at all call the engine directly.
  Result<std::string> install(std::string_view channel = "live") {
    auto current = config(channel);
    return engine::install_or_update(launcher(), channel, current, progress_, runtime::CancelToken());
  }

  Result<engine::RepairReport> repair(std::string_view channel = "live") {
    auto current = config(channel);
    return engine::repair(launcher(), channel, current, progress_, runtime::CancelToken());
  }

  // The command line for one qcore command on this test's root and server. The key is passed as
  // its id and public key joined by a colon. One test finds "--ca" in this list and replaces the
  // value behind it, so each option and its value must stay neighbours.
  std::vector<std::string> qcore(std::string_view command, std::string_view channel = "live") const {
    return {QUARNELITH_QCORE_PATH,
            std::string(command),
            "--root",
            root_.string(),
            "--base-url",
            server_.base_url(),
            "--channel",
            std::string(channel),
            "--key",
            key_.entry().key_id + ":" + key_.entry().public_key,
            "--allowed",
            "127.0.0.1",
            "--permissive",
            "--ca",
            server_.ca_file().string()};
  }

  // Requests of the server since `before`, by path, for manifests and chunks only.
  std::map<std::string, std::size_t> content_requests_since(const std::map<std::string, std::size_t>& before) const {
    // Paths with no new request are left out, so the result can be compared with an exact map of
    // expected requests. A path with a count of 1 before and 3 now appears with 2. Configuration
    // fetches are filtered out, as the helpers make them on every call.
    std::map<std::string, std::size_t> since;
    for (const auto& [path, count] : server_.request_counts()) {
      if (!path.starts_with("/chunks/") && !path.starts_with("/manifests/")) continue;
      const auto old = before.find(path);
      const std::size_t added = count - (old == before.end() ? 0 : old->second);
      if (added > 0) since[path] = added;
    }
    return since;
  }

  // Reads the file on disk, not the engine's copy in memory, so it also shows what a qcore process
  // wrote. A missing or unreadable file and an unknown channel all give an empty state.
  state::ChannelState channel_state(std::string_view channel = "live") const {
    auto text = testing::read_file(root_ / "state.json");
    if (!text) return {};
    auto parsed = state::parse_state(*text);
    if (!parsed) return {};
    auto found = parsed->channels.find(std::string(channel));
    return found == parsed->channels.end() ? state::ChannelState{} : found->second;
  }

  // Checks the bytes and permissions of the listed files. Other files in the build, such as the
  // records under .quarnelith, are not looked at.
  void expect_tree(const std::string& dir, const std::vector<SourceFile>& files) const {
    for (const auto& file : files) {
      const fs::path path = root_ / "builds" / dir / file.path;
      EXPECT_EQ(testing::read_file(path), file.bytes) << path;
      EXPECT_EQ(mode_of(path), file.executable ? 0755u : 0644u) << path;
    }
  }

  fs::path build_path(std::string_view dir) const { return root_ / "builds" / dir; }

  // True when every chunk of the staged build but those at `skipped` paths holds its bytes.
  bool staged_except(const manifest::Payload& payload, const std::vector<SourceFile>& files,
                     const std::set<std::string>& skipped) const {
    // The files given must be those the payload was made from, since each entry's source is looked
    // up by path and used directly. The staging directory is that of version 1.0.0 with seq 1.
    for (const auto& entry : payload.files) {
      const auto source =
          std::find_if(files.begin(), files.end(), [&](const SourceFile& f) { return f.path == entry.path; });
      const auto staged = testing::read_file(root_ / "staging" / "1.0.0_1" / entry.path);
      for (const auto& chunk : entry.chunks) {
        // Skipped by digest path and not by position, so every chunk with the same content is
        // passed over as well.
        if (skipped.contains(ContentServer::chunk_path(util::hex_lower(chunk.sha256)))) continue;
        // The size is tested first: compare() throws when its start lies past the end of the
        // string, and a staged file may still be short or absent while this is being polled.
        if (!staged || staged->size() < chunk.offset + chunk.size ||
            staged->compare(chunk.offset, chunk.size, source->bytes, chunk.offset, chunk.size) != 0) {
          return false;
        }
      }
    }
    return true;
  }

  // qcore installing build A, held up by one chunk that answers only when the server stops;
  // null when it did not get that far.
  std::unique_ptr<Background> start_held_install() {
    // The fault is set before qcore starts, so the first request for that chunk is already held.
    // Once the server has counted the request, the install is in the middle of its download and
    // stays there, which gives the caller a steady point for a signal or a second process.
    const auto a = publish("live", "1.0.0", 1, build_a());
    const std::string held = chunk_path_of(a.payload, "data/music.ogg", 0);
    server_.inject(held, Fault::slow(60s));
    auto run = std::make_unique<Background>(qcore("install"), tmp_.path());
    if (!run->started() || !eventually([&] { return server_.request_count(held) > 0; })) return nullptr;
    return run;
  }

  // Asks running games to end, waits until the registry lists none, then removes the stop file.
  // Left in place, that file would make the next game started in the test end at once.
  void stop_games() {
    testing::write_file(root_ / "data" / "stop", "");
    ASSERT_TRUE(eventually([&] { return instances::list_instances(*launcher().instances).empty(); }));
    fs::remove(root_ / "data" / "stop");
  }

  // The order of the members matters. The directory comes first, since the paths and the server
  // are built from it, and is removed last. The engine comes last, so it is destroyed before the
  // server and the directory it works with.
  testing::TempDir tmp_{"quarnelith-e2e"};
  fs::path content_ = tmp_ / "content";
  fs::path root_ = tmp_ / "root";
  ContentServer server_{content_};
  testing::SigningKey key_ = testing::generate_signing_key();
  std::shared_ptr<InstallProgress> progress_ = std::make_shared<InstallProgress>();
  std::shared_ptr<Engine> engine_;
};

TEST_F(EndToEnd, InstallsUpdatesOnlyChangedChunksAndDropsTheOldestBuild) {
  const auto a = publish("live", "1.0.0", 1, build_a());
  auto installed = install();
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(*installed, "1.0.0");
  expect_tree("1.0.0_1", build_a());
  // The result has two layers: reading may fail, and it may succeed without finding a record. Both
  // must hold before the record's fields are read.
  auto marker = fsutil::read_build_record(build_path("1.0.0_1") / ".quarnelith" / "build.json");
  ASSERT_TRUE(marker && *marker);
  EXPECT_EQ((*marker)->manifest_sha256, a.manifest_sha256);
  EXPECT_EQ((*marker)->channel, "live");
  auto live = channel_state();
  ASSERT_TRUE(live.installed);
  // The directory name joins version and seq with an underscore, so a later release with another
  // seq gets a directory of its own.
  EXPECT_EQ(live.installed->dir, "1.0.0_1");
  EXPECT_EQ(live.installed->manifest_sha256, a.manifest_sha256);
  EXPECT_FALSE(live.previous);
  EXPECT_EQ(live.max_seq, 1u);
  EXPECT_FALSE(fs::exists(root_ / "staging" / "1.0.0_1"));

  // The same release again: nothing is fetched and nothing changes.
  auto before = server_.request_counts();
  // Equal state and an empty request map together show that the release was recognised as
  // installed from local records, without even fetching its manifest.
  ASSERT_TRUE(install());
  EXPECT_TRUE(content_requests_since(before).empty());
  EXPECT_EQ(channel_state(), live);

  // Its directory gone, the release is installed again.
  fs::remove_all(build_path("1.0.0_1"));
  ASSERT_TRUE(install());
  expect_tree("1.0.0_1", build_a());

  const auto b = publish("live", "1.1.0", 2, build_b());
  before = server_.request_counts();
  installed = install();
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(*installed, "1.1.0");
  expect_tree("1.1.0_2", build_b());
  // Builds the exact set of requests the update may make: the new manifest once, and each chunk of
  // B that A does not have once. Every other chunk has to come from the build already on disk.
  std::map<std::string, std::size_t> expected{{ContentServer::manifest_path(util::hex_lower(b.manifest_sha256)), 1}};
  for (const auto& path : chunk_paths(b.payload)) {
    if (!chunk_paths(a.payload).contains(path)) expected[path] = 1;
  }
  EXPECT_EQ(expected.size(), 1u + 1 + 1 + 2);  // the manifest, a levels chunk, the readme, the new file
  EXPECT_EQ(content_requests_since(before), expected);
  live = channel_state();
  EXPECT_EQ(live.installed->dir, "1.1.0_2");
  // The build that was replaced is kept as the previous one, both in the state and on disk.
  ASSERT_TRUE(live.previous);
  EXPECT_EQ(live.previous->dir, "1.0.0_1");
  EXPECT_TRUE(fs::is_directory(build_path("1.0.0_1")));

  // The third release shifts the chain: 1.2.0_3 is installed, 1.1.0_2 becomes the previous build,
  // and 1.0.0_1, which neither field names any more, is removed.
  publish("live", "1.2.0", 3, build_c());
  ASSERT_TRUE(install());
  expect_tree("1.2.0_3", build_c());
  live = channel_state();
  EXPECT_EQ(live.installed->dir, "1.2.0_3");
  EXPECT_EQ(live.previous->dir, "1.1.0_2");
  EXPECT_EQ(live.max_seq, 3u);
  EXPECT_FALSE(fs::exists(build_path("1.0.0_1")));
  EXPECT_TRUE(fs::is_directory(build_path("1.1.0_2")));
}

// A launcher stays up after an install: what the chunks' buffers and decoders held goes back to
// the system when it ends, with the allocator set up as the program's start-up sets it.
TEST_F(EndToEnd, AnInstallGivesBackTheMemoryItsChunksHeld) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator holds freed memory back by design";
#else
  // Done before config() builds the engine, so the engine works under this setting from the start.
  runtime::limit_allocator_arenas();
  std::vector<SourceFile> files{{"bin/game", std::string(kGameScript), true}};
  for (std::uint64_t i = 0; i < 4; ++i)
    files.push_back({fmt::format("data/{}.pak", i), random_bytes(16 << 20, 10 + i), false});
  // With chunks of 1 MiB and 64 connections, nearly all of the 65 chunks can be in flight
  // together. That is the load under which buffers and decoders take the most memory.
  offer(publish("live", "1.0.0", 1, files, 1 << 20), 64);
  // Fetched before the first reading, so the engine and its first connection are already paid for.
  // The test's own copy of the files is in memory at both readings and cancels out.
  const auto current = config();
  const std::int64_t before = anonymous_kib();
  ASSERT_GT(before, 0);
  auto installed = engine::install_or_update(launcher(), "live", current, progress_, runtime::CancelToken());
  ASSERT_TRUE(installed) << installed.error().text();
  // The limit of 32 MiB is half of the installed data. An install that held on to its chunk
  // buffers would exceed it, while ordinary leftovers of the allocator have room.
  const std::int64_t kept = anonymous_kib() - before;
  EXPECT_LT(kept, 32 * 1024) << "KiB kept after installing 64 MiB";
#endif
}

TEST_F(EndToEnd, RefusesAnOlderReleaseAndAnotherManifestForTheInstalledSeq) {
  const auto a = publish("live", "1.0.0", 1, build_a());
  publish("live", "1.1.0", 2, build_b());
  ASSERT_TRUE(install());
  const auto installed = channel_state();

  // The older publication is still correctly signed, so what refuses it is its seq of 1, below the
  // 2 already seen.
  offer(a);
  auto older = install();
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().code, "rollback_rejected");
  EXPECT_EQ(older.error().kind, ErrorKind::Rollback);
  EXPECT_EQ(older.error().details, "offered seq 1, installed seq 2");

  // The same version and seq with one more file gives a manifest with another digest. That is
  // neither an update nor the installed release, and it must be refused as a conflict, with the
  // saved state left as it was.
  auto other = build_b();
  other.push_back({"extra.txt", "not the published build", false});
  publish("live", "1.1.0", 2, other);
  auto conflict = install();
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().code, "release_conflict");
  EXPECT_EQ(conflict.error().kind, ErrorKind::Integrity);
  EXPECT_EQ(conflict.error().details, "seq 2 is already installed with a different manifest");
  EXPECT_EQ(channel_state(), installed);

  // The highest seq seen still counts once nothing is installed any more.
  ASSERT_TRUE(state::update_state(launcher().state, [](state::StateFile& file) {
    file.channels["live"].installed.reset();
    file.channels["live"].previous.reset();
  }));
  offer(a);
  auto bare = install();
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().code, "rollback_rejected");
  EXPECT_EQ(bare.error().details, "offered seq 1, installed seq 2");
}

TEST_F(EndToEnd, RefusesABadChannelNameAndAnotherChannelsConfiguration) {
  publish("live", "1.0.0", 1, build_a());
  auto current = config();
  struct Case {
    std::string channel;
    std::string code;
    std::string details;
  };
  // The first three names break the naming rule by an upper-case letter, a leading dash and a
  // length of 33. "beta" is a valid name, but the configuration passed along belongs to live.
  const std::vector<Case> cases = {
      {"Live", "invalid_channel", ""},
      {"-live", "invalid_channel", ""},
      {std::string(33, 'a'), "invalid_channel", ""},
      {"beta", "internal", "config for live used to install beta"},
  };
  for (const Case& test : cases) {
    auto refused = engine::install_or_update(launcher(), test.channel, current, progress_, runtime::CancelToken());
    ASSERT_FALSE(refused) << test.channel;
    EXPECT_EQ(refused.error().code, test.code) << test.channel;
    EXPECT_EQ(refused.error().details, test.details) << test.channel;
  }
  // The refusals come before any staging directory is made.
  EXPECT_FALSE(fs::exists(root_ / "staging" / "1.0.0_1"));
}

TEST_F(EndToEnd, ShortOfSpaceGivesUpPreviousBuildsOnceAndTriesAgain) {
  publish("live", "1.0.0", 1, build_a());
  ASSERT_TRUE(install());
  publish("live", "1.1.0", 2, build_b());
  ASSERT_TRUE(install());
  ASSERT_EQ(channel_state().previous->dir, "1.0.0_1");
  publish("live", "1.2.0", 3, build_c());
  // Counts how often the engine asks for free space, which stands here for the number of install
  // attempts. The answer of 1024 bytes is too little for the update in every attempt.
  std::atomic<int> queries{0};
  launcher().free_space = [&](const fs::path&) -> std::optional<std::uint64_t> {
    ++queries;
    return 1024;
  };

  log::Capture logs;
  auto short_of_space = install();
  ASSERT_FALSE(short_of_space);
  EXPECT_EQ(short_of_space.error().code, "insufficient_space");
  // Two queries: the first attempt fails, the previous build is removed, and the second attempt
  // fails as well. The installed build is never given up, so the player still has a game to start.
  EXPECT_EQ(queries.load(), 2);
  EXPECT_TRUE(logs.contains("freed space by removing previous builds; retrying"));
  EXPECT_FALSE(channel_state().previous);
  EXPECT_EQ(channel_state().installed->dir, "1.1.0_2");
  EXPECT_FALSE(fs::exists(build_path("1.0.0_1")));

  // Nothing left to give up: one attempt, and the error stands.
  auto again = install();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "insufficient_space");
  // One more query, not two: with no previous build left there is nothing to free and so no second
  // attempt.
  EXPECT_EQ(queries.load(), 3);
  EXPECT_TRUE(fs::is_directory(build_path("1.1.0_2")));

  // Without the hook the same update goes through, so the failed attempts left nothing behind that
  // blocks it.
  launcher().free_space = nullptr;
  auto installed = install();
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(*installed, "1.2.0");
}

TEST_F(EndToEnd, ShortOfSpaceKeepsAPreviousBuildThatARunningGameUses) {
  publish("live", "1.0.0", 1, build_a());
  ASSERT_TRUE(install());
  publish("live", "1.1.0", 2, build_b());
  ASSERT_TRUE(install());
  publish("live", "1.2.0", 3, build_c());
  // The next start of the launcher finds a game (this very process) running from the previous build.
  engine_.reset();
  // The record uses this process's pid and its real start time. A live pid alone would not prove
  // that it is the same process, as pids are reused.
  InstanceRecord game{"7d0c8c54-1c55-4b8e-9b55-6c2f0d9b1f00",
                      static_cast<std::uint32_t>(::getpid()),
                      "live",
                      "1.0.0",
                      "1.0.0_1",
                      std::nullopt,
                      std::nullopt,
                      instances::process_start_ms(static_cast<std::uint32_t>(::getpid())).value_or(util::now_ms())};
  auto listed = instances::serialize_instances({game});
  ASSERT_TRUE(listed);
  testing::write_file(root_ / "instances.json", *listed);
  std::atomic<int> queries{0};
  launcher().free_space = [&](const fs::path&) -> std::optional<std::uint64_t> {
    ++queries;
    return 1024;
  };
  // Checks that the record was accepted as a running game; otherwise the rest would test the
  // ordinary case in which the previous build may be removed.
  ASSERT_EQ(instances::list_instances(*launcher().instances).size(), 1u);

  const auto before = channel_state();
  auto short_of_space = install();
  ASSERT_FALSE(short_of_space);
  EXPECT_EQ(short_of_space.error().code, "insufficient_space");
  // One query: the only build that could be given up is in use, so no space is freed and no second
  // attempt follows.
  EXPECT_EQ(queries.load(), 1);
  EXPECT_EQ(channel_state(), before);
  EXPECT_TRUE(fs::is_directory(build_path("1.0.0_1")));
  // The recorded "game" is this test, which does not end here: forgotten, so the tear-down need
  // not wait for it.
  engine_->instances = std::make_shared<InstanceRegistry>(engine_->layout);
}

TEST_F(EndToEnd, AKilledInstallResumesWithoutFetchingWhatItHad) {
  const auto a = publish("live", "1.0.0", 1, build_a());
  // The second half of the level file's chunks answer only after the process is gone.
  std::set<std::string> slow;
  // Chunks 8 to 15 of 16. They stand for the part of the download that never arrives, and the
  // other 16 chunks of the build for the part that does.
  for (std::size_t chunk = 8; chunk < 16; ++chunk) slow.insert(chunk_path_of(a.payload, "data/levels.pak", chunk));
  for (const auto& path : slow) server_.inject(path, Fault::slow(30s));
  const auto all = chunk_paths(a.payload);
  // With the usual four connections, four held chunks could take them all, and the remaining
  // chunks would never be asked for. One connection for each of the 24 chunks lets every other
  // chunk finish beside the eight that hang.
  offer(a, static_cast<unsigned>(all.size()));  // every chunk asked for at once

  Background first(qcore("install"), tmp_.path());
  ASSERT_TRUE(first.started());
  // Every chunk asked for, and every one that is not held back in place.
  ASSERT_TRUE(eventually([&] {
    // A request alone does not show that its chunk was written, so the staged bytes are compared
    // too. Killing qcore before that would make the list of chunks fetched again depend on timing.
    for (const auto& path : all) {
      if (server_.request_count(path) == 0) return false;
    }
    return staged_except(a.payload, build_a(), slow);
  }));
  // SIGKILL cannot be caught, so qcore gets no chance to tidy up or save anything. What the second
  // run finds is what was already on disk.
  first.signal(SIGKILL);
  EXPECT_EQ(first.wait(), -1);
  EXPECT_TRUE(fs::exists(root_ / "staging" / "1.0.0_1" / ".quarnelith" / "manifest.json"));
  EXPECT_FALSE(fs::exists(build_path("1.0.0_1")));
  EXPECT_FALSE(channel_state().installed);

  server_.clear_faults();
  // Taken after the first process is gone, so its requests do not count towards the second run.
  const auto before = server_.request_counts();
  auto second = testing::run_process(qcore("install"));
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(nlohmann::json::parse(second.out), nlohmann::json({{"version", "1.0.0"}}));
  std::map<std::string, std::size_t> fetched_again = content_requests_since(before);
  // The stored manifest is reused, and only the chunks that never arrived are fetched.
  std::map<std::string, std::size_t> expected;
  // The map holds the eight slow chunks and no manifest path. A fetched manifest or a re-fetched
  // chunk would therefore fail the comparison.
  for (const auto& path : slow) expected[path] = 1;
  EXPECT_EQ(fetched_again, expected);
  expect_tree("1.0.0_1", build_a());
}

TEST_F(EndToEnd, RepairFetchesOnlyTheChunksOfAMissingAndADamagedFile) {
  const auto a = publish("live", "1.0.0", 1, build_a());
  ASSERT_TRUE(install());
  const auto installed = channel_state();
  // One file is missing and one has a flipped byte in chunk 5 (offset 5 * 4096 + 17 = 20497), so
  // the report can be seen to tell the two kinds of damage apart.
  fs::remove(build_path("1.0.0_1") / "readme.txt");
  flip_byte(build_path("1.0.0_1") / "data" / "levels.pak", 5 * kChunkSize + 17);

  log::Capture logs;
  auto before = server_.request_counts();
  auto repaired = repair();
  ASSERT_TRUE(repaired) << repaired.error().text();
  EXPECT_EQ(repaired->missing, std::vector<std::string>{"readme.txt"});
  EXPECT_EQ(repaired->damaged, std::vector<std::string>{"data/levels.pak"});
  EXPECT_TRUE(logs.contains("repairing 1.0.0_1: 1 missing, 1 damaged"));
  // One request for the readme and one for the bad level chunk. The other 15 chunks of that file
  // must come from the damaged copy itself.
  const std::map<std::string, std::size_t> expected{{chunk_path_of(a.payload, "readme.txt", 0), 1},
                                                    {chunk_path_of(a.payload, "data/levels.pak", 5), 1}};
  EXPECT_EQ(content_requests_since(before), expected);
  expect_tree("1.0.0_1", build_a());
  const auto after = channel_state();
  EXPECT_EQ(after.installed->dir, "1.0.0_1");
  EXPECT_EQ(after.previous, installed.previous);
  // Greater or equal, because the repair may finish within the same millisecond as the install.
  EXPECT_GE(after.installed->installed_at, installed.installed->installed_at);

  // Now intact: nothing to do, nothing fetched, the record kept as it was.
  before = server_.request_counts();
  // The whole record is compared, including its time, so an intact build must not be recorded
  // anew.
  auto again = repair();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->missing.empty());
  EXPECT_TRUE(again->damaged.empty());
  EXPECT_EQ(again->record, *after.installed);
  EXPECT_TRUE(content_requests_since(before).empty());
}

TEST_F(EndToEnd, RepairWithoutAConfigurationOrWithoutTheStoredManifest) {
  const auto a = publish("live", "1.0.0", 1, build_a());
  ASSERT_TRUE(install());
  const fs::path stored = build_path("1.0.0_1") / ".quarnelith" / "manifest.json";
  const auto installed = channel_state();

  fs::remove(build_path("1.0.0_1") / "readme.txt");
  // Cancelled before the call, so the repair has to notice it early: the state is unchanged and no
  // staging directory appears.
  runtime::CancelToken cancelled;
  cancelled.cancel();
  auto stopped = engine::repair(launcher(), "live", config(), progress_, cancelled);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, "cancelled");
  EXPECT_EQ(channel_state(), installed);
  EXPECT_FALSE(fs::exists(root_ / "staging" / "1.0.0_1"));
  // Put back by hand with the exact published text, so the next repair finds every file intact and
  // the manifest as the one thing missing.
  testing::write_file(build_path("1.0.0_1") / "readme.txt", "Quarnelith sample game\n");

  // Lost manifest, files intact: the manifest comes by its recorded digest and the build is
  // rebuilt from the local files alone.
  fs::remove(stored);
  auto before = server_.request_counts();
  auto rebuilt = repair();
  ASSERT_TRUE(rebuilt) << rebuilt.error().text();
  EXPECT_TRUE(rebuilt->missing.empty());
  EXPECT_TRUE(rebuilt->damaged.empty());
  const std::map<std::string, std::size_t> manifest_only{
      {ContentServer::manifest_path(util::hex_lower(a.manifest_sha256)), 1}};
  EXPECT_EQ(content_requests_since(before), manifest_only);
  // The stored copy must be the published document byte for byte, since its digest is taken over
  // those bytes. The directory comes from the report, as a rebuild may choose another name.
  EXPECT_EQ(testing::read_file(build_path(rebuilt->record.dir) / ".quarnelith" / "manifest.json"), a.document);

  fs::remove(build_path("1.0.0_1") / "readme.txt");
  // A null configuration stands for having no connection. The missing file is found without one,
  // but it cannot be fetched.
  auto offline = engine::repair(launcher(), "live", nullptr, progress_, runtime::CancelToken());
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().code, "offline");
  EXPECT_EQ(offline.error().details, "repair needs a connection to download damaged files");
  EXPECT_EQ(progress_->verify_total.load(), progress_->bytes_total.load());

  fs::remove(stored);
  // A fresh counter, so that a value of 0 below shows that this call hashed nothing and is not
  // mixed up with the repairs before it.
  progress_ = std::make_shared<InstallProgress>();
  // With neither the stored manifest nor a connection there is nothing to check the files against,
  // so the repair ends before it reads any of them.
  auto unreadable = engine::repair(launcher(), "live", nullptr, progress_, runtime::CancelToken());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().code, "io");
  EXPECT_EQ(progress_->verify_done.load(), 0u);

  auto none = engine::repair(launcher(), "beta", nullptr, progress_, runtime::CancelToken());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "not_installed");
}

TEST_F(EndToEnd, RepairWhileTheGameRunsBuildsANewDirectoryAndKeepsTheOldOne) {
  publish("live", "1.0.0", 1, build_a());
  ASSERT_TRUE(install());
  // The game runs from 1.0.0_1 until it is told to stop, so the repair below may not replace or
  // remove that directory.
  auto game = engine::launch_blocking(launcher(), "live", config());
  ASSERT_TRUE(game) << game.error().text();
  EXPECT_EQ(game->build_dir, "1.0.0_1");
  flip_byte(build_path("1.0.0_1") / "data" / "music.ogg", 100);

  auto repaired = repair();
  ASSERT_TRUE(repaired) << repaired.error().text();
  EXPECT_EQ(repaired->damaged, std::vector<std::string>{"data/music.ogg"});
  // The suffix "-2" marks a second directory for the same version and seq. The state moves to it,
  // while the old one stays for the running game.
  EXPECT_EQ(repaired->record.dir, "1.0.0_1-2");
  EXPECT_EQ(channel_state().installed->dir, "1.0.0_1-2");
  expect_tree("1.0.0_1-2", build_a());
  EXPECT_TRUE(fs::is_directory(build_path("1.0.0_1")));

  // Stopped first, so that nothing uses the old directory when the cleanup runs. It is then
  // neither recorded nor in use and can go.
  stop_games();
  engine::cleanup_blocking(launcher());
  EXPECT_FALSE(fs::exists(build_path("1.0.0_1")));
  EXPECT_TRUE(fs::is_directory(build_path("1.0.0_1-2")));
}

// Two channels with one version and seq: the second channel's build takes the name "X-2".
// Repairing it must not move "X" aside, which the first channel still uses.
TEST_F(EndToEnd, RepairOfARenamedBuildLeavesTheOtherChannelsBuildAlone) {
  publish("live", "1.0.0", 1, build_a());
  publish("beta", "1.0.0", 1, build_a());
  ASSERT_TRUE(install("live"));
  ASSERT_TRUE(install("beta"));
  ASSERT_EQ(channel_state("beta").installed->dir, "1.0.0_1-2");
  const auto live = channel_state("live");
  // Damages beta's copy. Offset 1 lies in the first chunk of its level file; live's directory is a
  // separate one and stays intact.
  flip_byte(build_path("1.0.0_1-2") / "data" / "levels.pak", 1);

  auto repaired = repair("beta");
  ASSERT_TRUE(repaired) << repaired.error().text();
  EXPECT_EQ(repaired->damaged, std::vector<std::string>{"data/levels.pak"});
  // The exact name of the repaired directory is left open. What counts is that it is not the one
  // live uses, that the state names it, and that the damaged one is gone at the end.
  EXPECT_NE(repaired->record.dir, "1.0.0_1");
  EXPECT_EQ(channel_state("beta").installed->dir, repaired->record.dir);
  EXPECT_EQ(channel_state("live"), live);
  expect_tree("1.0.0_1", build_a());
  expect_tree(repaired->record.dir, build_a());
  // Loads live's manifest through the same digest and key check the engine uses, so this also
  // covers the records inside live's build, which expect_tree() does not compare.
  auto live_manifest = manifest::load_installed_manifest(root_ / "builds", "1.0.0_1", live.installed->manifest_sha256,
                                                         launcher().trusted_keys);
  EXPECT_TRUE(live_manifest) << live_manifest.error().text();
  EXPECT_FALSE(fs::exists(build_path("1.0.0_1-2")));
}

TEST_F(EndToEnd, LaunchChecksComeInOrderAndAGoodBuildStarts) {
  publish("live", "1.0.0", 1, build_a());
  // Nothing is installed yet, so this refusal comes whatever the configuration says.
  auto nothing = engine::launch_blocking(launcher(), "live", config());
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().code, "not_installed");
  ASSERT_TRUE(install());

  // Copies the fetched configuration and changes the copy, since the engine takes it as shared and
  // constant.
  auto with = [&](auto change) {
    auto copy = std::make_shared<config::ChannelConfig>(*config());
    change(*copy);
    return std::shared_ptr<const config::ChannelConfig>(copy);
  };
  struct Case {
    std::string name;
    std::shared_ptr<const config::ChannelConfig> config;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"maintenance with a notice", with([](config::ChannelConfig& c) {
         c.maintenance = {true, "Back at noon."};
       }),
       "maintenance", "Back at noon."},
      {"maintenance without a notice", with([](config::ChannelConfig& c) {
         c.maintenance = {true, std::nullopt};
       }),
       "maintenance", "The game is down for maintenance."},
      {"sign-in required", with([](config::ChannelConfig& c) { c.login_url = "https://127.0.0.1/login"; }),
       "sign_in_required", "Sign in to play."},
  };
  // The build is installed and intact here, so each refusal comes from the configuration alone.
  for (const Case& test : cases) {
    auto refused = engine::launch_blocking(launcher(), "live", test.config);
    ASSERT_FALSE(refused) << test.name;
    EXPECT_EQ(refused.error().code, test.code) << test.name;
    EXPECT_EQ(refused.error().message, test.message) << test.name;
  }

  // Same size, other content: only the repair's hashing notices.
  flip_byte(build_path("1.0.0_1") / "data" / "music.ogg", 3);
  auto game = engine::launch_blocking(launcher(), "live", nullptr);
  ASSERT_TRUE(game) << game.error().text();
  EXPECT_EQ(game->channel, "live");
  EXPECT_EQ(game->version, "1.0.0");
  EXPECT_EQ(game->build_dir, "1.0.0_1");
  EXPECT_FALSE(game->account_id);
  const fs::path env_file = root_ / "data" / ("env-" + game->id);
  // The shell creates the file before sort writes to it, so its existence alone is not enough; the
  // test also waits for it to have content.
  ASSERT_TRUE(eventually([&] { return fs::exists(env_file) && fs::file_size(env_file) > 0; }));
  const std::string env = testing::read_file(env_file).value_or("");
  EXPECT_NE(env.find("QUARNELITH_CHANNEL=live\n"), std::string::npos) << env;
  EXPECT_NE(env.find("QUARNELITH_BUILD_VERSION=1.0.0\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("QUARNELITH_SESSION_TOKEN"), std::string::npos) << env;
  stop_games();

  // One byte shorter than the published 20580, which the size check does notice.
  fs::resize_file(build_path("1.0.0_1") / "data" / "music.ogg", 20 * 1024 + 99);
  auto damaged = engine::launch_blocking(launcher(), "live", config());
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().code, "build_damaged");
  EXPECT_EQ(damaged.error().details, "data/music.ogg");

  // The music file is still too short, yet the error now names the manifest. It is verified before
  // the files are, because the list of sizes to check comes from it.
  flip_byte(build_path("1.0.0_1") / ".quarnelith" / "manifest.json", 40);
  auto unverified = engine::launch_blocking(launcher(), "live", config());
  ASSERT_FALSE(unverified);
  EXPECT_EQ(unverified.error().code, "build_damaged");
  EXPECT_TRUE(unverified.error().details.starts_with("Downloaded data failed verification. (manifest_hash_mismatch): "))
      << unverified.error().details;
}

// A file whose executable bits are not those it was installed with: the game cannot start when
// it is the program, and no download would mend that. The launch calls it damage; the repair
// gives the bits back where the file is, with or without a connection.
TEST_F(EndToEnd, ExecutableBitsNotAsInstalledAreMendedInPlaceByTheRepair) {
  publish("live", "1.0.0", 1, build_a());
  ASSERT_TRUE(install());
  struct Case {
    std::string name;
    std::string file;
    mode_t mode;
    bool online;
    bool launch_refused;  // only the program's own bits stop a start
  };
  const std::vector<Case> cases = {
      {"the program lost them", "bin/game", 0644, true, true},
      {"the program lost them, no configuration", "bin/game", 0644, false, true},
      {"a data file gained them", "readme.txt", 0755, true, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const auto installed = channel_state();
    const fs::path path = build_path("1.0.0_1") / test.file;
    // Only the mode changes; the bytes stay as published, so hashing alone would find nothing
    // wrong.
    ASSERT_EQ(::chmod(path.c_str(), test.mode), 0);

    auto launched = engine::launch_blocking(launcher(), "live", config());
    EXPECT_EQ(!launched, test.launch_refused);
    if (!launched) {
      EXPECT_EQ(launched.error().code, "build_damaged");
      EXPECT_EQ(launched.error().message, "Some game files are missing or damaged. Run a repair.");
      EXPECT_EQ(launched.error().details, test.file);
    } else {
      // A data file with extra bits does not stop the launch, so a game is running here and must
      // end before the repair. Otherwise the build would be in use and could not stay in its
      // directory.
      stop_games();
    }

    const auto before = server_.request_counts();
    auto repaired =
        engine::repair(launcher(), "live", test.online ? config() : nullptr, progress_, runtime::CancelToken());
    ASSERT_TRUE(repaired) << repaired.error().text();
    EXPECT_TRUE(repaired->missing.empty());
    EXPECT_EQ(repaired->damaged, std::vector<std::string>{test.file});
    // The same record and state, including the directory and the time, show a mend in place and
    // not a rebuild. The empty request map below holds in the case with a configuration as well.
    EXPECT_EQ(repaired->record, *installed.installed);
    EXPECT_EQ(channel_state(), installed);
    EXPECT_TRUE(content_requests_since(before).empty());
    expect_tree("1.0.0_1", build_a());

    auto started = engine::launch_blocking(launcher(), "live", config());
    ASSERT_TRUE(started) << started.error().text();
    stop_games();
  }
}

// Whether the program may start is the kernel's rule for the user who starts it: the owner's
// bits for its owner, the group's for its group, everyone's for the rest, any one for root.
// Each case runs qcore's launch as that user; the file belongs to 65534:65534.
TEST_F(EndToEnd, TheProgramIsDamagedOnlyWhenItsUserCannotExecuteIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the launch as the program's owner, group and others";
  publish("live", "1.0.0", 1, build_a());
  ASSERT_TRUE(install());
  constexpr unsigned kOwner = 65534;
  constexpr unsigned kStranger = 65533;
  struct Runner {
    unsigned uid;
    unsigned gid;
  };
  // The group runner has another uid but the file's gid, so the group's bits apply to it. The
  // other runner shares neither.
  const Runner owner{kOwner, kOwner}, group{kStranger, kOwner}, other{kStranger, kStranger}, root{0, 0};
  struct Case {
    std::string name;
    mode_t mode;
    Runner runner;
    bool starts;
  };
  // One class of bits is chosen and the rest are ignored. With 0611 the owner has no execute bit
  // and is refused, although everyone else may run the file. Root is let through by an execute bit
  // in any class, so 0744 starts and 0644 does not.
  const std::vector<Case> cases = {
      {"0755 for anyone", 0755, other, true},
      {"0744 for its owner", 0744, owner, true},
      {"0744 for its group", 0744, group, false},
      {"0744 for others", 0744, other, false},
      {"0744 for root", 0744, root, true},
      {"0700 for its owner", 0700, owner, true},
      {"0710 for its group", 0710, group, true},
      {"0701 for others", 0701, other, true},
      {"0611 for its owner, whose own bits rule", 0611, owner, false},
      {"0611 for others", 0611, other, true},
      {"0644 for root", 0644, root, false},
  };
  // The users read and write the whole tree; the certificate authority's own directory is private.
  const fs::path ca = tmp_ / "ca.pem";
  fs::copy_file(server_.ca_file(), ca);
  const fs::path game = build_path("1.0.0_1") / "bin" / "game";
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Repeated for each case, because the launch before may have created files that belong to
    // another user. The program is left out, as its mode is what the case tests.
    for (const auto& entry : fs::recursive_directory_iterator(tmp_.path())) {
      if (entry.is_symlink()) continue;
      if (entry.is_directory()) fs::permissions(entry.path(), fs::perms::all);
      if (entry.is_regular_file() && entry.path() != game) {
        // Adds read and write for everyone and keeps the other bits, so no file loses an execute
        // bit here.
        fs::permissions(entry.path(), fs::perms(0666), fs::perm_options::add);
      }
    }
    // The iterator visits what is inside the directory but not the directory itself, which the
    // other users must be able to enter too.
    fs::permissions(tmp_.path(), fs::perms::all);
    ASSERT_EQ(::chown(game.c_str(), kOwner, kOwner), 0);
    ASSERT_EQ(::chmod(game.c_str(), test.mode), 0);

    // The value after "--ca" is replaced by the readable copy, since the runner may not be able to
    // reach the original.
    std::vector<std::string> command = qcore("launch");
    *(std::find(command.begin(), command.end(), "--ca") + 1) = ca.string();
    // setpriv switches the user and group and then runs qcore. Clearing the supplementary groups
    // matters: a group kept from root could give the runner rights the case says it lacks.
    if (test.runner.uid != 0) {
      command.insert(command.begin(), {"setpriv", fmt::format("--reuid={}", test.runner.uid),
                                       fmt::format("--regid={}", test.runner.gid), "--clear-groups"});
    }
    const auto launched = testing::run_process(command);
    if (test.starts) {
      ASSERT_EQ(launched.status, 0) << launched.out << launched.err;
      testing::write_file(root_ / "data" / "stop", "");
      // The game is a child of the qcore that has already exited, not of this process, so
      // waitpid() cannot be used. Its pid is taken from the output and watched through /proc.
      const auto pid = nlohmann::json::parse(launched.out).at("pid").get<pid_t>();
      EXPECT_TRUE(eventually([&] { return has_ended(pid); }, 10s));
      // Removed before the next case, whose game would otherwise end as soon as it starts.
      fs::remove(root_ / "data" / "stop");
    } else {
      ASSERT_NE(launched.status, 0) << launched.out;
      const auto refused = nlohmann::json::parse(launched.out);
      EXPECT_EQ(refused.at("code"), "build_damaged") << launched.out;
      EXPECT_EQ(refused.at("details"), "bin/game") << launched.out;
    }
  }
}

// Epoch milliseconds as RFC 3339 text in UTC, to the millisecond.
std::string rfc3339(std::int64_t ms) {
  // Splits the value into whole seconds and a remainder, so 1500 becomes 1970-01-01T00:00:01.500Z.
  // It is meant for times from 1970 on, as a negative value would leave a negative remainder.
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, ms % 1000);
}

// The session the game gets from the selected account, and what stops a start without one.
TEST_F(EndToEnd, LaunchTakesTheSelectedAccountsSessionWhenSignInIsConfigured) {
  publish("live", "1.0.0", 1, build_a());
  ASSERT_TRUE(install());
  AccountStore& store = *launcher().accounts;
  const auto signed_in = [&](const config::ChannelConfig& base) {
    auto copy = std::make_shared<config::ChannelConfig>(base);
    copy->login_url = "https://127.0.0.1/login";
    return std::shared_ptr<const config::ChannelConfig>(copy);
  };
  const auto without_sign_in = [&](const config::ChannelConfig& base) {
    auto copy = std::make_shared<config::ChannelConfig>(base);
    copy->login_url.reset();
    return std::shared_ptr<const config::ChannelConfig>(copy);
  };
  // The last use is set to 5, far below any real clock reading, so it is plain afterwards whether
  // a launch touched the account.
  const auto player = [](std::optional<std::string> expires_at) {
    return Account{.id = "player-1",
                   .display_name = "Player One",
                   .last_used_at = 5,
                   .expires_at = expires_at,
                   .storage = SessionStorage::File};
  };
  const auto last_used = [&] { return accounts::find_account(store, "player-1").value().last_used_at; };
  const fs::path game = build_path("1.0.0_1") / "bin" / "game";

  struct Case {
    std::string name;
    // Functions and not values, because each case has to act when its turn comes: an expiry of
    // "now" must be worked out just before the launch, and the token and file modes must change in
    // between.
    std::function<void()> arrange;  // accounts, token and game file as the case needs them
    std::function<std::shared_ptr<const config::ChannelConfig>()> config;
    std::string code;   // empty: the game starts
    bool with_session;  // the started game has the player's session
  };
  // The cases run in order and build on each other. The third expects session_expired although the
  // second cleared the selection, so it relies on upsert_account() selecting the account again.
  // The last one uses the token stored by the case before it and first gives the program its 0755
  // back.
  const std::vector<Case> cases = {
      {"no sign-in address: no session, whatever is selected",
       [&] { ASSERT_TRUE(accounts::upsert_account(store, player(std::nullopt))); },
       [&] { return without_sign_in(*config()); }, "", false},
      {"sign-in configured, an account but none selected",
       [&] { ASSERT_TRUE(accounts::select_account(store, std::nullopt)); }, [&] { return signed_in(*config()); },
       "sign_in_required", false},
      {"expiry at the current millisecond",
       [&] { ASSERT_TRUE(accounts::upsert_account(store, player(rfc3339(util::now_ms())))); },
       [&] { return signed_in(*config()); }, "session_expired", false},
      {"no configuration and no stored token",
       [&] { ASSERT_TRUE(accounts::upsert_account(store, player(std::nullopt))); }, [] { return nullptr; },
       "session_missing", false},
      {"the game cannot be started after the session was taken",
       [&] {
         ASSERT_TRUE(accounts::store_session_token(store, "player-1", "the-token"));
         fs::permissions(game, fs::perms::owner_read | fs::perms::owner_write);
       },
       [&] { return signed_in(*config()); }, "", false},
      {"an expiry that does not parse is not checked",
       [&] {
         fs::permissions(game, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
         ASSERT_TRUE(accounts::upsert_account(store, player("some day")));
       },
       [&] { return signed_in(*config()); }, "", true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    test.arrange();
    // Read after arrange(), which may itself have written the account, so a difference later on
    // can come only from the launch.
    const std::int64_t used_before = last_used();
    const std::int64_t started_at = util::now_ms();
    auto started = engine::launch_blocking(launcher(), "live", test.config());
    if (!test.code.empty()) {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().code, test.code);
      EXPECT_EQ(last_used(), used_before);
      continue;
    }
    // Recognised by the start of its name, so renaming that case changes how it is judged. No code
    // is set for it, as the point is not the error but that the account stays untouched when the
    // start fails.
    if (test.name.starts_with("the game cannot")) {
      ASSERT_FALSE(started);
      // The account was not used: it is touched only once its game runs.
      EXPECT_EQ(last_used(), used_before);
      continue;
    }
    ASSERT_TRUE(started) << started.error().text();
    const fs::path env_file = root_ / "data" / ("env-" + started->id);
    ASSERT_TRUE(eventually([&] { return fs::exists(env_file) && fs::file_size(env_file) > 0; }));
    const std::string env = testing::read_file(env_file).value_or("");
    if (test.with_session) {
      EXPECT_EQ(started->account_id, "player-1");
      EXPECT_NE(env.find("QUARNELITH_SESSION_TOKEN=the-token\n"), std::string::npos) << env;
      // Not earlier than the moment before the launch, which shows that the time was set by this
      // start.
      EXPECT_GE(last_used(), started_at);
    } else {
      EXPECT_FALSE(started->account_id);
      EXPECT_EQ(env.find("QUARNELITH_SESSION_TOKEN"), std::string::npos) << env;
      EXPECT_EQ(last_used(), used_before);
    }
    stop_games();
  }
}

// Rounds up for each file: 20580 bytes give (20580 + 4095) / 4096 = 6 chunks, and an empty file
// gives 0. For build A the sum is 24. Unlike chunk_paths(), it would count equal chunks
// separately, as the progress total is a count over files.
std::uint64_t chunk_count(const std::vector<SourceFile>& files) {
  std::uint64_t chunks = 0;
  for (const auto& file : files) chunks += (file.bytes.size() + kChunkSize - 1) / kChunkSize;
  return chunks;
}

TEST_F(EndToEnd, ASecondProcessIsBusyWhileAnInstallRuns) {
  auto started = start_held_install();
  ASSERT_TRUE(started);
  Background& first = *started;

  // An install and a repair need the lock and report busy as an error. A cleanup can be left for
  // another time, so it prints a note and still exits with 0.
  for (const char* command : {"install", "repair", "cleanup"}) {
    auto second = testing::run_process(qcore(command));
    if (std::string_view(command) == "cleanup") {
      EXPECT_EQ(second.status, 0) << second.err;
      EXPECT_NE(second.err.find("skipping cleanup"), std::string::npos) << second.err;
      continue;
    }
    EXPECT_EQ(second.status, 1) << command << second.err;
    EXPECT_EQ(nlohmann::json::parse(second.out).at("code"), "busy") << command << second.out;
  }
  // Progress goes to stderr once a second as one JSON object a line; SIGTERM then cancels. A slow
  // start (a loaded machine, a sanitizer build) may print preparing lines before the download.
  ASSERT_TRUE(eventually([&] { return first.err().find("{\"phase\":\"downloading\"") != std::string::npos; }));
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 1) << first.err();
  EXPECT_EQ(nlohmann::json::parse(first.out()).at("code"), "cancelled") << first.out();
  std::uint64_t total_size = 0;
  // The sum over the whole build. The total in the progress lines must match it from the first
  // downloading line on, although one chunk is still held back.
  for (const auto& file : build_a()) total_size += file.bytes.size();
  std::istringstream lines(first.err());
  std::string line;
  std::size_t progress_lines = 0;
  while (std::getline(lines, line)) {
    // Other text on stderr, such as log lines, is passed over; a line that starts with a brace
    // must parse as JSON.
    if (!line.starts_with("{")) continue;
    auto progress = nlohmann::json::parse(line);
    // Preparing lines are accepted only ahead of the first downloading one. Afterwards the phase
    // may not go back.
    if (progress_lines == 0 && progress.at("phase") == "preparing") continue;
    EXPECT_EQ(progress.at("phase"), "downloading") << line;
    EXPECT_EQ(progress.at("bytes_total"), total_size) << line;
    EXPECT_EQ(progress.at("chunks_total"), chunk_count(build_a())) << line;
    // The exact number of fields, so adding or dropping one in the output has to be matched here.
    EXPECT_EQ(progress.size(), 9u) << line;
    ++progress_lines;
  }
  EXPECT_GE(progress_lines, 1u) << first.err();
}

// This launcher loaded the install state at start-up; qcore, another process on the same data
// root, then changes it before each of this launcher's operations takes the install lock. Each
// must work from the state that process left, never from the copy loaded before it.
TEST_F(EndToEnd, WhoeverTakesTheLockWorksFromTheStateAnotherProcessLeft) {
  // Must come first: it builds the engine, and with it the loaded copy of the state, before qcore
  // has written anything. Built later, the engine would read the current state and the test would
  // prove nothing.
  launcher();
  const auto run_qcore = [&](std::string_view channel) {
    auto other = testing::run_process(qcore("install", channel));
    ASSERT_EQ(other.status, 0) << other.out << other.err;
  };

  // The same release on the same channel: already in place, nothing fetched, nothing moved.
  publish("live", "1.0.0", 1, build_a());
  run_qcore("live");
  // Read from disk after qcore ended, so it is the state the other process left. The install below
  // must leave it exactly as it is.
  const auto live = channel_state("live");
  auto before = server_.request_counts();
  auto installed = install("live");
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(*installed, "1.0.0");
  EXPECT_TRUE(content_requests_since(before).empty());
  EXPECT_EQ(channel_state("live"), live);
  expect_tree("1.0.0_1", build_a());

  // The cleanup keeps a build it did not know of at start-up.
  publish("beta", "2.0.0", 5, build_b());
  run_qcore("beta");
  // Going by its old copy, this launcher would not find 2.0.0_5 in any channel and would remove it
  // as a leftover.
  engine::cleanup_blocking(launcher());
  expect_tree("2.0.0_5", build_b());

  // An install on another channel keeps the other process's update, and its build.
  publish("beta", "2.0.1", 6, build_c());
  run_qcore("beta");
  publish("edge", "3.0.0", 9, build_a());
  // Saving the state for edge writes the file that also holds live and beta. Written from the old
  // copy, it would lose beta's update to seq 6, which the checks below would show.
  installed = install("edge");
  ASSERT_TRUE(installed) << installed.error().text();
  const auto beta = channel_state("beta");
  ASSERT_TRUE(beta.installed && beta.previous);
  EXPECT_EQ(beta.installed->dir, "2.0.1_6");
  EXPECT_EQ(beta.previous->dir, "2.0.0_5");
  EXPECT_EQ(beta.max_seq, 6u);
  EXPECT_EQ(channel_state("live"), live);
  EXPECT_EQ(channel_state("edge").installed->dir, "3.0.0_9");
  expect_tree("1.0.0_1", build_a());
  expect_tree("2.0.0_5", build_b());
  expect_tree("2.0.1_6", build_c());
  expect_tree("3.0.0_9", build_a());
}

TEST_F(EndToEnd, CancelledBeforeFinalisingTheBuildIsNotInstalledAndItsStagingStays) {
  // Cancelled once the staging directory and its record exist, before anything is transferred.
  publish("live", "1.0.0", 1, {{"bin/game", "", true}, {"data/empty.cfg", "", false}});
  auto current = config();
  runtime::CancelToken cancel;
  // The query for free space serves as a hook into the middle of the install. It cancels and gives
  // no number, and the result must be the cancellation, not a complaint about space.
  launcher().free_space = [&](const fs::path&) -> std::optional<std::uint64_t> {
    cancel.cancel();
    return std::nullopt;
  };
  auto stopped = engine::install_or_update(launcher(), "live", current, progress_, cancel);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, "cancelled");
  EXPECT_TRUE(fs::exists(root_ / "staging" / "1.0.0_1" / ".quarnelith" / "staging.json"));
  EXPECT_FALSE(fs::exists(build_path("1.0.0_1")));
  EXPECT_FALSE(channel_state().installed);
}

TEST_F(EndToEnd, SigintCancelsAnInstallAndKeepsItsStaging) {
  auto started = start_held_install();
  ASSERT_TRUE(started);
  Background& run = *started;
  // The same path as SIGTERM in the busy test, reached by the signal of an interrupt from the
  // keyboard.
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 1) << run.err();
  EXPECT_EQ(nlohmann::json::parse(run.out()).at("code"), "cancelled") << run.out();
  // The staging record stays, so a later install can go on from what was fetched.
  EXPECT_TRUE(fs::exists(root_ / "staging" / "1.0.0_1" / ".quarnelith" / "staging.json"));
  EXPECT_FALSE(channel_state().installed);
}

TEST_F(EndToEnd, QcoreRepairAndLaunchPrintTheirOutcome) {
  publish("live", "1.0.0", 1, build_a());
  ASSERT_EQ(testing::run_process(qcore("install")).status, 0);
  fs::remove(build_path("1.0.0_1") / "data" / "music.ogg");
  auto repaired = testing::run_process(qcore("repair"));
  ASSERT_EQ(repaired.status, 0) << repaired.out << repaired.err;
  auto report = nlohmann::json::parse(repaired.out);
  EXPECT_EQ(report.at("version"), "1.0.0");
  // A file that is gone belongs under missing only, so damaged is present as an empty list.
  EXPECT_EQ(report.at("missing"), nlohmann::json::array({"data/music.ogg"}));
  EXPECT_EQ(report.at("damaged"), nlohmann::json::array());

  auto launched = testing::run_process(qcore("launch"));
  ASSERT_EQ(launched.status, 0) << launched.out << launched.err;
  auto record = nlohmann::json::parse(launched.out);
  EXPECT_EQ(record.at("channel"), "live");
  EXPECT_EQ(record.at("build_dir"), "1.0.0_1");
  testing::write_file(root_ / "data" / "stop", "");
  // The game outlives the qcore that started it, so it is stopped through the file and followed by
  // its pid.
  const auto pid = record.at("pid").get<pid_t>();
  EXPECT_TRUE(eventually([&] { return has_ended(pid); }, 10s));
}

TEST_F(EndToEnd, AnUnreliableServerStillGivesACorrectInstall) {
  std::vector<SourceFile> files = build_a();
  for (int i = 0; i < 40; ++i) {
    // Sizes run from 1000 to 6850 bytes, so files with i from 21 on need two chunks. With the 24
    // of build A that makes 83 chunks, enough requests for the faults to strike. The seeds differ,
    // so no two of these files share a chunk.
    files.push_back({"assets/part" + std::to_string(i) + ".bin", random_bytes(1000 + 150 * i, 100 + i), false});
  }
  publish("live", "1.0.0", 1, files);
  // The first call of launcher() in this test, as only that one takes the clock. Without it the
  // pauses between retries would run at full length.
  Engine& engine = launcher(std::make_shared<FastClock>());
  // Fetched before the faults are switched on, so none of them can hit the configuration.
  auto current = config();
  // Of every hundred requests: five fail, two are cut short, one arrives corrupted.
  std::vector<Fault> faults(5, Fault::http_status(503));
  faults.insert(faults.end(), 2, Fault::cut_short());
  faults.push_back(Fault::corrupt());
  // A share of 0.08 spread over the eight entries gives each entry about one request in a hundred.
  // The fixed seed keeps the random choices from differing between runs.
  server_.set_random_faults(0.08, faults, 20261216);

  auto installed = engine::install_or_update(engine, "live", current, progress_, runtime::CancelToken());
  ASSERT_TRUE(installed) << installed.error().text();
  expect_tree("1.0.0_1", files);
  // Makes sure the server did misbehave; otherwise the correct tree above would say nothing about
  // retries.
  EXPECT_GT(server_.faulted_requests(), 0u);
}

}  // namespace
}  // namespace quarnelith
