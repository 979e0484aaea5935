// Chunk downloads and the transfer coordinator against the fault-injecting content server.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarnelith/install/stream_get.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/runtime/task_group.hpp"
#include "quarnelith/testing/https_server.hpp"
#include "quarnelith/testing/nginx_server.hpp"
#include "transfer_fixture.hpp"

namespace quarnelith {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Fault;
using testing::FileSpec;

constexpr std::size_t kChunk = 4096;

std::string staged(const fs::path& staging, const std::string& path) {
  return testing::read_file(staging / path).value_or("<missing>");
}

class TransferTest : public testing::TransferFixture {};

TEST_F(TransferTest, OneRequestPerDistinctChunkAndSharedChunksWrittenEverywhere) {
  const std::string shared = testing::random_bytes(kChunk, 1);
  const std::string a = shared + testing::random_bytes(kChunk, 2) + shared + "tail";  // shared twice in one file
  const std::string b = testing::random_bytes(kChunk, 3) + shared;                    // and once in another
  const std::string c = testing::compressible_bytes(5 * kChunk + 17, 4);
  auto build = publish({{"bin/game", a, true}, {"data/b.pak", b}, {"data/deep/c.txt", c}, {"empty", ""}}, kChunk);

  ASSERT_TRUE(transfer(build));
  const fs::path staging = staging_of(build);
  EXPECT_EQ(staged(staging, "bin/game"), a);
  EXPECT_EQ(staged(staging, "data/b.pak"), b);
  EXPECT_EQ(staged(staging, "data/deep/c.txt"), c);
  EXPECT_EQ(staged(staging, "empty"), "");

  std::set<std::string> distinct;
  std::uint64_t csize_total = 0;
  std::uint64_t targets = 0;
  std::uint64_t bytes = 0;
  for (const auto& file : build.manifest->payload.files) {
    for (const auto& chunk : file.chunks) {
      ++targets;
      bytes += chunk.size;
      if (distinct.insert(util::hex_lower(chunk.sha256)).second) csize_total += chunk.csize;
    }
  }
  for (const auto& [path, count] : server_.request_counts()) EXPECT_EQ(count, 1u) << path;
  EXPECT_EQ(server_.total_requests(), distinct.size());
  const InstallProgress& progress = *context_.progress;
  EXPECT_EQ(progress.download_total.load(), csize_total);
  EXPECT_EQ(progress.download_done.load(), csize_total);
  EXPECT_EQ(progress.chunks_done.load(), targets);
  EXPECT_EQ(progress.bytes_done.load(), bytes);
  EXPECT_EQ(progress.phase.load(), TaskPhase::Downloading);
}

// The handlers run inside the library's C callbacks, where an exception must not unwind: one that
// a handler throws ends that GET with an internal error, and the handle serves the next GET.
TEST_F(TransferTest, AHandlerThatThrowsEndsItsGetWithAnInternalError) {
  const auto build = publish({{"data.bin", testing::random_bytes(3 * kChunk, 5)}}, kChunk);
  const std::string url = server_.base_url() + build.chunk_path(0, 0);
  const auto throw_runtime = [] { throw std::runtime_error("handler broke"); };
  const auto throw_other = [] { throw 7; };
  struct Case {
    std::string name;
    bool in_head;
    std::function<void()> thrower;
    std::string what;
  };
  const std::vector<Case> cases = {
      {"head, std::exception", true, throw_runtime, "handler broke"},
      {"head, anything else", true, throw_other, "unknown exception"},
      {"piece, std::exception", false, throw_runtime, "handler broke"},
      {"piece, anything else", false, throw_other, "unknown exception"},
  };
  install::StreamGet get(context_.download_client);
  const runtime::CancelToken cancel;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status got = get.get(
        url, cancel,
        [&](const install::ResponseHead&) -> Status {
          if (c.in_head) c.thrower();
          return {};
        },
        [&](std::string_view) -> Status {
          if (!c.in_head) c.thrower();
          return {};
        });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, "internal");
    EXPECT_EQ(got.error().details, "GET " + url + ": " + c.what);
  }
  std::string body;
  const Status fetched = get.get(
      url, cancel, [](const install::ResponseHead&) -> Status { return {}; },
      [&](std::string_view piece) -> Status {
        body.append(piece);
        return {};
      });
  ASSERT_TRUE(fetched) << fetched.error().text();
  EXPECT_EQ(body.size(), build.manifest->payload.files[0].chunks[0].csize);
}

