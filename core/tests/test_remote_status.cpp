/*
 * Checks how a server status document is fetched and judged, from the HTTP date parser up to
 * fetch_status over a real HTTPS connection. The pure parts, parse_http_date and judge_status, run
 * on tables of text with a fixed time, so they need no network and no real clock. The StatusFetch
 * tests share a fixture with a local server, a client and a channel configuration: each test
 * routes the document's path first, then fetches and looks at the verdict or the error. One last
 * test runs without the fixture, against a port where nothing answers.
 */
#include <string>

#include <gtest/gtest.h>

#include "quarnelith/config.hpp"
#include "quarnelith/http.hpp"
#include "quarnelith/remote.hpp"
#include "quarnelith/testing/https_server.hpp"
#include "quarnelith/util.hpp"

namespace quarnelith::remote {
namespace {

using testing::HttpsServer;
using testing::Reply;

// 2024-06-14T12:00:00Z, a Friday.
constexpr std::int64_t kFriday = 1'718'366'400'000;
// The same instant as kFriday in header form. The fetch tests send it as the Date header, so the
// two constants have to be changed together.
constexpr std::string_view kFridayDate = "Fri, 14 Jun 2024 12:00:00 GMT";

// The first three rows write one instant in three notations and must give the same number of
// milliseconds since 1970. A date that breaks a rule gives no value at all, not a nearest guess:
// the hour 24, the zone UTC and a one-digit day in the comma form are all refused.
TEST(HttpDate, TheThreeFormsOfRealDates) {
  struct Case {
    std::string text;
    // Nothing means that the text must be refused. Zero is a real result, for the first second of
    // 1970, so it could not stand for failure.
    std::optional<std::int64_t> ms;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777000},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777000},
      {"Sun Nov  6 08:49:37 1994", 784111777000},
      {"  Fri, 14 Jun 2024 12:00:00 GMT\t", kFriday},   // surrounding blanks are trimmed
      {"Friday, 14-Jun-24 12:00:00 GMT", kFriday},      // two-digit years below 70 are 20xx
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},          // and from 70 on 19xx
      {"Thu Feb 29 00:00:00 2024", 1'709'164'800'000},  // a leap day
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253'402'300'799'000},
      {"Mon, 06 Nov 1994 08:49:37 GMT", std::nullopt},  // the day name does not match
      {"Thu, 29 Feb 2023 00:00:00 GMT", std::nullopt},  // no such day
      {"Wed, 31 Dec 1969 23:59:59 GMT", std::nullopt},  // before 1970
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT\x01", std::nullopt},  // not header text
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_http_date(c.text), c.ms);
  }
}

