/*
 * Exercises fetching a channel's configuration over HTTPS and the cache record kept on disk beside
 * it. Most tests plant a cache record, give a local server its reply, call fetch_config on a real
 * engine, and then compare the returned result, the requests the server recorded and the cache
 * file. Together they fix which answers replace the record, which refresh it, which fall back to
 * it and which delete it. The last tests run the qcore command as a separate process, where
 * nothing but the data directory links one run to the next.
 */
#include "quarnelith/remote.hpp"

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quarnelith/engine.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/testing/https_server.hpp"
#include "quarnelith/testing/temp_dir.hpp"
#include "quarnelith/util.hpp"

namespace quarnelith {
namespace {

namespace fs = std::filesystem;
using testing::HttpsServer;
using testing::RecordedRequest;
using testing::Reply;
using Handler = testing::Handler;

// Seeded into the engine's state, so the install header of a request can be compared with a known
// value.
constexpr std::string_view kInstallId = "0b0e8c36-4f1d-4c1e-9a55-3f2a6c1d7e90";
// The sample documents use a host below this name and are accepted, so the policy covers
// subdomains as well.
constexpr std::string_view kAllowed = "quarnelith.example";
// Two valid documents for channel live, told apart by their poll interval.
const std::string kCachedDoc =
    R"({"schema":1,"channel":"live","files_base_url":"https://cdn.quarnelith.example/files","poll_interval_secs":700})";
// A result with 900 took its body from this answer and one with 700 from the cache. That tells the
// bodies apart even after a 304, when the source is Network but the text is the cached one.
const std::string kServedDoc =
    R"({"schema":1,"channel":"live","files_base_url":"https://cdn.quarnelith.example/files","poll_interval_secs":900})";
// Milliseconds, like util::now_ms(), and in the past, so a refreshed time can be told from the
// planted one.
constexpr std::int64_t kCachedAt = 1'700'000'000'000;

// Assigning the header list drops whatever Reply::text put there. Without an etag the reply has no
// ETag header at all, which is different from an empty one.
Reply document(int status, std::string body, std::optional<std::string> etag = std::nullopt) {
  Reply reply = Reply::text(status, std::move(body));
  reply.headers = {{"Content-Type", "application/json"}};
  if (etag) reply.headers.emplace_back("ETag", *etag);
  return reply;
}

// Builds an engine whose clients talk to a local HTTPS server and whose files live in a temporary
// directory. The cache helpers work on the same directory as the engine, so a test can prepare the
// state before a fetch and inspect it afterwards.
class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override { engine_ = make_engine(server_.base_url()); }

  // A test can call this again to get an engine with another base address on the same directory
  // and server.
  std::shared_ptr<Engine> make_engine(std::string base_url) {
    DataLayout layout = DataLayout::under(root_.path());
    // Created up front because tests plant cache files before the engine has written anything.
    fs::create_directories(layout.cache);
    state::StateFile file;
    file.install_id = std::string(kInstallId);
    http::ClientOptions options;
    // The server's certificate doesn't chain to a public authority, so the clients need its CA
    // file or the TLS handshake would fail.
    options.extra_ca_file = server_.ca_file();
    auto general = http::build_client("QuarnelithLauncher/test (linux-x86_64)", true, options);
    auto download = http::build_download_client("QuarnelithLauncher/test (linux-x86_64)", true, options);
    EXPECT_TRUE(general && download);
    return engine::make_engine({
        .layout = layout,
        .state = state::StateStore(layout.state_file, std::move(file)),
        .general_client = std::move(*general),
        .download_client = std::move(*download),
        .content_base_url = std::move(base_url),
        .launcher_version = "0.1.0",
        .url_policy = config::UrlPolicy{{std::string(kAllowed)}, false},
    });
  }