TEST_F(TransferTest, AllStagedAlreadyStartsNoWorker) {
  auto build = publish({{"a", testing::random_bytes(3 * kChunk, 5)}}, kChunk);
  ASSERT_TRUE(transfer(build));
  const std::size_t first = server_.total_requests();
  context_.progress = std::make_shared<InstallProgress>();
  const fs::path staging = staging_of(build);
  ASSERT_TRUE(install::run_transfers(slots_for(build, staging), staging, context_, build.manifest, nullptr));
  EXPECT_EQ(server_.total_requests(), first);
  EXPECT_EQ(context_.progress->download_total.load(), 0u);
  EXPECT_EQ(context_.progress->verify_total.load(), 3 * kChunk);
  EXPECT_EQ(context_.progress->phase.load(), TaskPhase::Downloading);
}

struct RetryCase {
  std::string name;
  std::vector<Fault> faults;  // one per request, in order; the rest are answered normally
  bool always = false;        // the last fault answers every request
  std::size_t requests;
  std::string code;  // empty: success
  std::string detail_tail;
  // Complete bodies that failed only in decoding: they stay counted as downloaded.
  std::uint64_t kept_bodies = 0;
};

void PrintTo(const RetryCase& test, std::ostream* out) { *out << test.name; }

class ChunkRetryTest : public TransferTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(ChunkRetryTest, RetriesOnlyWhatIsRetryableUpToTheLimit) {
  const RetryCase& test = GetParam();
  const std::string content = testing::random_bytes(kChunk, 7);
  auto build = publish({{"a", content}}, kChunk);
  const std::string path = build.chunk_path(0, 0);
  for (std::size_t i = 0; i < test.faults.size(); ++i) {
    const bool last = i + 1 == test.faults.size();
    server_.inject(path, test.faults[i], last && test.always ? testing::ContentServer::always : 1);
  }
  log::Capture capture;
  auto done = transfer(build);
  EXPECT_EQ(server_.request_count(path), test.requests);
  const auto warnings = capture.messages(log::Level::Warn, "quarnelith_core::install");
  if (test.code.empty()) {
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(staged(staging_of(build), "a"), content);
  } else {
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, test.code);
    const std::string url = server_.url(path);
    EXPECT_EQ(done.error().details,
              fmt::format("chunk {}: {}", util::hex_lower(build.chunk(0, 0).sha256),
                          fmt::format(fmt::runtime(test.detail_tail), url, build.chunk(0, 0).csize)));
  }
  ASSERT_EQ(warnings.size(), test.requests - 1);
  for (std::size_t i = 0; i < warnings.size(); ++i) {
    EXPECT_TRUE(warnings[i].starts_with(
        fmt::format("chunk {} attempt {} failed: ", util::hex_lower(build.chunk(0, 0).sha256), i + 1)))
        << warnings[i];
  }
  // Every attempt that failed before its body was complete took its bytes back.
  const std::uint64_t bodies = (test.code.empty() ? 1 : 0) + test.kept_bodies;
  EXPECT_EQ(context_.progress->download_done.load(), bodies * build.chunk(0, 0).csize);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ChunkRetryTest,
    ::testing::Values(
        RetryCase{"not_found_until_the_limit", {Fault::http_status(404)}, true, 6, "not_found", "GET {0}"},
        RetryCase{"forbidden_once", {Fault::http_status(403)}, true, 1, "http_error", "GET {0}"},
        RetryCase{"unavailable_then_served", {Fault::http_status(503), Fault::http_status(429)}, false, 3, "", ""},
        RetryCase{"cut_short_then_served", {Fault::cut_short()}, false, 2, "", ""},
        RetryCase{"corrupt_then_served", {Fault::corrupt()}, false, 2, "", "", 1},
        RetryCase{"one_byte_then_served", {Fault::one_byte()}, false, 2, "", ""},
        RetryCase{
            "long_body_every_time", {Fault::long_body(1)}, true, 6, "chunk_too_large", "{0}: body exceeds {1} bytes"}),
    [](const auto& param_info) { return param_info.param.name; });

