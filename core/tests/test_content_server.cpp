// The fault-injecting content server of the test helpers, seen through a plain HTTPS client.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#include "quarnelith/testing/content_server.hpp"

#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

namespace quarnelith::testing {
namespace {

using namespace std::chrono_literals;

// Checks a local HTTPS server that publishes a directory and spoils chosen answers on request. The
// fixture builds a temporary tree, starts the server on its pub subdirectory and hands out clients
// that trust the server's own CA file. The tests queue faults for a path or switch on random ones,
// fetch over the network, and compare status, headers and body with the bytes held in chunk_.
// Request and fault counters belong to the server, so they add up over a whole test, and exact
// totals depend on how many fetches came before.
const std::string kSha = "ab" + std::string(62, '1');

class ContentServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "quarnelith-content-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // Multiplying by 31, an odd number, makes the byte values run through 256 steps before
    // repeating, so neighbouring bytes differ and a shifted or altered body shows up.
    for (int i = 0; i < 3000; ++i) chunk_.push_back(static_cast<char>(i * 31 + 7));
    write(ContentServer::chunk_path(kSha), chunk_);
    write(ContentServer::manifest_path(kSha), R"({"payload":"x"})");
    // This file really exists one level above the served directory, so a 404 for it means the path
    // was refused and not that there was nothing to find.
    write("/secret", "outside the published tree");
    server_ = std::make_unique<ContentServer>(root_ / "pub");
  }
  void TearDown() override {
    // The server goes first, so it is no longer there to serve the tree while the tree is being
    // removed.
    server_.reset();
    std::filesystem::remove_all(root_);
  }

  void write(const std::string& path, const std::string& content) {
    // The leading slash has to go: joining an absolute path with operator/ would discard root_ and
    // write to the real filesystem root.
    auto file = (path == "/secret" ? root_ : root_ / "pub") / path.substr(1);
    std::filesystem::create_directories(file.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the content is
    // on disk before the server starts.
    std::ofstream(file, std::ios::binary) << content;
  }

  // Verification stays on and uses the server's CA file, so a fetch succeeds only if the
  // certificate also fits 127.0.0.1. The ten second read timeout keeps a stalled answer from
  // hanging the test.
  std::unique_ptr<httplib::SSLClient> client() {
    auto cli = std::make_unique<httplib::SSLClient>("127.0.0.1", server_->server().port());
    cli->set_ca_cert_path(server_->ca_file().c_str());
    cli->enable_server_certificate_verification(true);
    cli->set_read_timeout(10, 0);
    return cli;
  }

  // A new client per call means a new connection, so an answer broken by one fault cannot disturb
  // the next fetch.
  httplib::Result get(const std::string& path) { return client()->Get(path); }

  std::filesystem::path root_;
  std::string chunk_;
  std::unique_ptr<ContentServer> server_;
};

TEST_F(ContentServerTest, ServesThePublishedTreeAndCountsEveryPath) {
  const std::string chunk = ContentServer::chunk_path(kSha);
  EXPECT_EQ(chunk, "/chunks/ab/" + kSha + ".zst");
  EXPECT_EQ(server_->url(chunk).rfind("https://127.0.0.1:", 0), 0u);

  for (int i = 0; i < 2; ++i) {
    auto res = get(chunk);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, chunk_);
    EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(chunk_.size()));
  }
  auto manifest = get(ContentServer::manifest_path(kSha));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->body, R"({"payload":"x"})");
  EXPECT_EQ(manifest->get_header_value("Content-Type"), "application/json");

  // A missing file, a directory and two ways out of the tree, one plain and one percent-encoded.
  // Both escapes would resolve to the existing secret file if they were followed.
  for (const std::string path : {"/chunks/ab/missing.zst", "/chunks/ab", "/../secret", "/chunks/..%2f..%2fsecret"}) {
    auto res = get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
  }
  EXPECT_EQ(server_->request_count(chunk), 2u);
  EXPECT_EQ(server_->request_count(ContentServer::manifest_path(kSha)), 1u);
  // Two chunk fetches, one manifest fetch and four refused paths make 7, so refused requests count
  // too, while the next check shows that an ordinary 404 is not a fault.
  EXPECT_EQ(server_->total_requests(), 7u);
  EXPECT_EQ(server_->faulted_requests(), 0u);
}