  // Spells the path out instead of asking remote::cached_config_path, which refuses invalid names;
  // one test needs a file under such a name. It also pins the file name itself.
  fs::path cache_file(std::string_view channel = "live") const {
    return root_.path() / "cache" / ("config-" + std::string(channel) + ".json");
  }
  // A failed ASSERT leaves only this helper, not the test that called it; the test still ends up
  // marked as failed.
  void write_cache(const remote::CachedConfig& cached, std::string_view channel = "live") {
    ASSERT_TRUE(remote::save_cached_config(cache_file(channel), cached));
  }
  // Returns nothing for a missing file. A file that doesn't parse also returns nothing, but
  // records a test failure first.
  std::optional<remote::CachedConfig> read_cache(std::string_view channel = "live") const {
    auto text = testing::read_file(cache_file(channel));
    if (!text) return std::nullopt;
    auto parsed = remote::parse_cached_config(*text);
    EXPECT_TRUE(parsed) << parsed.error().text();
    return parsed ? std::optional(*parsed) : std::nullopt;
  }
  std::vector<RecordedRequest> config_requests() const { return server_.requests(); }
  // Loops call this once per case, and the newer handler takes over the route. Handlers that
  // capture the loop variable by reference rely on the fetch finishing within the same iteration.
  void serve(Handler handler) { server_.route("/v1/config/live", std::move(handler)); }