// The exact texts of the size checks, with a single attempt.
TEST_F(TransferTest, BodySizeChecksAgainstCsize) {
  context_.attempt_limit = 1;
  const std::string content = testing::random_bytes(kChunk, 8);
  auto build = publish({{"a", content}}, kChunk);
  const std::string path = build.chunk_path(0, 0);
  const std::string url = server_.url(path);
  const std::uint64_t csize = build.chunk(0, 0).csize;
  const std::string prefix = "chunk " + util::hex_lower(build.chunk(0, 0).sha256) + ": ";
  struct Case {
    Fault fault;
    std::string code;
    std::string detail;
  };
  const std::vector<Case> cases{
      {Fault::long_body(1), "chunk_too_large", fmt::format("{}: body exceeds {} bytes", url, csize)},
      {Fault::short_body(1), "chunk_truncated", fmt::format("{}: got {} bytes, expected {}", url, csize - 1, csize)},
      // Refused on the head alone: a body read would have ended as a truncation instead.
      {Fault::declared_too_long(1), "chunk_too_large", fmt::format("{}: {} bytes, expected {}", url, csize + 1, csize)},
  };
  for (const Case& test : cases) {
    fs::remove_all(context_.layout.staging);
    server_.inject(path, test.fault);
    auto done = transfer(build);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, test.code);
    EXPECT_EQ(done.error().details, prefix + test.detail);
    EXPECT_TRUE(done.error().retryable);
  }
  fs::remove_all(context_.layout.staging);
  EXPECT_TRUE(transfer(build));  // exactly csize
}

TEST_F(TransferTest, BackoffFollowsTheInjectedClockAndRandomSource) {
  runtime_ = std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{
      .clock = clock_, .random = std::make_shared<runtime::SequenceRandom>(std::vector<std::uint64_t>{0, 1u << 30})});
  context_.runtime = runtime_;
  auto build = publish({{"a", testing::random_bytes(kChunk, 9)}}, kChunk);
  server_.inject(build.chunk_path(0, 0), Fault::http_status(503), testing::ContentServer::always);
  EXPECT_FALSE(transfer(build));
  // h + u after the n-th failure, u alternately 0 and capped at h.
  const std::vector<std::chrono::nanoseconds> expected{400ms, 1600ms, 1600ms, 6400ms, 6400ms};
  EXPECT_EQ(clock_->sleeps(), expected);
}

// A body that trickles in never pauses long enough for the read limit: the rate floor ends the
// attempt as timed out and the retry fetches the chunk.
TEST_F(TransferTest, ATricklingChunkTimesOutAtTheRateFloorAndIsRetried) {
  http::ClientOptions options;
  options.extra_ca_file = server_.ca_file();
  options.rate_floor = http::RateFloor{.bytes_per_second = 1024, .window = 1s};
  auto client = http::build_download_client("QuarnelithLauncher/test (linux-x86_64)", true, options);
  ASSERT_TRUE(client) << client.error().text();
  context_.download_client = *client;
  const std::string content = testing::random_bytes(kChunk, 12);
  auto build = publish({{"a", content}}, kChunk);
  const std::string path = build.chunk_path(0, 0);
  // A byte every 20 ms: 50 bytes a second, so the whole chunk would take well over a minute.
  server_.inject(path, Fault::trickle(20ms));
  log::Capture capture;
  auto done = transfer(build);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(staged(staging_of(build), "a"), content);
  EXPECT_EQ(server_.request_count(path), 2u);
  const auto warnings = capture.messages(log::Level::Warn, "quarnelith_core::install");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("attempt 1 failed: "), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("too slow"), std::string::npos) << warnings[0];
  EXPECT_EQ(context_.progress->download_done.load(), build.chunk(0, 0).csize);
}