// Judges each document with no server time, so its age is measured against now, which is 12:00:00.
// The limit is 180000 ms and is inclusive: 11:57:00 is exactly 180000 ms old and online,
// 11:56:59.999 is one more and offline. A time ahead of now, such as 12:10:00, counts as fresh.
// The player count is kept only with an online verdict, and a count above 1000000 is dropped
// without failing the document.
TEST(StatusVerdict, FreshnessPlayersAndMalformedDocuments) {
  const std::int64_t now = kFriday;
  struct Case {
    const char* name;
    std::string body;
    std::optional<ServerStatus> status;  // nothing: invalid_status
    // Looked at only when status is empty. JSON errors carry a position: the text {"online":true}
    // is 15 characters long, so the missing field is reported at column 15, where the object
    // closes. A bad updated_at gives back its own text instead.
    std::string detail;
  };
  const Case cases[] = {
      {"fresh and online", R"({"online":true,"players":12,"updated_at":"2024-06-14T11:57:00Z"})",
       ServerStatus{StatusVerdict::Online, 12, "2024-06-14T11:57:00Z"}},
      {"180000 ms old is still fresh", R"({"online":true,"players":1,"updated_at":"2024-06-14T11:57:00.000Z"})",
       ServerStatus{StatusVerdict::Online, 1, "2024-06-14T11:57:00.000Z"}},
      {"180001 ms old is stale", R"({"online":true,"players":1,"updated_at":"2024-06-14T11:56:59.999Z"})",
       ServerStatus{StatusVerdict::Offline, std::nullopt, "2024-06-14T11:56:59.999Z"}},
      {"from the future", R"({"online":true,"updated_at":"2024-06-14T12:10:00Z"})",
       ServerStatus{StatusVerdict::Online, std::nullopt, "2024-06-14T12:10:00Z"}},
      {"says offline", R"({"online":false,"players":5,"updated_at":"2024-06-14T12:00:00Z"})",
       ServerStatus{StatusVerdict::Offline, std::nullopt, "2024-06-14T12:00:00Z"}},
      {"a million players", R"({"online":true,"players":1000000,"updated_at":"2024-06-14T12:00:00Z"})",
       ServerStatus{StatusVerdict::Online, 1'000'000, "2024-06-14T12:00:00Z"}},
      {"too many players", R"({"online":true,"players":1000001,"updated_at":"2024-06-14T12:00:00Z"})",
       ServerStatus{StatusVerdict::Online, std::nullopt, "2024-06-14T12:00:00Z"}},
      {"players null", R"({"online":true,"players":null,"updated_at":"2024-06-14T12:00:00Z","extra":1})",
       ServerStatus{StatusVerdict::Online, std::nullopt, "2024-06-14T12:00:00Z"}},
      {"the array form", R"( [true, 3, "2024-06-14T12:00:00Z"] )",
       ServerStatus{StatusVerdict::Online, 3, "2024-06-14T12:00:00Z"}},
      {"missing updated_at", R"({"online":true})", std::nullopt, "missing field `updated_at` at line 1 column 15"},
      {"updated_at not a time", R"({"online":true,"updated_at":"yesterday"})", std::nullopt, "yesterday"},
      {"a key twice", R"({"online":true,"online":false,"updated_at":"2024-06-14T12:00:00Z"})", std::nullopt,
       "duplicate field `online` at line 1 column 23"},
      {"not JSON", "<html>", std::nullopt, "expected value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto judged = judge_status(c.body, std::nullopt, now);
    if (c.status) {
      // ASSERT leaves the whole test on failure, so the dereference on the next line is not
      // reached without a value. The cases after a failing one are then not run.
      ASSERT_TRUE(judged) << judged.error().text();
      EXPECT_EQ(*judged, *c.status);
    } else {
      ASSERT_FALSE(judged);
      EXPECT_EQ(judged.error().code, "invalid_status");
      EXPECT_EQ(judged.error().kind, ErrorKind::InvalidData);
      EXPECT_EQ(judged.error().message, "The server status is malformed.");
      // The code, kind and message are the same for every malformed document, so the details are
      // the only place where the causes differ.
      EXPECT_EQ(judged.error().details, c.detail);
    }
  }
}

// The second argument of judge_status is the server's time and the third the local one. Both calls
// get the same local time, 3600000 ms after the document's, which is far over the 180000 ms limit,
// so only the presence of the server's time can change the verdict.
TEST(StatusVerdict, TheServersClockWinsOverTheLocalOne) {
  const std::string body = R"({"online":true,"updated_at":"2024-06-14T12:00:00Z"})";
  // Our clock an hour ahead of the server's: the server's Date decides, so the document is fresh.
  EXPECT_EQ(judge_status(body, kFriday, kFriday + 3'600'000)->verdict, StatusVerdict::Online);
  // Without a server time, the local clock decides.
  EXPECT_EQ(judge_status(body, std::nullopt, kFriday + 3'600'000)->verdict, StatusVerdict::Offline);
}

// Gives each test its own server and a client set up to talk to it. With the channel beta and the
// base address ending in /files, fetch_status asks for /files/status/beta.json, which is the path
// the tests must route.
class StatusFetch : public ::testing::Test {
 protected:
  StatusFetch() {
    http::ClientOptions options;
    // The test server's certificate is issued by its own authority, so the client has to be given
    // that authority's file before it is built.
    options.extra_ca_file = server_.ca_file();
    client_ = std::move(*http::build_client("QuarnelithLauncher/test (linux-x86_64)", true, options));
    config_.channel = "beta";
    config_.files_base_url = server_.url("/files");
  }

  // Builds a 200 reply around the body. The Date header is added only when a date is passed, and
  // its text is not checked, so a test can send a wrong one.
  Reply status_reply(std::string body, std::optional<std::string> date) {
    Reply reply = Reply::text(200, std::move(body));
    if (date) reply.headers.emplace_back("Date", *date);
    return reply;
  }

  // Declared first, so it exists before the constructor body asks it for its file and address, and
  // it is destroyed after the client that talks to it.
  HttpsServer server_;
  std::optional<http::Client> client_;
  config::ChannelConfig config_;
};

TEST_F(StatusFetch, AsksForTheChannelsDocumentAndJudgesItByTheServersDate) {
  // Our clock is far from 2024; the Date header makes a 2024 document fresh.
  server_.route("/files/status/beta.json", [&](const testing::RecordedRequest&) {
    // The document is 120000 ms older than the Date header, inside the 180000 ms limit.
    return status_reply(R"({"online":true,"players":7,"updated_at":"2024-06-14T11:58:00Z"})", std::string(kFridayDate));
  });
  auto status = fetch_status(*client_, config_);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(*status, (ServerStatus{StatusVerdict::Online, 7, "2024-06-14T11:58:00Z"}));
  const auto requests = server_.requests();
  // One fetch makes exactly one request. The check also has to stop the test here, because the
  // lines below index the first element.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The status request is a plain one: it carries neither the install identifier nor a condition
  // that would allow a 304 answer.
  EXPECT_FALSE(requests[0].header("X-Quarnelith-Install"));
  EXPECT_FALSE(requests[0].header("If-None-Match"));
}

TEST_F(StatusFetch, ADateSkewedByAnHourMakesTheSameDocumentStale) {
  const std::string body = R"({"online":true,"players":7,"updated_at":"2024-06-14T12:00:00Z"})";
  std::string date = std::string(kFridayDate);
  // The handler holds date by reference, so assigning to date below changes the next reply without
  // routing the path again.
  server_.route("/files/status/beta.json", [&](const testing::RecordedRequest&) { return status_reply(body, date); });
  EXPECT_EQ(fetch_status(*client_, config_)->verdict, StatusVerdict::Online);
  // Now the server's time is 3600000 ms after updated_at, so the unchanged document is stale and
  // its seven players are dropped.
  date = "Fri, 14 Jun 2024 13:00:00 GMT";
  EXPECT_EQ(*fetch_status(*client_, config_),
            (ServerStatus{StatusVerdict::Offline, std::nullopt, "2024-06-14T12:00:00Z"}));
  // A Date whose day name is wrong is ignored: the local clock (years later) finds it stale too.
  date = "Mon, 14 Jun 2024 12:00:00 GMT";
  EXPECT_EQ(fetch_status(*client_, config_)->verdict, StatusVerdict::Offline);
}

// A 404 means that the channel has no status document, which is a success with the verdict None.
// The other replies in the table are errors, and the code tells a caller whether the server
// failed, limited the rate, answered with an unexpected status or sent a bad body.
TEST_F(StatusFetch, FailuresAndTheMissingDocument) {
  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::string> code;  // nothing: success with verdict none
    std::string detail;
  };
  // Needed for the expected details, since HTTP status errors name the method and the full address
  // of the request.
  const std::string url = server_.url("/files/status/beta.json");
  // The oversize body is 16385 blanks, one byte over the limit, and must fail for its size before
  // it is judged as JSON. The cut-off document has 10 characters, hence column 10.
  const Case cases[] = {
      {"404", Reply::text(404, "no"), std::nullopt, ""},
      {"oversize", Reply::text(200, std::string(16'385, ' ')), "response_too_large", "16385 bytes, limit 16384"},
      {"bad JSON", Reply::text(200, "{\"online\":"), "invalid_status", "EOF while parsing a value at line 1 column 10"},
      {"503", Reply::text(503, "busy"), "server_error", "GET " + url},
      {"429", Reply::text(429, "slow down"), "rate_limited", "GET " + url},
      {"204", Reply::text(204, ""), "http_error", "GET " + url},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.route("/files/status/beta.json", [&](const testing::RecordedRequest&) { return c.reply; });
    auto status = fetch_status(*client_, config_);
    if (!c.code) {
      ASSERT_TRUE(status);
      EXPECT_EQ(*status, (ServerStatus{StatusVerdict::None, std::nullopt, std::nullopt}));
      // A failed expectation would not end the case, so continue is what keeps the error checks
      // below from running on a success.
      continue;
    }
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().code, *c.code);
    EXPECT_EQ(status.error().details, c.detail);
  }
}

TEST_F(StatusFetch, ExactlyTheLimitIsRead) {
  std::string body = R"({"online":true,"updated_at":"2024-06-14T12:00:00Z"})";
  // Blanks after the closing brace are valid JSON, so padding brings the body to exactly 16384
  // bytes without changing its meaning. Together with the 16385-byte case above this pins the
  // limit as inclusive.
  body.resize(16'384, ' ');
  server_.route("/files/status/beta.json",
                [&](const testing::RecordedRequest&) { return status_reply(body, std::string(kFridayDate)); });
  auto status = fetch_status(*client_, config_);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->verdict, StatusVerdict::Online);
}

TEST(StatusFetchOffline, AnUnreachableServerIsOffline) {
  http::ClientOptions options;
  // Bounds the wait to two seconds on a system that drops the connection attempt instead of
  // refusing it.
  options.connect_timeout = http::Millis(2000);
  auto client = http::build_client("QuarnelithLauncher/test (linux-x86_64)", true, options);
  ASSERT_TRUE(client);
  config::ChannelConfig config;
  config.channel = "live";
  config.files_base_url = "https://127.0.0.1:9/files";  // the discard port: nothing listens
  auto status = fetch_status(*client, config);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().code, "offline");
  EXPECT_EQ(status.error().kind, ErrorKind::Offline);
  // No answer at all is marked as worth another try.
  EXPECT_TRUE(status.error().retryable);
}

}  // namespace
}  // namespace quarnelith::remote