  // Members are destroyed in reverse order, so the directory, declared first, outlives the server
  // and the engine that use it.
  testing::TempDir root_;
  HttpsServer server_;  // before the engine, so the clients go first
  std::shared_ptr<Engine> engine_;
};

TEST_F(RemoteTest, InvalidChannelNamesTouchNeitherNetworkNorDisk) {
  write_cache({"\"v1\"", kCachedAt, kCachedDoc}, "Live");  // planted under the refused name
  // Covers a capital, a leading hyphen, the empty name, 33 characters, a slash, a path that climbs
  // out of the cache directory, and a trailing newline that a loose pattern match might let
  // through.
  for (const std::string& name :
       std::vector<std::string>{"Live", "-live", "", std::string(33, 'a'), "li/ve", "../live", "live\n"}) {
    auto fetched = remote::fetch_config(engine::config_endpoint(*engine_), name);
    ASSERT_FALSE(fetched) << name;
    EXPECT_EQ(fetched.error().code, "invalid_channel");
    EXPECT_EQ(fetched.error().message, name + " is not a valid channel.");
    EXPECT_EQ(fetched.error().details, "");
    EXPECT_FALSE(remote::cached_config_path(engine_->layout.cache, name));
    // For "Live" a valid record does exist on disk, so an empty result shows that the name is
    // checked before the file is opened.
    EXPECT_FALSE(remote::load_cached_config(engine_->layout.cache, engine_->url_policy, name)) << name;
    EXPECT_FALSE(engine::cached_config_for_channel(*engine_, name)) << name;
  }
  EXPECT_EQ(server_.request_count(), 0u);
  // The upper bound is 32 characters, one fewer than the refused name above. A digit may come
  // first and a hyphen may follow it.
  EXPECT_TRUE(remote::is_valid_channel_name(std::string(32, 'a')));
  EXPECT_TRUE(remote::is_valid_channel_name("0-beta"));
}

TEST_F(RemoteTest, FirstFetchSendsInstallIdWithoutConditionAndCachesTheDocument) {
  serve([](const auto&) { return document(200, kServedDoc, "\"v2\""); });
  // A lower bound for fetched_at, taken before the request so that the comparison doesn't depend
  // on how long it takes.
  std::int64_t before = util::now_ms();
  auto fetched = remote::fetch_config(engine::config_endpoint(*engine_), "live");
  ASSERT_TRUE(fetched) << fetched.error().debug();
  EXPECT_EQ(fetched->source, remote::ConfigSource::Network);
  EXPECT_EQ(fetched->config->poll_interval_secs, 900u);
  EXPECT_GE(fetched->fetched_at, before);
  EXPECT_FALSE(fetched->fallback_error);

  auto seen = config_requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1/config/live");
  EXPECT_EQ(seen[0].header("X-Quarnelith-Install"), kInstallId);
  EXPECT_EQ(seen[0].header("If-None-Match"), std::nullopt);

  // The record keeps the served text byte for byte, and its time is the same one the caller
  // received.
  EXPECT_EQ(read_cache(), (remote::CachedConfig{"\"v2\"", fetched->fetched_at, kServedDoc}));
  // The file is the record in the launcher's pretty form.
  EXPECT_TRUE(testing::read_file(cache_file())->starts_with("{\n  \"etag\": \"\\\"v2\\\"\",\n  \"fetched_at\": "));
}

TEST_F(RemoteTest, EntityTagOfTheAnswerIsStoredOnlyWhenItIsHeaderText) {
  struct Case {
    const char* name;
    std::optional<std::string> sent;
    std::optional<std::string> stored;
  };
  // A tab is permitted in a header value and is kept. The bytes above 0x7F in the last case cause
  // the tag to be dropped, while the document is still cached.
  const std::vector<Case> cases = {
      {"none", std::nullopt, std::nullopt},
      {"plain", "\"abc\"", "\"abc\""},
      {"weak with a tab", "W/\"a\tb\"", "W/\"a\tb\""},
      {"not ASCII", "\"\xc3\xa9\"", std::nullopt},
  };
  for (const auto& c : cases) {
    serve([&](const auto&) { return document(200, kServedDoc, c.sent); });
    auto fetched = remote::fetch_config(engine::config_endpoint(*engine_), "live");
    ASSERT_TRUE(fetched) << c.name << ": " << fetched.error().debug();
    ASSERT_TRUE(read_cache()) << c.name;
    EXPECT_EQ(read_cache()->etag, c.stored) << c.name;
    // Starts the next case without a record, so a tag left over from this one can't satisfy its
    // check.
    fs::remove(cache_file());
  }
}

TEST_F(RemoteTest, CachedEntityTagIsSentOnlyWhenItIsHeaderText) {
  struct Case {
    const char* name;
    std::optional<std::string> etag;
    std::optional<std::string> expected;
  };
  // The line break case would begin a second header line if the tag were sent as it stands, which
  // is why the loop also looks for X-Injected. A tag that can't be sent leaves an ordinary
  // unconditional request.
  const std::vector<Case> cases = {
      {"valid", "\"v1\"", "\"v1\""},
      {"null", std::nullopt, std::nullopt},
      {"line break", "\"v1\"\r\nX-Injected: yes", std::nullopt},
      {"control character", std::string("\"v\x01\""), std::nullopt},
      {"not ASCII", "\"\xc3\xa9\"", std::nullopt},
  };
  serve([](const auto&) { return document(200, kServedDoc, "\"v2\""); });
  for (const auto& c : cases) {
    // Planted again for each case, because the 200 answer of the previous round replaced the
    // record with one tagged "v2".
    write_cache({c.etag, kCachedAt, kCachedDoc});
    // The server's list of requests grows over the whole loop, so the check is for one more than
    // before.
    std::size_t before = server_.request_count();
    auto fetched = remote::fetch_config(engine::config_endpoint(*engine_), "live");
    ASSERT_TRUE(fetched) << c.name << ": " << fetched.error().debug();
    auto seen = config_requests();
    ASSERT_EQ(seen.size(), before + 1) << c.name;
    EXPECT_EQ(seen.back().header("If-None-Match"), c.expected) << c.name;
    EXPECT_EQ(seen.back().header("X-Injected"), std::nullopt) << c.name;
  }
}

TEST_F(RemoteTest, NotModifiedKeepsTheCachedConfigAndRefreshesItsTime) {
  write_cache({"\"v1\"", kCachedAt, kCachedDoc});
  // Answers 304 only to the matching tag. A request without it would get the document with 900 and
  // fail the interval check below.
  serve([](const RecordedRequest& request) {
    return request.header("If-None-Match") == "\"v1\"" ? document(304, "") : document(200, kServedDoc, "\"v2\"");
  });
  std::int64_t before = util::now_ms();
  auto fetched = remote::fetch_config(engine::config_endpoint(*engine_), "live");
  ASSERT_TRUE(fetched) << fetched.error().debug();
  // The server confirmed the document, so it counts as fresh from the network although its text
  // was read from disk.
  EXPECT_EQ(fetched->source, remote::ConfigSource::Network);
  EXPECT_EQ(fetched->config->poll_interval_secs, 700u);
  EXPECT_GE(fetched->fetched_at, before);
  // Tag and body stay as they were; the time alone moves from the planted value to that of the
  // fetch.
  EXPECT_EQ(read_cache(), (remote::CachedConfig{"\"v1\"", fetched->fetched_at, kCachedDoc}));
  auto seen = config_requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("If-None-Match"), "\"v1\"");
  EXPECT_EQ(seen[0].header("X-Quarnelith-Install"), kInstallId);
}

