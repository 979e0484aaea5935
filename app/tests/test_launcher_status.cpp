/*
 * Runs fetch_server_status against a local HTTPS server whose answer the tests set, then checks
 * what it left in the launcher state. A test sets the reply, calls the fetch with or without
 * force, and reads the return value, the server's request count and the state's fields. Two clocks
 * are in play: the rig's clock, moved by hand, drives the throttle, while the reply's Date header
 * decides whether the document is fresh. The state is read under its lock, and tests that fetch
 * again let go of that lock first.
 */
#include "quarnelith/launcher/server_status.hpp"

#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "quarnelith/app_testing/launcher_rig.hpp"
#include "quarnelith/testing/https_server.hpp"

namespace quarnelith::launcher {
namespace {

using app_testing::LauncherRig;
using app_testing::RigOptions;
using testing::HttpsServer;
using testing::Reply;
using namespace std::chrono_literals;

constexpr std::string_view kDate = "Fri, 14 Jun 2024 12:00:00 GMT";  // 2024-06-14T12:00:00Z

// A status server whose answer the test changes, and a launcher state whose configuration points
// at it.
class ServerStatusTest : public ::testing::Test {
 protected:
  // Starts from a good case: the document is 60 s older than the Date header, so a plain fetch
  // gives online with 9 players. The configuration must be in the state before the first fetch,
  // because without one no request is sent.
  ServerStatusTest() {
    server_.route("/files/status/live.json", [this](const testing::RecordedRequest&) {
      std::lock_guard lock(mutex_);
      // Runs with mutex_ held, so a hook must not call set_document or set_reply: both lock the
      // same non-recursive mutex.
      if (during_request_) during_request_();
      return reply_;
    });
    set_document(R"({"online":true,"players":9,"updated_at":"2024-06-14T11:59:00Z"})");
    rig_.state->lock()->config =
        HeldConfig{app_testing::sample_config("live", server_.url("/files")), 1, remote::ConfigSource::Network};
  }