// A program running from a path, so that the path cannot be opened for writing (ETXTBSY) until
// it is stopped.
class RunningProgram {
 public:
  explicit RunningProgram(const fs::path& path) {
    fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
    fs::permissions(path, fs::perms::owner_all);
    const std::string program = path.string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("30"), nullptr};
    char* envp[] = {nullptr};
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, envp) != 0) pid_ = -1;
  }
  ~RunningProgram() { stop(); }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  bool running() const { return pid_ > 0; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// One chunk, two files: the first attempt writes and verifies the first file and fails on the
// second (in use); the retry writes only the second, verifies it, and counts nothing twice.
TEST_F(TransferTest, ARetriedJobFinishesEveryTargetOnceAndVerifiesEachFile) {
  constexpr std::size_t kBigChunk = 64 * 1024;  // larger than the program that holds the path
  const std::string content = testing::random_bytes(kBigChunk, 13);
  auto build = publish({{"a", content}, {"b", content}}, kBigChunk);
  const fs::path staging = staging_of(build);
  fs::create_directories(staging);
  // The second file is busy for the first decode only.
  std::unique_ptr<RunningProgram> holder;
  int decodes = 0;
  context_.before_decode = [&] {
    if (++decodes == 1) {
      holder = std::make_unique<RunningProgram>(staging / "b");
    } else {
      holder->stop();
    }
  };
  log::Capture capture;
  auto done = transfer(build);
  ASSERT_TRUE(holder && holder->running() == false);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(decodes, 2);
  EXPECT_EQ(server_.request_count(build.chunk_path(0, 0)), 2u);
  const auto warnings = capture.messages(log::Level::Warn, "quarnelith_core::install");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("file_in_use"), std::string::npos) << warnings[0];
  EXPECT_EQ(staged(staging, "a"), content);
  EXPECT_EQ(staged(staging, "b"), content);
  EXPECT_EQ(context_.progress->chunks_done.load(), 2u);
  EXPECT_EQ(context_.progress->bytes_done.load(), 2 * kBigChunk);
}

TEST_F(TransferTest, AttemptLimitOfOneNeverRetries) {
  context_.attempt_limit = 0;  // counts as 1
  auto build = publish({{"a", testing::random_bytes(kChunk, 10)}}, kChunk);
  server_.inject(build.chunk_path(0, 0), Fault::http_status(503), testing::ContentServer::always);
  log::Capture capture;
  auto done = transfer(build);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code, "server_error");
  EXPECT_EQ(server_.request_count(build.chunk_path(0, 0)), 1u);
  EXPECT_TRUE(capture.messages(log::Level::Warn, "quarnelith_core::install").empty());
  EXPECT_TRUE(clock_->sleeps().empty());
}

TEST_F(TransferTest, FirstRealErrorWinsOverTheCancellationsItCauses) {
  context_.download_concurrency = 4;
  std::vector<FileSpec> files;
  for (int i = 0; i < 4; ++i) files.push_back({fmt::format("f{}", i), testing::random_bytes(kChunk, 20 + i)});
  auto build = publish(files, kChunk);
  server_.inject(build.chunk_path(0, 0), Fault::http_status(403));
  // The others hang until the coordinator stops them.
  for (int i = 1; i < 4; ++i) server_.inject(build.chunk_path(i, 0), Fault::slow(60s));
  auto done = transfer(build);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code, "http_error");
}

class BlockingClockTransferTest : public testing::TransferFixture {
 protected:
  BlockingClockTransferTest() : TransferFixture(runtime::ManualClock::Mode::blocking) {}
};

TEST_F(BlockingClockTransferTest, CancelDuringBackoffEndsAtOnceWithoutPrefix) {
  auto build = publish({{"a", testing::random_bytes(kChunk, 11)}}, kChunk);
  server_.inject(build.chunk_path(0, 0), Fault::http_status(503), testing::ContentServer::always);
  auto running = std::async(std::launch::async, [&] { return transfer(build); });
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  context_.cancel.cancel();
  auto done = running.get();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code, "cancelled");
  EXPECT_EQ(done.error().message, "Cancelled.");
  EXPECT_EQ(done.error().details, "");
  EXPECT_EQ(server_.request_count(build.chunk_path(0, 0)), 1u);
}

