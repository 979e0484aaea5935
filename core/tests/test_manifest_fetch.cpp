// The install context and the manifest fetch with its attempts, back-off and cancellation.
#include <chrono>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarnelith/engine.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/runtime/cancel.hpp"
#include "quarnelith/runtime/clock.hpp"
#include "quarnelith/runtime/random.hpp"
#include "quarnelith/runtime/runtime.hpp"
#include "transfer_fixture.hpp"

namespace quarnelith {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Fault;

// Each test gets its own published build, a content server over the directory holding it, and an
// engine that trusts both the build's signing key and the server's certificate. A test changes the
// engine, the server or the clock, calls fetch(), then compares the result with document_ and the
// server's request count.
class ManifestFetchTest : public ::testing::Test {
 protected:
  // With the default mode a fetch runs through its pauses without the test moving the clock.
  explicit ManifestFetchTest(runtime::ManualClock::Mode mode = runtime::ManualClock::Mode::auto_advance)
      : clock_(std::make_shared<runtime::ManualClock>(mode)) {
    build_ = testing::publish_build(content_, key_, "live", "1.0.0", 1, {{"a", "contents"}}, 4096);
    document_ = testing::read_file(content_ / ("manifests/" + build_.sha256_hex + ".json")).value();
    const DataLayout layout = DataLayout::under(dir_ / "data");
    // The clock and the random numbers are replaced by fixed ones, so the back-off pauses come out
    // the same on each run and can be compared exactly.
    engine_ = engine::make_engine({
        .layout = layout,
        .state = state::StateStore(layout.state_file, state::StateFile{}),
        .trusted_keys = {key_.trusted()},
        .general_client = testing::test_download_client(server_.ca_file()),
        .download_client = testing::test_download_client(server_.ca_file()),
        .runtime = std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{
            .clock = clock_,
            .random = std::make_shared<runtime::SequenceRandom>(std::vector<std::uint64_t>{1u << 30})}),
    });
    config_.channel = "live";
    config_.files_base_url = server_.base_url();
  }

  // A size of 0 stands for the document's real size, so a limit of zero bytes can't be asked for
  // through this helper.
  Result<std::string> fetch(std::uint64_t size = 0) {
    return engine::fetch_manifest(*engine_, config_, build_.manifest->sha256, size == 0 ? document_.size() : size,
                                  cancel_);
  }
  std::string path() const { return testing::ContentServer::manifest_path(build_.sha256_hex); }

  // Declaration order matters: the content directory lies in dir_, and the server is built on that
  // directory. Destruction runs the other way, so the server is gone before its files are.
  testing::TempDir dir_{"quarnelith-manifest-fetch"};
  fs::path content_ = testing::made_dir(dir_ / "content");
  testing::ContentServer server_{content_};
  testing::SigningKey key_ = testing::generate_signing_key();
  std::shared_ptr<runtime::ManualClock> clock_;
  testing::PublishedBuild build_;
  std::string document_;
  std::shared_ptr<Engine> engine_;
  config::ChannelConfig config_;
  // fetch() passes this token on, so a test can cancel a fetch that runs on another thread.
  runtime::CancelToken cancel_;
};

TEST_F(ManifestFetchTest, ReturnsTheDocumentBytes) {
  auto fetched = fetch();
  ASSERT_TRUE(fetched) << fetched.error().text();
  EXPECT_EQ(*fetched, document_);
  EXPECT_EQ(server_.request_count(path()), 1u);
}

// One row of the table: what the server does wrong, how often, and how many requests the fetch
// should then make before it succeeds or gives up.
struct FetchCase {
  std::string name;
  Fault fault;
  std::size_t times;
  std::uint64_t size_delta;  // subtracted from the document's size as the size limit
  std::size_t requests;
  std::string code;  // empty: success
};

// GoogleTest finds this by its name and prints the case name in messages instead of the raw bytes
// of the struct.
void PrintTo(const FetchCase& test, std::ostream* out) { *out << test.name; }

class ManifestAttemptsTest : public ManifestFetchTest, public ::testing::WithParamInterface<FetchCase> {};

TEST_P(ManifestAttemptsTest, RetriesOnlyRetryableErrorsAtMostFourTimes) {
  const FetchCase& test = GetParam();
  // Zero times means no fault at all; the case then fails through its size limit alone.
  if (test.times > 0) server_.inject(path(), test.fault, test.times);
  log::Capture capture;
  auto fetched = fetch(document_.size() - test.size_delta);
  EXPECT_EQ(server_.request_count(path()), test.requests);
  const auto warnings = capture.messages(log::Level::Warn, "quarnelith_core::engine");
  // A warning belongs to a failed attempt that is followed by another, so the last attempt leaves
  // none: four requests give warnings numbered 1 to 3.
  ASSERT_EQ(warnings.size(), test.requests - 1);
  for (std::size_t i = 0; i < warnings.size(); ++i) {
    EXPECT_TRUE(warnings[i].starts_with(fmt::format("manifest attempt {} failed: ", i + 1))) << warnings[i];
  }
  // The largest pause of each step: h + h.
  const std::vector<runtime::Duration> pauses{800ms, 1600ms, 3200ms};
  // The whole list is compared, so an extra pause fails too. Three requests, for example, must
  // have slept 800ms and then 1600ms.
  EXPECT_EQ(clock_->sleeps(), std::vector<runtime::Duration>(pauses.begin(), pauses.begin() + (test.requests - 1)));
  if (test.code.empty()) {
    ASSERT_TRUE(fetched) << fetched.error().text();
    EXPECT_EQ(*fetched, document_);
    return;
  }
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().code, test.code);
  EXPECT_TRUE(fetched.error().details.starts_with("manifest: ")) << fetched.error().details;
}