TEST_F(RemoteTest, NotModifiedWithoutCacheIsAnHttpError) {
  // No condition was sent, so a 304 has no document to refer to. It is treated as an unexpected
  // status, and nothing is cached.
  serve([](const auto&) { return document(304, ""); });
  auto fetched = remote::fetch_config(engine::config_endpoint(*engine_), "live");
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().code, "http_error");
  EXPECT_EQ(fetched.error().message, "The server answered with HTTP 304.");
  EXPECT_EQ(fetched.error().details, "GET " + server_.url("/v1/config/live"));
  EXPECT_FALSE(fs::exists(cache_file()));
}

// A 404 is a definite answer that the channel is gone, unlike a server error or a lost connection.
// Falling back would keep a removed channel alive, so the record is deleted and the error isn't
// retryable.
TEST_F(RemoteTest, NotFoundRemovesTheCacheAndNeverFallsBack) {
  write_cache({"\"v1\"", kCachedAt, kCachedDoc});
  serve([](const auto&) { return document(404, "no such channel"); });
  auto fetched = remote::fetch_config(engine::config_endpoint(*engine_), "live");
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().code, "unknown_channel");
  EXPECT_EQ(fetched.error().message, "The live channel does not exist.");
  EXPECT_EQ(fetched.error().kind, ErrorKind::InvalidData);
  EXPECT_FALSE(fetched.error().retryable);
  EXPECT_EQ(fetched.error().details, server_.url("/v1/config/live"));
  EXPECT_FALSE(fs::exists(cache_file()));
  // The request was conditional, so the record had been read and was usable before the answer
  // caused its removal.
  EXPECT_EQ(config_requests().at(0).header("If-None-Match"), "\"v1\"");
}

// A failed answer falls back to a valid cache, leaving the file as it was, and is the error
// itself without one.
struct FailureCase {
  const char* name;
  Reply reply;
  // Expected as fallback_error when a cache exists and as the error itself when none does; both
  // tests share this list.
  const char* code;
};