TEST_F(TransferTest, UserCancelWinsOverAWorkersError) {
  context_.attempt_limit = 1;
  auto build = publish({{"a", testing::random_bytes(kChunk, 12)}}, kChunk);
  server_.inject(build.chunk_path(0, 0), Fault::corrupt());
  // The corrupt body's decoding is held where no cancel reaches it, and fails after the cancel.
  std::promise<void> release;
  std::atomic<bool> decoding{false};
  context_.before_decode = [&decoding, gate = release.get_future().share()] {
    decoding.store(true);
    gate.wait();
  };
  auto running = std::async(std::launch::async, [&] { return transfer(build); });
  ASSERT_TRUE(testing::eventually([&] { return decoding.load(); }));
  context_.cancel.cancel();
  release.set_value();
  auto done = running.get();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code, "cancelled");
  EXPECT_EQ(done.error().details, "");
}

// A plain server whose handler counts the requests it is answering at once.
class GaugedServer {
 public:
  explicit GaugedServer(fs::path root)
      : root_(std::move(root)), server_(testing::HttpsServer::Options{.threads = 300}) {
    server_.fallback([this](const testing::RecordedRequest& request) {
      const int now = ++active_;
      int seen = peak_.load();
      while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(20ms);
      auto body = testing::read_file(root_ / request.path.substr(1));
      --active_;
      if (!body) return testing::Reply::text(404, "not found");
      return testing::Reply{.status = 200, .body = *body};
    });
  }
  std::string base_url() const { return server_.base_url(); }
  fs::path ca_file() const { return server_.ca_file(); }
  int peak() const { return peak_.load(); }

 private:
  fs::path root_;
  std::atomic<int> active_{0};
  std::atomic<int> peak_{0};
  testing::HttpsServer server_;
};

TEST_F(TransferTest, InFlightBudgetBoundsRequestsWith256Workers) {
  constexpr std::size_t kJobs = 120;
  std::vector<FileSpec> files{{"big", testing::random_bytes(kJobs * kChunk, 13)}};
  auto build = publish(files, kChunk);
  GaugedServer gauged(content_);
  const fs::path staging = staging_of(build);
  fs::create_directories(staging);
  auto slots = slots_for(build, staging);
  auto shared = std::make_shared<install::TransferShared>(testing::test_download_client(gauged.ca_file()), 4);
  shared->slots = slots;
  shared->files_base_url = gauged.base_url();
  shared->manifest = build.manifest;
  shared->progress = context_.progress;
  shared->workers_cancel = context_.cancel.child();
  shared->staging_dir = staging;
  shared->runtime = runtime_;
  const auto& entry = build.manifest->payload.files[0];
  (*slots)[0].remaining = entry.chunks.size();
  for (const auto& chunk : entry.chunks) {
    auto targets = std::make_shared<install::ChunkTargets>();
    targets->emplace_back(0, chunk.offset);
    shared->queue.push_back({targets, chunk.sha256, chunk.size, chunk.csize});
  }
  // Each job needs 1 unit (4 KiB + its body); leave 10 of the 4096 free.
  auto held = shared->budget_permits.acquire(install::kBudgetUnits - 10);
  ASSERT_TRUE(held);
  runtime::TaskGroup<void> workers(runtime_->workers(), install::kMaxDownloadWorkers);
  for (std::size_t i = 0; i < install::kMaxDownloadWorkers; ++i) {
    ASSERT_TRUE(workers.spawn([shared] { return install::download_worker(shared); }));
  }
  while (auto finished = workers.next()) EXPECT_TRUE(*finished);
  EXPECT_GE(gauged.peak(), 2);
  EXPECT_LE(gauged.peak(), 10);
  EXPECT_EQ((*slots)[0].remaining.load(), 0u);
  EXPECT_EQ(staged(staging, "big"), files[0].content);
  EXPECT_EQ(shared->budget_permits.available(), 10u);
}