  // The fixed Date keeps the freshness verdict independent of the day the test runs.
  void set_document(std::string body, std::string date = std::string(kDate)) {
    std::lock_guard lock(mutex_);
    reply_ = Reply::text(200, std::move(body));
    reply_.headers.emplace_back("Date", std::move(date));
  }
  void set_reply(Reply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  // Whether a snapshot wake-up is waiting; takes it.
  bool woke() {
    // A zero timeout makes this a poll: it reports a wake-up that is already there and does not
    // wait for a later one.
    return rig_.state->snapshot_changed.wait_for(0ns, runtime::CancelToken::never()) == runtime::WakeResult::woken;
  }
  ServerState server_state() { return rig_.state->lock()->server_state; }

  LauncherRig rig_;
  std::mutex mutex_;
  Reply reply_;
  std::function<void()> during_request_;
  HttpsServer server_;  // last: stopped before what its handler uses goes away
};

TEST_F(ServerStatusTest, UnforcedFetchesWithin10WholeSecondsAreSkipped) {
  ASSERT_TRUE(fetch_server_status(*rig_.state, false));
  EXPECT_EQ(server_.request_count(), 1u);
  // The clock stands at 9.9 s here, still inside the window opened by the first fetch.
  rig_.clock->advance(9900ms);
  ASSERT_TRUE(fetch_server_status(*rig_.state, false));
  EXPECT_EQ(server_.request_count(), 1u);
  ASSERT_TRUE(fetch_server_status(*rig_.state, true));  // forced: always
  EXPECT_EQ(server_.request_count(), 2u);
  // Now 19.8 s after the first fetch but 9.9 s after the forced one. The skip below shows that a
  // forced fetch restarts the window.
  rig_.clock->advance(9900ms);  // 9.9 s after the forced fetch
  ASSERT_TRUE(fetch_server_status(*rig_.state, false));
  EXPECT_EQ(server_.request_count(), 2u);
  rig_.clock->advance(100ms);  // 10.0 s
  ASSERT_TRUE(fetch_server_status(*rig_.state, false));
  EXPECT_EQ(server_.request_count(), 3u);
}

TEST_F(ServerStatusTest, FreshnessIsMeasuredOnTheServersClock) {
  struct Case {
    const char* updated_at;
    ServerState state;
    std::optional<std::uint64_t> players;
  };
  // The limit is three minutes and includes its end: 180 000 ms of age is still online, one
  // millisecond more is offline and drops the player count, although the document itself says
  // online.
  const Case cases[] = {
      {"2024-06-14T11:57:00.000Z", ServerState::online, 9},              // 180 000 ms before the Date
      {"2024-06-14T11:56:59.999Z", ServerState::offline, std::nullopt},  // 180 001 ms
      {"2024-06-14T12:10:00Z", ServerState::online, 9},                  // from the future
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.updated_at);
    set_document(std::string(R"({"online":true,"players":9,"updated_at":")") + c.updated_at + "\"}");
    // Forced, because the rig's clock stands still in this loop and an unforced second fetch would
    // be skipped.
    ASSERT_TRUE(fetch_server_status(*rig_.state, true));
    // Declared inside the loop so that the state is unlocked again before the next fetch needs it.
    auto fields = rig_.state->lock();
    EXPECT_EQ(fields->server_state, c.state);
    EXPECT_EQ(fields->server_players, c.players);
    EXPECT_EQ(fields->server_updated_at, c.updated_at);  // kept whatever the verdict
  }
}

TEST_F(ServerStatusTest, FailuresLeaveUnknownAndStillCountForTheThrottle) {
  // A success first, so that the checks below prove the failure clears the older values and not
  // just that they were never set.
  ASSERT_TRUE(fetch_server_status(*rig_.state, true));
  EXPECT_EQ(server_state(), ServerState::online);
  // Status 200 with JSON that breaks off: the answer arrives but cannot be read as a status.
  set_reply(Reply::text(200, "{\"online\":"));
  auto failed = fetch_server_status(*rig_.state, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "invalid_status");
  {
    auto fields = rig_.state->lock();
    EXPECT_EQ(fields->server_state, ServerState::unknown);
    EXPECT_FALSE(fields->server_players);
    EXPECT_FALSE(fields->server_updated_at);
    EXPECT_TRUE(fields->last_status_fetch);
  }
  rig_.clock->advance(5s);
  // A skipped fetch returns success, even though the last real one failed; the count of 2 shows
  // that no request went out.
  ASSERT_TRUE(fetch_server_status(*rig_.state, false));  // skipped
  EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(ServerStatusTest, NotFoundMeansTheChannelHasNoStatus) {
  set_reply(Reply::text(404, "missing"));
  // A 404 is a successful outcome with its own state, none, distinct from the unknown that a
  // failure leaves.
  ASSERT_TRUE(fetch_server_status(*rig_.state, true));
  auto fields = rig_.state->lock();
  EXPECT_EQ(fields->server_state, ServerState::none);
  EXPECT_FALSE(fields->server_players);
  EXPECT_FALSE(fields->server_updated_at);
}

TEST_F(ServerStatusTest, OnlyAChangeWakesTheSnapshot) {
  ASSERT_TRUE(fetch_server_status(*rig_.state, true));
  // Taking the wake-up here matters: left waiting, it would make the next check see a change that
  // did not happen.
  EXPECT_TRUE(woke());
  ASSERT_TRUE(fetch_server_status(*rig_.state, true));  // the same document again
  EXPECT_FALSE(woke());
  set_document(R"({"online":true,"players":10,"updated_at":"2024-06-14T11:59:00Z"})");
  ASSERT_TRUE(fetch_server_status(*rig_.state, true));
  EXPECT_TRUE(woke());
}

TEST_F(ServerStatusTest, WithoutAConfigurationNothingIsFetched) {
  rig_.state->lock()->config.reset();
  ASSERT_TRUE(fetch_server_status(*rig_.state, true));
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(server_state(), ServerState::unknown);
  EXPECT_FALSE(rig_.state->lock()->last_status_fetch);
}

TEST_F(ServerStatusTest, AChannelSwitchDuringTheFetchDiscardsItsOutcome) {
  // The hook takes the state lock while the request is being answered, so the fetch must not hold
  // that lock while it waits for the reply.
  during_request_ = [this] {
    auto fields = rig_.state->lock();  // what set_channel does
    fields->channel = "beta";
    fields->server_state = ServerState::unknown;
    fields->last_status_fetch.reset();
  };
  ASSERT_TRUE(fetch_server_status(*rig_.state, false));
  EXPECT_EQ(server_.request_count(), 1u);
  auto fields = rig_.state->lock();
  EXPECT_EQ(fields->server_state, ServerState::unknown);
  // The fetch must not write its own time back after the switch, or the new channel's first
  // unforced fetch could be throttled by the old channel's.
  EXPECT_FALSE(fields->last_status_fetch);
  EXPECT_FALSE(fields->server_updated_at);
}

}  // namespace
}  // namespace quarnelith::launcher