std::vector<FailureCase> failure_cases() {
  // One byte over the limit. A chunked reply announces no length in advance, so the limit has to
  // be applied to the bytes as they arrive.
  Reply oversized = document(200, std::string(remote::kConfigBodyLimit + 1, ' '));
  oversized.shape = Reply::Shape::Chunked;
  // Success isn't enough: a 203 with a valid document is refused like the redirect. The document
  // for another channel brings a tag of its own, which must not get into the cached record.
  return {
      {"server error", document(503, "busy"), "server_error"},
      {"rate limited", document(429, ""), "rate_limited"},
      {"other success status", document(203, kServedDoc), "http_error"},
      {"redirect", document(301, ""), "http_error"},
      {"invalid document", document(200, R"({"schema":1,"channel":"beta"})", "\"v9\""), "invalid_config"},
      {"untrusted files address",
       document(200, R"({"schema":1,"channel":"live","files_base_url":"https://evil.example/f"})"), "untrusted_url"},
      {"oversized body", oversized, "response_too_large"},
  };
}

TEST_F(RemoteTest, FailedAnswersFallBackToAValidCache) {
  for (const auto& c : failure_cases()) {
    // Gives each case the same starting record, so the result doesn't depend on the cases before
    // it.
    write_cache({"\"v1\"", kCachedAt, kCachedDoc});
    std::string file_before = *testing::read_file(cache_file());
    serve([&](const auto&) { return c.reply; });
    // Declared inside the loop, so the count of one warning below applies to this case alone.
    log::Capture capture;
    auto fetched = remote::fetch_config(engine::config_endpoint(*engine_), "live");
    ASSERT_TRUE(fetched) << c.name << ": " << fetched.error().debug();
    EXPECT_EQ(fetched->source, remote::ConfigSource::Cache) << c.name;
    EXPECT_EQ(fetched->fetched_at, kCachedAt) << c.name;
    EXPECT_EQ(fetched->config->poll_interval_secs, 700u) << c.name;
    ASSERT_TRUE(fetched->fallback_error) << c.name;
    EXPECT_EQ(fetched->fallback_error->code, c.code) << c.name;
    // Unlike a 304, a failed answer must not touch the time or the tag: the file stays identical
    // byte for byte.
    EXPECT_EQ(testing::read_file(cache_file()), file_before) << c.name;
    auto warnings = capture.messages(log::Level::Warn, "quarnelith_core::remote");
    ASSERT_EQ(warnings.size(), 1u) << c.name;
    EXPECT_EQ(warnings[0], "config for live unavailable, using cache: " + fetched->fallback_error->text()) << c.name;
  }
}

// No cleanup is needed between cases, because a failed answer may not create a cache file; the
// last check holds that for each of them.
TEST_F(RemoteTest, FailedAnswersWithoutCacheAreTheError) {
  for (const auto& c : failure_cases()) {
    serve([&](const auto&) { return c.reply; });
    auto fetched = remote::fetch_config(engine::config_endpoint(*engine_), "live");
    ASSERT_FALSE(fetched) << c.name;
    EXPECT_EQ(fetched.error().code, c.code) << c.name;
    EXPECT_FALSE(fs::exists(cache_file())) << c.name;
  }
}

TEST_F(RemoteTest, UnreachableServerFallsBackToTheCache) {
  write_cache({"\"v1\"", kCachedAt, kCachedDoc});
  // With the listener gone the connection itself fails, so there is no HTTP status and the error
  // is offline.
  server_.stop();
  log::Capture capture;
  auto fetched = remote::fetch_config(engine::config_endpoint(*engine_), "live");
  ASSERT_TRUE(fetched) << fetched.error().debug();
  EXPECT_EQ(fetched->source, remote::ConfigSource::Cache);
  ASSERT_TRUE(fetched->fallback_error);
  EXPECT_EQ(fetched->fallback_error->code, "offline");
  EXPECT_TRUE(capture.contains("config for live unavailable, using cache: Can't reach the Quarnelith servers."));

  // The same failure without a record to fall back on must surface as the error.
  fs::remove(cache_file());
  auto without = remote::fetch_config(engine::config_endpoint(*engine_), "live");
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().code, "offline");
}

TEST_F(RemoteTest, DetailsNeverShowTheQuery) {
  // A base address carrying a query, as a signed address would.
  engine_ = make_engine(server_.base_url() + "/base?token=secret");
  // The 404 takes the unknown channel path, the 500 is a server error and the 418 is an unexpected
  // status, so different ways of building the details are covered. No cache exists, so the errors
  // reach the caller directly.
  for (int status : {404, 500, 418}) {
    server_.fallback([&](const auto&) { return document(status, ""); });
    auto fetched = remote::fetch_config(engine::config_endpoint(*engine_), "live");
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().details.find("secret"), std::string::npos) << fetched.error().details;
    // The path must survive: dropping the whole address would pass the check above but leave the
    // details of no use.
    EXPECT_NE(fetched.error().details.find("/base"), std::string::npos) << fetched.error().details;
  }
  // A failed connection builds its error without a response, so its details need a check of their
  // own.
  server_.stop();
  auto offline = remote::fetch_config(engine::config_endpoint(*engine_), "live");
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().code, "offline");
  EXPECT_EQ(offline.error().details.find("secret"), std::string::npos) << offline.error().details;
}

TEST_F(RemoteTest, UnusableCacheIsLoggedIgnoredAndLeftInPlace) {
  // The record itself is well formed, but its body belongs to channel beta, so it fails validation
  // for live.
  write_cache({"\"v1\"", kCachedAt, R"({"schema":1,"channel":"beta"})"});
  std::string file_before = *testing::read_file(cache_file());
  serve([](const auto&) { return document(503, ""); });
  log::Capture capture;
  auto fetched = remote::fetch_config(engine::config_endpoint(*engine_), "live");
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().code, "server_error");
  // The tag must be held back along with the body: a 304 in reply would leave the launcher with no
  // document it can use.
  EXPECT_EQ(config_requests().at(0).header("If-None-Match"), std::nullopt);
  EXPECT_EQ(testing::read_file(cache_file()), file_before);
  auto warnings = capture.messages(log::Level::Warn, "quarnelith_core::remote");
  // Looks at the first warning without fixing the number, so later messages about the same fetch
  // don't matter.
  ASSERT_FALSE(warnings.empty());
  EXPECT_TRUE(warnings[0].starts_with("cached config for live is unusable: The server sent an invalid configuration."))
      << warnings[0];
}