// A 404 ends the fetch at the first request, while 503, 429, a cut-off body and an oversized one
// are tried again. With size_delta 1 the limit is one byte below the real document, so the
// unchanged answer is too large all four times.
INSTANTIATE_TEST_SUITE_P(
    Faults, ManifestAttemptsTest,
    ::testing::Values(FetchCase{"not_found_once", Fault::http_status(404), 1, 0, 1, "not_found"},
                      FetchCase{"unavailable_four_times", Fault::http_status(503), 4, 0, 4, "server_error"},
                      FetchCase{"rate_limited_then_served", Fault::http_status(429), 2, 0, 3, ""},
                      FetchCase{"cut_short_then_served", Fault::cut_short(), 1, 0, 2, ""},
                      FetchCase{"longer_than_declared_size", Fault{}, 0, 1, 4, "response_too_large"},
                      FetchCase{"streamed_past_the_size", Fault::long_body(1), 4, 0, 4, "response_too_large"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST_F(ManifestFetchTest, NotFoundDetailNamesTheRequest) {
  server_.inject(path(), Fault::http_status(404));
  auto fetched = fetch();
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().details, "manifest: GET " + server_.url(path()));
}

// This client is built without the test server's certificate file, so the connection fails before
// a request is counted.
TEST_F(ManifestFetchTest, ServerOutsideTheTrustedCertificatesIsRefused) {
  auto untrusting = http::build_download_client("QuarnelithLauncher/test (linux-x86_64)", true);
  ASSERT_TRUE(untrusting);
  engine_->download_client = std::move(*untrusting);
  engine_->attempt_limit = 1;
  auto fetched = fetch();
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().code, "offline");
  EXPECT_EQ(server_.request_count(path()), 0u);
  // The certificates of a client that does trust the server still work after that.
  engine_->download_client = testing::test_download_client(server_.ca_file());
  // The attempt limit is still 1 here, so this fetch has to succeed at its first try.
  EXPECT_TRUE(fetch());
}

// The engine's limit can lower the number of attempts: with 2 set, a server that keeps answering
// 503 sees two requests, not four.
TEST_F(ManifestFetchTest, AttemptLimitBelowFourIsKept) {
  engine_->attempt_limit = 2;
  server_.inject(path(), Fault::http_status(503), testing::ContentServer::always);
  EXPECT_FALSE(fetch());
  EXPECT_EQ(server_.request_count(path()), 2u);
}

// With the blocking clock a pause lasts until the test advances the time or cancels, which lets a
// test act in the middle of one.
class ManifestCancelTest : public ManifestFetchTest {
 protected:
  ManifestCancelTest() : ManifestFetchTest(runtime::ManualClock::Mode::blocking) {}
};

TEST_F(ManifestCancelTest, CancelDuringTheSecondPauseEndsAtOnce) {
  server_.inject(path(), Fault::http_status(503), testing::ContentServer::always);
  auto running = std::async(std::launch::async, [&] { return fetch(); });
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(800ms);  // the first pause ends; the second request fails and pauses again
  // The count of recorded sleeps is awaited first, because the sleeper of the first pause could
  // still satisfy wait_for_sleepers(1) just after the advance.
  ASSERT_TRUE(testing::eventually([&] { return clock_->sleeps().size() == 2; }));
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  // Nobody advances the clock again, so only the cancellation can end this pause and let get()
  // return.
  cancel_.cancel();
  auto fetched = running.get();
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().code, "cancelled");
  EXPECT_EQ(fetched.error().details, "");
  EXPECT_EQ(server_.request_count(path()), 2u);
}

TEST_F(ManifestCancelTest, CancelDuringARequestEndsAtOnce) {
  server_.inject(path(), Fault::slow(60s));
  auto running = std::async(std::launch::async, [&] { return fetch(); });
  // Cancelling before the server has seen the request would test a fetch that had not reached it
  // yet.
  ASSERT_TRUE(testing::eventually([&] { return server_.request_count(path()) > 0; }));
  cancel_.cancel();
  auto fetched = running.get();
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().code, "cancelled");
}

TEST_F(ManifestFetchTest, InstallContextCopiesTheOperationsValues) {
  config_.download_concurrency = 64;
  auto progress = std::make_shared<InstallProgress>();
  auto context = engine::make_install_context(*engine_, config_, progress, cancel_);
  EXPECT_EQ(context.download_concurrency, 64u);
  // The same engine set-up gives an install six attempts, although its manifest fetch stops after
  // four.
  EXPECT_EQ(context.attempt_limit, 6u);
  EXPECT_EQ(context.files_base_url, server_.base_url());
  EXPECT_EQ(context.layout.root, engine_->layout.root);
  EXPECT_EQ(context.progress, progress);
  // The context must hold the same token, not merely an equal state, or a later cancel would not
  // reach the install.
  EXPECT_TRUE(context.cancel.same_as(cancel_));
  EXPECT_EQ(context.runtime, engine_->runtime);
}

}  // namespace
}  // namespace quarnelith