// Preparation takes the files directory by directory, a long run of one directory (in files or
// in bytes) in pieces: every file of every shape of tree is prepared once and completed.
TEST_F(TransferTest, EveryFileIsPreparedWhateverTheTreeLooksLike) {
  std::vector<FileSpec> files;
  auto add = [&](std::string path, std::size_t size = 0) {
    files.push_back({std::move(path), testing::random_bytes(size + 50 + files.size(), 100 + files.size())});
  };
  // More bytes than one run holds; more files than one run holds, at the top and in a directory;
  // directories taking turns, one file a run; nested directories.
  for (int i = 0; i < 3; ++i) add(fmt::format("large/f{}", i), 600 << 10);
  for (int i = 0; i < 70; ++i) add(fmt::format("top{:02}", i));
  for (int i = 0; i < 130; ++i) add(fmt::format("big/f{:03}", i));
  for (int i = 0; i < 6; ++i) add(fmt::format("{}/f{}", i % 2 ? "odd" : "even", i));
  add("deep/er/still/f");
  add("deep/f");
  add("last");
  auto build = publish(files, 16 * kChunk);
  ASSERT_TRUE(transfer(build));
  const fs::path staging = staging_of(build);
  for (const auto& file : files) EXPECT_EQ(staged(staging, file.path), file.content) << file.path;
  std::uint64_t chunks = 0;
  for (const auto& file : build.manifest->payload.files) chunks += file.chunks.size();
  EXPECT_EQ(context_.progress->chunks_done.load(), chunks);
  EXPECT_EQ(server_.total_requests(), chunks);
}

TEST_F(TransferTest, PreparationFailureEndsBeforeAnyDownload) {
  // More files than preparation tasks run at once, so the failing one may be met by any of them
  // while the others are busy; its own error must win over the stops it causes.
  constexpr std::size_t kFiles = 40;
  for (std::size_t failing : {std::size_t{0}, std::size_t{21}, kFiles - 1}) {
    SCOPED_TRACE(failing);
    std::vector<FileSpec> files;
    for (std::size_t i = 0; i < kFiles; ++i) {
      files.push_back({fmt::format("f{:02}", i), testing::random_bytes(kChunk, 14 + i)});
    }
    auto build = publish(files, kChunk);
    const fs::path staging = staging_of(build);
    fs::remove_all(staging);
    // A directory where the staged file belongs: its preparation cannot open it.
    fs::create_directories(staging / files[failing].path / "x");
    auto done = install::run_transfers(slots_for(build, staging), staging, context_, build.manifest, nullptr);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, ErrorKind::Io);
    EXPECT_NE(done.error().details.find(files[failing].path), std::string::npos) << done.error().details;
    EXPECT_EQ(server_.total_requests(), 0u);
  }
}

// Against a server that speaks HTTP/2 the workers' requests go as streams over the connections
// of a few driving threads instead of one connection a worker.
TEST_F(TransferTest, OverHttp2TheWorkersRequestsShareAFewConnections) {
  testing::NginxServer nginx(content_);
  if (!nginx.started()) GTEST_SKIP() << nginx.failure();
  std::vector<FileSpec> files{{"a.pak", testing::random_bytes(24 * kChunk, 21)},
                              {"b.pak", testing::compressible_bytes(24 * kChunk + 5, 22)}};
  auto build = publish(files, kChunk);
  context_.files_base_url = nginx.base_url();
  ASSERT_EQ(context_.download_concurrency, 8u);

  ASSERT_TRUE(transfer(build));
  for (const FileSpec& file : files) EXPECT_EQ(staged(staging_of(build), file.path), file.content);
  const auto served = nginx.served();
  std::set<std::string> connections;
  for (const auto& request : served) {
    EXPECT_EQ(request.protocol, "HTTP/2.0") << request.path;
    EXPECT_EQ(request.status, 200) << request.path;
    connections.insert(request.connection);
  }
  EXPECT_EQ(served.size(),
            build.manifest->payload.files[0].chunks.size() + build.manifest->payload.files[1].chunks.size());
  EXPECT_LT(connections.size(), context_.download_concurrency);
}