TEST_F(RemoteTest, DamagedCacheIsQuarantinedAndTreatedAsAbsent) {
  // Cut off in the middle of the JSON, so not even the record can be read. Such a file is renamed
  // out of the way, while a readable record with an unusable body stays where it is.
  testing::write_file(cache_file(), "{\"etag\":");
  serve([](const auto&) { return document(200, kServedDoc); });
  auto fetched = remote::fetch_config(engine::config_endpoint(*engine_), "live");
  ASSERT_TRUE(fetched);
  EXPECT_EQ(config_requests().at(0).header("If-None-Match"), std::nullopt);
  std::size_t quarantined = 0;
  // The name continues after the prefix, so the directory is searched for it instead of testing
  // one fixed path.
  for (const auto& entry : fs::directory_iterator(engine_->layout.cache)) {
    if (entry.path().filename().string().starts_with("config-live.corrupt-")) ++quarantined;
  }
  EXPECT_EQ(quarantined, 1u);
}

TEST_F(RemoteTest, CacheWriteFailureIsOnlyAWarning) {
  // Putting a plain file where the directory belongs makes the write fail even for root, which
  // permission bits would not do.
  fs::remove_all(engine_->layout.cache);
  testing::write_file(engine_->layout.cache, "not a directory");
  serve([](const auto&) { return document(200, kServedDoc); });
  log::Capture capture;
  auto fetched = remote::fetch_config(engine::config_endpoint(*engine_), "live");
  ASSERT_TRUE(fetched) << fetched.error().debug();
  EXPECT_EQ(fetched->source, remote::ConfigSource::Network);
  auto warnings = capture.messages(log::Level::Warn, "quarnelith_core::remote");
  // Exactly one warning, about the write. The attempt to read the cache before the request meets
  // the same obstacle and must stay silent.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("config cache: ")) << warnings[0];
}

// Reads the record without contacting the server. With no file there is no result, and
// fallback_error stays empty because no fetch was tried.
TEST_F(RemoteTest, CachedConfigForChannel) {
  EXPECT_FALSE(engine::cached_config_for_channel(*engine_, "live"));
  write_cache({std::nullopt, kCachedAt, kCachedDoc});
  auto cached = engine::cached_config_for_channel(*engine_, "live");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->source, remote::ConfigSource::Cache);
  EXPECT_EQ(cached->fetched_at, kCachedAt);
  EXPECT_EQ(cached->config->poll_interval_secs, 700u);
  EXPECT_FALSE(cached->fallback_error);
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST(RemoteCacheFile, ReadingRules) {
  struct Case {
    const char* text;
    std::optional<remote::CachedConfig> expected;
  };
  // A missing etag and a null one mean the same, and unknown keys are ignored. The array form is
  // read by position: etag, fetched_at, body. A missing fetched_at, a repeated key and text after
  // the record are refused.
  const std::vector<Case> cases = {
      {R"({"etag":"\"a\"","fetched_at":5,"body":"{}"})", remote::CachedConfig{"\"a\"", 5, "{}"}},
      {R"({"fetched_at":5,"body":"{}","other":1})", remote::CachedConfig{std::nullopt, 5, "{}"}},
      {R"({"etag":null,"fetched_at":5,"body":"{}"})", remote::CachedConfig{std::nullopt, 5, "{}"}},
      {R"([null,5,"{}"])", remote::CachedConfig{std::nullopt, 5, "{}"}},
      {R"({"etag":"a","body":"{}"})", std::nullopt},
      {R"({"fetched_at":5,"fetched_at":6,"body":"{}"})", std::nullopt},
      {R"({"fetched_at":5,"body":"{}"} {})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = remote::parse_cached_config(c.text);
    if (c.expected) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().text();
      EXPECT_EQ(*parsed, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(parsed) << c.text;
    }
  }
}