TEST_F(ContentServerTest, EachFaultSpoilsOneAnswerAsDeclared) {
  const std::string path = ContentServer::chunk_path(kSha);
  const std::size_t n = chunk_.size();
  struct Case {
    const char* name;
    Fault fault;
    std::function<void(httplib::Result&)> check;
  };
  auto status_is = [&](int status) {
    // The status is captured by value because the returned check runs after status_is has returned
    // and its parameter is gone.
    return [&, status](httplib::Result& res) {
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, status);
      EXPECT_NE(res->body, chunk_);
    };
  };
  const std::vector<Case> cases = {
      {"404", Fault::http_status(404), status_is(404)},
      {"429", Fault::http_status(429), status_is(429)},
      {"503", Fault::http_status(503), status_is(503)},
      {"403", Fault::http_status(403), status_is(403)},
      {"one byte", Fault::one_byte(),
       [&](httplib::Result& res) {
         ASSERT_TRUE(res);
         EXPECT_EQ(res->body, chunk_.substr(0, 1));
       }},
      {"corrupt", Fault::corrupt(),
       [&](httplib::Result& res) {
         ASSERT_TRUE(res);
         // Equal length is asserted first, since the loop below indexes both strings up to n.
         ASSERT_EQ(res->body.size(), n);
         std::size_t differing = 0;
         for (std::size_t i = 0; i < n; ++i) differing += res->body[i] != chunk_[i];
         EXPECT_EQ(differing, 1u);
       }},
      {"short by one", Fault::short_body(),
       [&](httplib::Result& res) {
         ASSERT_TRUE(res);
         EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(n - 1));
         EXPECT_EQ(res->body, chunk_.substr(0, n - 1));
       }},
      {"long by one", Fault::long_body(),
       [&](httplib::Result& res) {
         ASSERT_TRUE(res);
         // Without a declared length the client takes whatever arrives, which is how the extra
         // byte becomes visible: 3001 bytes for a file of 3000.
         EXPECT_FALSE(res->has_header("Content-Length"));
         EXPECT_EQ(res->body.size(), n + 1);
         EXPECT_EQ(res->body.substr(0, n), chunk_);
       }},
      {"cut short", Fault::cut_short(100), [&](httplib::Result& res) { EXPECT_TRUE(!res || res->body.size() < n); }},
      {"slow", Fault::slow(20ms),
       [&](httplib::Result& res) {
         ASSERT_TRUE(res);
         EXPECT_EQ(res->body, chunk_);
       }},
  };
  std::size_t requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->inject(path, c.fault);
    auto spoiled = get(path);
    c.check(spoiled);
    // One injection spoils one answer; the next one is whole again.
    auto whole = get(path);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->body, chunk_);
    // Ten cases with two fetches each give 20 requests. A fetch silently repeated by the client
    // would break the exact count checked below.
    requests += 2;
  }
  EXPECT_EQ(server_->request_count(path), requests);
  // The slow case counts as a fault as well, although its body arrives whole.
  EXPECT_EQ(server_->faulted_requests(), cases.size());

  // A declared length above the file's: only the head is read.
  server_->inject(path, Fault::declared_too_long(1));
  std::string declared;
  std::size_t body_bytes = 0;
  auto res = client()->Get(
      path,
      [&](const httplib::Response& head) {
        declared = head.get_header_value("Content-Length");
        // Returning false makes the client give up after the headers, so the receiver below never
        // runs and body_bytes stays 0.
        return false;
      },
      [&](const char*, std::size_t length) {
        body_bytes += length;
        return true;
      });
  EXPECT_EQ(body_bytes, 0u);
  EXPECT_EQ(declared, std::to_string(n + 1));
}

TEST_F(ContentServerTest, InjectedFaultsAreUsedUpInOrderBeforeRandomOnes) {
  const std::string path = ContentServer::chunk_path(kSha);
  server_->inject(path, Fault::http_status(503), 2);
  server_->inject(path, Fault::http_status(404));
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) statuses.push_back(get(path)->status);
  // The queue is first in, first out: the 503 is used twice, then the 404 once, and the fourth
  // request finds the queue empty.
  EXPECT_EQ(statuses, (std::vector<int>{503, 503, 404, 200}));

  // With this count the fault is not used up by requests and lasts until clear_faults.
  server_->inject(path, Fault::http_status(403), ContentServer::always);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get(path)->status, 403);
  server_->clear_faults();
  EXPECT_EQ(get(path)->status, 200);
}

TEST_F(ContentServerTest, RandomFaultsFollowTheirSeed) {
  const std::string path = ContentServer::chunk_path(kSha);
  auto run = [&](std::uint64_t seed) {
    // Setting the faults again with the same seed restarts the sequence, so two runs on one server
    // can be compared.
    server_->set_random_faults(0.5, {Fault::http_status(503), Fault::http_status(429)}, seed);
    std::vector<int> statuses;
    for (int i = 0; i < 24; ++i) statuses.push_back(get(path)->status);
    return statuses;
  };
  const auto first = run(7);
  EXPECT_EQ(run(7), first);
  // At a rate of 0.5 the 24 answers must include whole ones and both kinds of fault. The fixed
  // seed keeps this from varying between runs.
  EXPECT_NE(std::count(first.begin(), first.end(), 200), 0);
  EXPECT_NE(std::count(first.begin(), first.end(), 503), 0);
  EXPECT_NE(std::count(first.begin(), first.end(), 429), 0);

  server_->set_random_faults(1.0, {Fault::one_byte()}, 1);
  EXPECT_EQ(get(path)->body.size(), 1u);
  server_->set_random_faults(0.0, {Fault::one_byte()}, 1);
  EXPECT_EQ(get(path)->body, chunk_);
}

// Parallel downloads see exact counts and each injected fault exactly once.
TEST_F(ContentServerTest, CountsStayExactUnderParallelRequests) {
  const std::string path = ContentServer::chunk_path(kSha);
  server_->inject(path, Fault::http_status(503), 5);
  std::atomic<int> unavailable{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      // Each thread has its own client and reuses it for four requests, so 16 threads make 64
      // requests in total.
      auto cli = client();
      for (int i = 0; i < 4; ++i) {
        auto res = cli->Get(path);
        if (res && res->status == 503) ++unavailable;
      }
    });
  }
  // The counters are read only after the joins, when no request is still running.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(server_->request_count(path), 64u);
  EXPECT_EQ(unavailable.load(), 5);
  EXPECT_EQ(server_->faulted_requests(), 5u);
}

}  // namespace
}  // namespace quarnelith::testing