// A request that stalls on a driving thread ends there by itself, at once when cancelled and at
// its read time-out otherwise, while the thread keeps serving the other requests handed to it.
TEST(MultiplexerTest, AStalledRequestEndsAloneWhileItsDriverServesTheOthers) {
  testing::HttpsServer server;
  server.route("/stall", [](const auto&) {
    testing::Reply reply = testing::Reply::text(200, "a little");
    reply.shape = testing::Reply::Shape::Stall;
    return reply;
  });
  server.route("/whole", [](const auto&) { return testing::Reply::text(200, "all of it"); });
  struct Case {
    std::string name;
    bool cancel;  // else the read time-out ends it
    std::chrono::milliseconds read_timeout;
    std::string code;
    std::string details;
  };
  const std::vector<Case> cases = {
      {"cancelled", true, 60s, "cancelled", ""},
      {"read time-out", false, 500ms, "offline", "GET " + server.url("/stall") + ": read timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::ClientOptions options;
    options.extra_ca_file = server.ca_file();
    options.read_timeout = c.read_timeout;
    auto client = http::build_download_client("QuarnelithLauncher/test (linux-x86_64)", true, options);
    ASSERT_TRUE(client);
    install::Multiplexer multiplexer(1);
    install::StreamGet stalled(*client, &multiplexer);
    install::StreamGet other(*client, &multiplexer);
    const runtime::CancelToken cancel;
    const std::size_t before = server.request_count();
    auto ignore_head = [](const install::ResponseHead&) -> Status { return {}; };
    std::string stalled_body;
    auto running = std::async(std::launch::async, [&] {
      return stalled.get(server.url("/stall"), cancel, ignore_head, [&](std::string_view piece) -> Status {
        stalled_body.append(piece);
        return {};
      });
    });
    ASSERT_TRUE(testing::eventually([&] { return server.request_count() > before; }));
    std::string body;
    const Status fetched =
        other.get(server.url("/whole"), runtime::CancelToken(), ignore_head, [&](std::string_view piece) -> Status {
          body.append(piece);
          return {};
        });
    ASSERT_TRUE(fetched) << fetched.error().text();
    EXPECT_EQ(body, "all of it");
    if (c.cancel) cancel.cancel();
    ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
    const Status ended = running.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().code, c.code);
    EXPECT_EQ(ended.error().details, c.details);
  }
}

// Serves `body` at /slow in pieces of 1 KiB, one every 2 ms, as a slow link brings it.
void route_trickle(testing::HttpsServer& server, const std::string& body) {
  server.route("/slow", [&body](const auto&) {
    testing::Reply reply = testing::Reply::text(200, body);
    reply.shape = testing::Reply::Shape::Trickle;
    reply.piece_size = 1024;
    reply.interval = 2ms;
    return reply;
  });
}

// A body that trickles in, as over a slow link, is read in a few turns that each take what has
// gathered, rather than in one wake-up for every piece: each wake-up runs every transfer of the
// loop, so waking per piece costs a slow install more processor time than its bytes. Both
// loops: a multiplexer's thread (where a first request runs before the server's protocol is
// known) and a StreamGet's own.
TEST(StreamGetTest, ATricklingBodyIsReadInFewerTurnsThanItHasPieces) {
  constexpr std::size_t kPieces = 160;
  const std::string body = testing::random_bytes(kPieces * 1024, 31);
  testing::HttpsServer server;
  route_trickle(server, body);
  http::ClientOptions options;
  options.extra_ca_file = server.ca_file();
  auto client = http::build_download_client("QuarnelithLauncher/test (linux-x86_64)", true, options);
  ASSERT_TRUE(client);
  for (const bool multiplexed : {true, false}) {
    SCOPED_TRACE(multiplexed ? "on a multiplexer's thread" : "on its own");
    install::Multiplexer multiplexer(1);
    install::StreamGet get(*client, multiplexed ? &multiplexer : nullptr);
    std::string received;
    const Status fetched = get.get(
        server.url("/slow"), runtime::CancelToken(), [](const install::ResponseHead&) -> Status { return {}; },
        [&](std::string_view piece) -> Status {
          received.append(piece);
          return {};
        });
    ASSERT_TRUE(fetched) << fetched.error().text();
    EXPECT_EQ(received, body);
    const std::uint64_t turns = multiplexed ? multiplexer.turns() : get.turns();
    EXPECT_GT(turns, 0u);
    EXPECT_LT(turns, kPieces / 2);
  }
}