// ---- qcore fetch-config ----

struct QcoreRun {
  // Stays at -1 when the command couldn't be started, and is set to -1 when it ended by a signal,
  // so it can't be mistaken for an exit code.
  int status = -1;
  nlohmann::json output;
};

// Runs the command through a shell with its arguments in single quotes, which protects spaces but
// means an argument can't contain a single quote itself.
QcoreRun run_qcore(const std::vector<std::string>& args) {
  std::string command = QUARNELITH_QCORE_PATH;
  command += " fetch-config";
  for (const auto& arg : args) command += " '" + arg + "'";
  command += " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string text;
  std::array<char, 4096> buffer{};
  while (std::size_t got = std::fread(buffer.data(), 1, buffer.size(), pipe)) text.append(buffer.data(), got);
  int status = ::pclose(pipe);
  QcoreRun run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // With exceptions turned off, output that isn't JSON gives a discarded value, so the test fails
  // on its own comparisons instead of on a thrown parse error.
  run.output = nlohmann::json::parse(text, nullptr, false);
  return run;
}

TEST(QcoreFetchConfig, FetchesRevalidatesThenFallsBackToTheCache) {
  testing::TempDir root;
  // Held by pointer so that the test can shut the server down between two runs.
  auto server = std::make_unique<HttpsServer>();
  server->route("/v1/config/live", [](const RecordedRequest& request) {
    return request.header("If-None-Match") == "\"v2\"" ? document(304, "") : document(200, kServedDoc, "\"v2\"");
  });
  // The runs share one root directory, so the cache and the installation's identity pass from one
  // process to the next through the disk.
  const std::vector<std::string> args = {
      "--root",    root.path().string(),  "--base-url", server->base_url(),        "--channel", "live",
      "--allowed", std::string(kAllowed), "--ca",       server->ca_file().string()};
  QcoreRun first = run_qcore(args);
  ASSERT_EQ(first.status, 0) << first.output;
  EXPECT_EQ(first.output["source"], "network");
  EXPECT_EQ(first.output["config"]["poll_interval_secs"], 900);
  auto cache = testing::read_file(root.path() / "cache" / "config-live.json");
  ASSERT_TRUE(cache);
  // Looks for the tag in its JSON form, where the quotes are escaped.
  EXPECT_NE(cache->find("\\\"v2\\\""), std::string::npos);

  QcoreRun second = run_qcore(args);
  ASSERT_EQ(second.status, 0) << second.output;
  // The second run got a 304, which still counts as an answer from the network.
  EXPECT_EQ(second.output["source"], "network");
  auto seen = server->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].header("If-None-Match"), "\"v2\"");
  // The same installation asks both times.
  ASSERT_TRUE(seen[0].header("X-Quarnelith-Install"));
  EXPECT_EQ(seen[0].header("X-Quarnelith-Install"), seen[1].header("X-Quarnelith-Install"));

  // Ends the server, so the third run can't connect and must use the record the first two left
  // behind.
  server.reset();
  QcoreRun third = run_qcore(args);
  ASSERT_EQ(third.status, 0) << third.output;
  EXPECT_EQ(third.output["source"], "cache");
  EXPECT_EQ(third.output["fallback_error"]["code"], "offline");
  // The fallback reports the time stored by the second run, so the 304 did write its refreshed
  // time to disk.
  EXPECT_EQ(third.output["fetched_at"], second.output["fetched_at"]);
  EXPECT_EQ(third.output["config"]["poll_interval_secs"], 900);
}

TEST(QcoreFetchConfig, InvalidChannelIsTheErrorObject) {
  testing::TempDir root;
  // The name is refused before a connection is attempted, so the address needs no server behind
  // it. The error object must arrive on standard output, since run_qcore discards standard error.
  QcoreRun run = run_qcore({"--root", root.path().string(), "--base-url", "https://127.0.0.1:1", "--channel", "Live"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output["code"], "invalid_channel");
}

}  // namespace
}  // namespace quarnelith