// On a slow link shared by several loops each sees a share of its rate, and a turn's worth of
// bytes takes it tens of milliseconds to bring: the loops then wake a few times a second each
// rather than every few milliseconds, however their requests are spread over them.
TEST(StreamGetTest, TricklingBodiesWakeEachLoopOnlyEveryFewTensOfMilliseconds) {
  constexpr std::size_t kPieces = 250;
  const std::string body = testing::random_bytes(kPieces * 1024, 37);
  testing::HttpsServer server;
  route_trickle(server, body);
  http::ClientOptions options;
  options.extra_ca_file = server.ca_file();
  auto client = http::build_download_client("QuarnelithLauncher/test (linux-x86_64)", true, options);
  ASSERT_TRUE(client);
  struct Case {
    const char* name;
    std::size_t drivers;  // 0: each StreamGet runs its own loop
    std::size_t gets;
  };
  for (const Case& c : {Case{"on its own", 0, 1}, Case{"on one driver", 1, 1}, Case{"four on two drivers", 2, 4}}) {
    SCOPED_TRACE(c.name);
    std::optional<install::Multiplexer> multiplexer;
    if (c.drivers > 0) multiplexer.emplace(c.drivers);
    std::vector<std::unique_ptr<install::StreamGet>> gets;
    for (std::size_t i = 0; i < c.gets; ++i) {
      gets.push_back(std::make_unique<install::StreamGet>(*client, multiplexer ? &*multiplexer : nullptr));
    }
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::future<std::string>> running;
    for (auto& get : gets) {
      running.push_back(std::async(std::launch::async, [&server, get = get.get()] {
        std::string received;
        const Status fetched = get->get(
            server.url("/slow"), runtime::CancelToken(), [](const install::ResponseHead&) -> Status { return {}; },
            [&](std::string_view piece) -> Status {
              received.append(piece);
              return {};
            });
        return fetched ? received : "failed: " + fetched.error().text();
      }));
    }
    for (auto& one : running) EXPECT_EQ(one.get(), body);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    std::uint64_t turns = multiplexer ? multiplexer->turns() : 0;
    for (const auto& get : gets) turns += get->turns();
    // A turn every 25 ms of the transfers' time for each loop, and a few as the bodies start.
    const std::size_t loops = c.drivers > 0 ? c.drivers : c.gets;
    const auto bound = loops * (static_cast<std::uint64_t>(elapsed / 25ms) + 8);
    EXPECT_GT(turns, 0u);
    EXPECT_LE(turns, bound) << "in " << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
  }
}

// Requests to a server that answered over HTTP/1.1 leave the driver: the later ones run on the
// caller's thread and ride a kept-alive connection of their own, as without a multiplexer.
// Over HTTP/2 they stay on the driver's thread.
TEST_F(TransferTest, AStreamGetLeavesItsDriverOnceTheServerAnswersOverHttp11) {
  testing::NginxServer nginx(content_);
  const auto build = publish({{"data.bin", testing::random_bytes(kChunk, 23)}}, kChunk);
  struct Case {
    std::string name;
    std::string base_url;
    bool stays;
  };
  std::vector<Case> cases = {{"HTTP/1.1", server_.base_url(), false}};
  if (nginx.started()) cases.push_back({"HTTP/2", nginx.base_url(), true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install::Multiplexer multiplexer(1);
    install::StreamGet get(context_.download_client, &multiplexer);
    std::vector<std::thread::id> ran_on;
    for (int i = 0; i < 3; ++i) {
      const Status fetched = get.get(
          c.base_url + build.chunk_path(0, 0), runtime::CancelToken(),
          [](const install::ResponseHead&) -> Status { return {}; },
          [&](std::string_view) -> Status {
            ran_on.push_back(std::this_thread::get_id());
            return {};
          });
      ASSERT_TRUE(fetched) << fetched.error().text();
    }
    ASSERT_FALSE(ran_on.empty());
    EXPECT_NE(ran_on.front(), std::this_thread::get_id());
    EXPECT_EQ(ran_on.back() == std::this_thread::get_id(), !c.stays);
  }
  const auto requests = server_.server().requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].remote_port, requests[2].remote_port);
}

}  // namespace
}  // namespace quarnelith
