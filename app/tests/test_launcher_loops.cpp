/*
 * Checks the launcher's background work: refreshing the channel configuration, deciding on a
 * launcher update check, polling server status and watching game instances. The refresh tests send
 * real requests to an in-process HTTPS server whose replies come from a script, then read the
 * outcome from the locked launcher state, its wake-up signals and the captured log. Time comes
 * from a manual clock. In its self-advancing mode a loop runs straight through and its recorded
 * sleeps are compared at the end; in blocking mode a loop on its own thread stops at each sleep
 * until the test advances the clock or wakes it. Blocking tests must therefore wait for a sleep
 * before they move time, and must cancel and join the loop before their state goes away.
 */
#include "quarnelith/launcher/loops.hpp"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quarnelith/app_testing/launcher_rig.hpp"
#include "quarnelith/launcher/refresh.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/remote.hpp"
#include "quarnelith/testing/https_server.hpp"

namespace quarnelith::launcher {
namespace {

namespace fs = std::filesystem;
using app_testing::LauncherRig;
using app_testing::RigOptions;
using testing::HttpsServer;
using testing::Reply;
using namespace std::chrono_literals;

// Names neither a poll interval nor a launcher version. The loop test expects a 600 s wait once
// this document is applied, so it also pins the default interval.
const std::string kLiveDoc = R"({"schema":1,"channel":"live","files_base_url":"https://cdn.quarnelith.example/files"})";
// 1.5.0 must count as newer than the version the rig runs, or the update check tests would see no
// check start.
const std::string kNewerLauncherDoc =
    R"({"schema":1,"channel":"live","files_base_url":"https://cdn.quarnelith.example/files",)"
    R"("launcher":{"latest_version":"1.5.0"}})";

// Gives the expected waits the element type of ManualClock::sleeps(), so whole lists compare with
// one EXPECT_EQ.
std::vector<runtime::Duration> seconds(std::initializer_list<std::int64_t> values) {
  std::vector<runtime::Duration> out;
  for (std::int64_t value : values) out.push_back(std::chrono::seconds(value));
  return out;
}

// n counts from 1 over the clock's whole life, not from the last call. ASSERT_TRUE needs a
// function returning void and leaves only this helper, so the calling test carries on after a
// failure.
void wait_for_sleep(const runtime::ManualClock& clock, std::size_t n) {
  ASSERT_TRUE(app_testing::wait_for_sleep(clock, n)) << "the loop never reached sleep " << n;
}

TEST(RefreshWait, BacksOffFrom15SecondsToAtMost240AndNeverBeyondTheInterval) {
  struct Case {
    std::uint64_t interval;
    std::vector<runtime::Duration> waits;  // after failure 1, 2, ...
  };
  // The wait doubles from 15 s and is cut at the smaller of 240 s and the interval. With an
  // interval of 60 the third failure gives 60, and the fourth would give 120 but stays at 60.
  const Case cases[] = {
      {600, seconds({15, 30, 60, 120, 240, 240, 240, 240, 240, 240})},
      {60, seconds({15, 30, 60, 60, 60})},
      {86'400, seconds({15, 30, 60, 120, 240, 240})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    for (std::size_t n = 0; n < c.waits.size(); ++n) {
      // The failure count passed in starts at 1, so index 0 holds the wait after the first
      // failure.
      EXPECT_EQ(refresh_wait(false, static_cast<std::uint32_t>(n + 1), c.interval), c.waits[n]) << n + 1;
    }
    // A success waits the full interval, even 86,400 s: the 240 s limit applies to failures only.
    EXPECT_EQ(refresh_wait(true, 0, c.interval), std::chrono::seconds(c.interval));
  }
  // Large failure counts must settle on the limit instead of overflowing. Doubling 15 s 29 times
  // already gives 8,053,063,680, more than 32 bits hold, and UINT32_MAX doublings fit no integer
  // type.
  EXPECT_EQ(refresh_wait(false, 30, 60), 60s);
  EXPECT_EQ(refresh_wait(false, UINT32_MAX, 600), 240s);
}

// A configuration endpoint that answers each request from a script, and a launcher state that
// fetches from it.
class RefreshTest : public ::testing::Test {
 protected:
  // Both channels answer from the same script and share one request count, so a test that switches
  // channel needs no second script.
  RefreshTest() {
    server_.route("/v1/config/live", [this](const testing::RecordedRequest&) { return next_reply(); });
    server_.route("/v1/config/beta", [this](const testing::RecordedRequest&) { return next_reply(); });
  }

  // The reply is chosen and the hook copied under mutex_, but the hook runs after the lock is
  // released, so it may take other locks or call answer(). The client is still waiting for its
  // reply while the hook runs, which lets a test look at or change the state in the middle of a
  // refresh.
  Reply next_reply() {
    std::function<void()> hook;
    Reply reply;
    {
      std::lock_guard lock(mutex_);
      ++answered_;
      hook = on_request_;
      // The script runs with mutex_ held, so it must not call answer(): that would lock the same
      // std::mutex twice.
      reply = answer_(answered_);
    }
    if (hook) hook();
    return reply;
  }
  // Replaces the script from the next request on. The request count is not reset, so a new script
  // sees numbers that continue from the old one.
  void answer(std::function<Reply(int)> answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }

  std::mutex mutex_;
  std::function<Reply(int)> answer_ = [](int) { return Reply::text(200, kLiveDoc); };
  std::function<void()> on_request_;
  int answered_ = 0;
  // Declared after the mutex, script and hook its handlers use, so it is destroyed before them. It
  // also stands before rig_, whose initialiser needs its address.
  HttpsServer server_;
  LauncherRig rig_{RigOptions{.content_base_url = server_.base_url()}};
};

// Ten failures give ten back-off waits, the eleventh request succeeds and gives the 600 s wait,
// and the twelfth ends the loop.
TEST_F(RefreshTest, TheLoopBacksOffAfterFailuresAndWaitsTheIntervalAfterASuccess) {
  runtime::CancelToken stop;
  answer([&](int n) {
    // Cancelling while the twelfth request is being answered means the loop sees the stop before
    // its next sleep. That is why eleven sleeps are expected for twelve requests.
    if (n == 12) stop.cancel();
    return n <= 10 ? Reply::text(503, "down") : Reply::text(200, kLiveDoc);
  });
  config_refresh_loop(rig_.state, stop);  // the clock advances itself: the loop runs at once
  EXPECT_EQ(rig_.clock->sleeps(), seconds({15, 30, 60, 120, 240, 240, 240, 240, 240, 240, 600}));
  auto fields = rig_.state->lock();
  ASSERT_TRUE(fields->config);
  EXPECT_EQ(fields->config->source, remote::ConfigSource::Network);
  // The ten failures before had marked the launcher offline, so this shows that a success clears
  // the mark.
  EXPECT_FALSE(fields->sync_offline);
  EXPECT_FALSE(fields->sync_loading);
}

// A failed refresh leaves the held configuration in place, so its 60 s interval goes on limiting
// the back-off. Five failures give four sleeps, because the fifth request cancels the loop.
TEST_F(RefreshTest, AHeldIntervalOf60CapsTheBackOff) {
  runtime::CancelToken stop;
  // The lock lives in a temporary that ends with this statement, so the loop below can take it.
  rig_.state->lock()->config = HeldConfig{
      std::make_shared<config::ChannelConfig>(config::ChannelConfig{.channel = "live", .poll_interval_secs = 60}), 1,
      remote::ConfigSource::Cache};
  answer([&](int n) {
    if (n == 5) stop.cancel();
    return Reply::text(500, "down");
  });
  config_refresh_loop(rig_.state, stop);
  EXPECT_EQ(rig_.clock->sleeps(), seconds({15, 30, 60, 60}));
}

TEST_F(RefreshTest, AppliesEachKindOfOutcome) {
  struct Case {
    const char* name;
    Reply reply;
    bool cached;       // a valid cache file exists
    bool held_before;  // a configuration was held before the refresh
    std::optional<std::string> error;
    bool held_after;
    std::optional<remote::ConfigSource> source;
    bool offline;
  };
  // An error and a held configuration can go together: with a 503 the refresh reports
  // server_error, yet the launcher holds the cached or earlier configuration and is marked
  // offline. Only the 404 drops what was held.
  const Case cases[] = {
      {"network", Reply::text(200, kLiveDoc), false, false, std::nullopt, true, remote::ConfigSource::Network, false},
      {"cache fallback", Reply::text(503, "down"), true, false, "server_error", true, remote::ConfigSource::Cache,
       true},
      // The server answered, so it is not offline: it publishes no such channel.
      {"unknown channel", Reply::text(404, "no"), true, true, "unknown_channel", false, std::nullopt, false},
      {"failure keeps the held one", Reply::text(503, "down"), false, true, "server_error", true,
       remote::ConfigSource::Cache, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherRig rig(RigOptions{.content_base_url = server_.base_url()});
    if (c.cached) {
      // The file name carries the channel, and this is where the refresh of "live" looks when the
      // server fails.
      ASSERT_TRUE(remote::save_cached_config(rig.engine->layout.cache / "config-live.json",
                                             remote::CachedConfig{std::nullopt, 5, kLiveDoc}));
    }
    if (c.held_before) {
      rig.state->lock()->config = HeldConfig{app_testing::sample_config("live", "https://cdn.quarnelith.example"), 7,
                                             remote::ConfigSource::Cache};
    }
    answer([&](int) { return c.reply; });
    // A refresh also reads the free disk space again, and the check below expects the new figure
    // after failures as well as successes.
    rig.shell->set_free_space(4242);
    log::Capture logs;

    const Status refreshed = refresh_config(rig.state, "live");
    // Must be an ASSERT: error() may only be read below when the refresh really failed.
    ASSERT_EQ(refreshed.has_value(), !c.error);
    if (c.error) {
      EXPECT_EQ(refreshed.error().code, *c.error);
    }
    auto fields = rig.state->lock();
    EXPECT_FALSE(fields->sync_loading);
    EXPECT_EQ(fields->sync_offline, c.offline);
    EXPECT_EQ(fields->disk_free, 4242u);
    EXPECT_EQ(fields->config.has_value(), c.held_after);
    if (c.source && fields->config) {
      EXPECT_EQ(fields->config->source, *c.source);
    }
    fields.unlock();
    // Each outcome wakes both the snapshot and the status poll, even a failure that leaves the
    // configuration as it was.
    EXPECT_TRUE(rig.state->snapshot_changed.pending());
    EXPECT_TRUE(rig.state->status_wake.pending());
    // A failure is logged at Info, while a success leaves no Info line under this target.
    EXPECT_EQ(!logs.messages(log::Level::Info, kLogTarget).empty(), c.error.has_value());
    if (c.error) {
      EXPECT_TRUE(logs.messages(log::Level::Info, kLogTarget).front().starts_with("config refresh for live: "));
    }
  }
}

// The page hears of a running refresh before its request is answered, however soon the answer
// comes: with the clock standing still, no delay of any length can run out first.
TEST_F(RefreshTest, ARefreshShowsAsLoadingAtOnce) {
  struct Case {
    const char* name;
    Reply reply;
    bool succeeds;
  };
  const Case cases[] = {
      {"answered", Reply::text(200, kLiveDoc), true},
      {"refused", Reply::text(503, "down"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherRig rig(
        RigOptions{.content_base_url = server_.base_url(), .clock_mode = runtime::ManualClock::Mode::blocking});
    rig.state->lock()->sync_loading = false;  // as after an earlier refresh
    // A wait of zero length takes up any wake-up that is already pending, so one seen during the
    // request must come from this refresh.
    rig.state->snapshot_changed.wait_for(0ns, runtime::CancelToken::never());
    bool told_while_running = false, loading_when_told = false;
    // Runs on the server's side while refresh_config waits for the reply. It takes the state's
    // lock, so a refresh that held that lock across its request would hang here.
    on_request_ = [&] {
      told_while_running = rig.state->snapshot_changed.pending();
      loading_when_told = rig.state->lock()->sync_loading;
    };
    answer([&](int) { return c.reply; });
    EXPECT_EQ(refresh_config(rig.state, "live").has_value(), c.succeeds);
    // The hook refers to locals of this pass, so it is dropped before they go out of scope.
    on_request_ = nullptr;
    EXPECT_TRUE(told_while_running);
    EXPECT_TRUE(loading_when_told);
    EXPECT_TRUE(rig.state->snapshot_changed.pending());  // the outcome
    EXPECT_FALSE(rig.state->lock()->sync_loading);
    EXPECT_TRUE(rig.clock->sleeps().empty());
  }
}

// The name is 1,048,576 letters plus the 12 bytes of the line break and "INFO forged", hence the
// 1048588 bytes in the message. Only its first 200 letters are shown, and the byte count stands
// outside the quotes.
TEST_F(RefreshTest, AChannelNameFromTheServerIsLoggedQuotedAndCut) {
  const std::string name = std::string(1 << 20, 'n') + "\nINFO forged";
  answer([&](int) { return Reply::text(200, nlohmann::json{{"schema", 1}, {"channel", name}}.dump()); });
  log::Capture logs;
  EXPECT_EQ(refresh_config(rig_.state, "live").error().code, "invalid_config");
  const std::string shown =
      "config is for channel \"" + std::string(200, 'n') + "\"\u2026 (1048588 bytes), expected live";
  // Counts the matching lines so that the checks in the loop cannot pass merely because nothing
  // was logged.
  std::size_t lines = 0;
  for (const auto& record : logs.records()) {
    if (record.message.find("config is for channel") == std::string::npos) continue;
    ++lines;
    EXPECT_NE(record.message.find(shown), std::string::npos) << record.message.substr(0, 300);
    // A run of 201 letters anywhere in the line would mean that the cut came too late or that the
    // name was written a second time.
    EXPECT_EQ(record.message.find(std::string(201, 'n')), std::string::npos);
    EXPECT_EQ(record.message.find('\n'), std::string::npos);
  }
  EXPECT_GE(lines, 1u);
}

// Every field of the configuration document may carry a line break that would end the log line
// and begin a forged one, and a megabyte of text: whichever field holds it, each log line of the
// refresh and its error hold it only quoted and cut, on one line.
TEST_F(RefreshTest, OutsideTextInAnyFieldReachesLogsAndErrorsQuotedCutAndOnOneLine) {
  const std::string forged = "\n[2026-01-01][00:00:00][INFO][quarnelith_launcher] forged";
  const std::string hostile = std::string(1 << 20, 'v') + forged;
  const std::string files = "https://cdn.quarnelith.example/files";
  // Each field starts out valid, so a row upsets only the place it names. The extra braces around
  // the news item and the link make arrays of one object, which pointers such as /news/0/id rely
  // on.
  const nlohmann::json document = {
      {"schema", 1},
      {"channel", "live"},
      {"files_base_url", files},
      {"poll_interval_secs", 600},
      {"download", {{"concurrency", 8}}},
      {"maintenance", {{"active", false}, {"message", "Back soon."}}},
      {"launcher", {{"min_version", "1.0.0"}, {"latest_version", "1.4.0"}}},
      {"auth", {{"login_url", "https://auth.quarnelith.example/login"}}},
      {"release",
       {{"version", "1.0.0"},
        {"seq", 3},
        {"published_at", "2026-01-01T00:00:00Z"},
        {"required", true},
        {"notes", "Fixes."},
        {"platforms",
         {{"linux-x86_64",
           {{"manifest_sha256", std::string(64, 'a')},
            {"manifest_size", 100},
            {"download_size", 10},
            {"install_size", 20}}}}}}},
      {"news",
       {{{"id", "n1"},
         {"title", "News"},
         {"summary", "Short."},
         {"body", {"Long."}},
         {"url", "https://quarnelith.example/n1"},
         {"image", files + "/news/0123456789abcdef.png"},
         {"tag", "patch"},
         {"pinned", false},
         {"featured", false},
         {"published_at", "2026-01-01T00:00:00Z"}}}},
      {"links", {{{"id", "l1"}, {"label", "Forum"}, {"detail", "Talk."}, {"url", "https://quarnelith.example/forum"}}}},
  };
  struct Row {
    std::string field;  // a JSON pointer into the document
    std::string value;
  };
  std::vector<Row> rows;
  // Fields that hold numbers, flags or whole objects get a string of the wrong type, so type
  // errors are covered too. /news/1 and /links/1 lie one past the end and append the string to the
  // array.
  for (const char* field : {"/schema",
                            "/channel",
                            "/files_base_url",
                            "/poll_interval_secs",
                            "/download/concurrency",
                            "/maintenance/active",
                            "/maintenance/message",
                            "/launcher/min_version",
                            "/launcher/latest_version",
                            "/auth/login_url",
                            "/release/version",
                            "/release/seq",
                            "/release/published_at",
                            "/release/required",
                            "/release/notes",
                            "/release/platforms/linux-x86_64/manifest_sha256",
                            "/release/platforms/linux-x86_64/manifest_size",
                            "/release/platforms/linux-x86_64/download_size",
                            "/release/platforms/linux-x86_64/install_size",
                            "/news/0/id",
                            "/news/0/title",
                            "/news/0/summary",
                            "/news/0/body/0",
                            "/news/0/url",
                            "/news/0/image",
                            "/news/0/tag",
                            "/news/0/pinned",
                            "/news/0/featured",
                            "/news/0/published_at",
                            "/links/0/id",
                            "/links/0/label",
                            "/links/0/detail",
                            "/links/0/url",
                            "/download",
                            "/release/platforms/linux-x86_64",
                            "/news/1",
                            "/links/1"})
    rows.push_back({field, hostile});
  // Addresses that parse, on hosts that are not allowed and on one that is; a version that parses.
  for (const char* field : {"/files_base_url", "/auth/login_url", "/news/0/url", "/links/0/url"}) {
    rows.push_back({field, "https://elsewhere.example/" + hostile});
    rows.push_back({field, "https://cdn.quarnelith.example/" + hostile});
  }
  for (const char* field : {"/release/version", "/launcher/min_version", "/launcher/latest_version"})
    rows.push_back({field, "1.0.0-" + hostile.substr(0, 1 << 20)});

  // 2048 bytes leaves ample room for a 200-character quotation and the words around it, yet is far
  // below the megabyte put in. A carriage return counts as a line break too.
  const auto one_short_line = [](std::string_view text) {
    return text.size() <= 2048 && std::ranges::none_of(text, [](char c) { return c == '\n' || c == '\r'; });
  };
  for (const Row& row : rows) {
    // Only the start of the value goes into the trace, or each failure would print a megabyte.
    SCOPED_TRACE(row.field + " = " + row.value.substr(0, 30) + "...");
    nlohmann::json changed = document;
    changed[nlohmann::json::json_pointer(row.field)] = row.value;
    // A key of the document is a field too: the platform's.
    if (row.field == "/release/platforms/linux-x86_64")
      changed[nlohmann::json::json_pointer("/release/platforms")][row.value] = 1;
    // The reply's text is captured by value, since the script stays in the fixture after this
    // pass's document is gone.
    answer([body = changed.dump()](int) { return Reply::text(200, body); });
    LauncherRig rig(RigOptions{.content_base_url = server_.base_url()});  // nothing cached from another row
    log::Capture logs;
    const Status refreshed = refresh_config(rig.state, "live");
    // Which rows are refused is left open here. What matters is that an error, if there is one,
    // and the log lines keep to one short line.
    if (!refreshed) {
      EXPECT_TRUE(one_short_line(refreshed.error().details)) << refreshed.error().details.substr(0, 300);
    }
    for (const auto& record : logs.records())
      EXPECT_TRUE(one_short_line(record.message)) << record.message.substr(0, 300);
  }
}

// The refresh compares the channel it fetched for with the current one when the reply arrives. On
// a mismatch it still returns success, but stores no configuration, leaves the loading mark alone
// and does not wake the status poll.
TEST_F(RefreshTest, AnOutcomeForAChannelLeftMeanwhileIsDropped) {
  on_request_ = [this] {
    auto fields = rig_.state->lock();  // what set_channel does while the request runs
    fields->channel = "beta";
    fields->config.reset();
  };
  // Takes up any earlier wake-up, so the last check of this test can tell that the refresh sent
  // none.
  rig_.state->status_wake.wait_for(0ns, runtime::CancelToken::never());
  ASSERT_TRUE(refresh_config(rig_.state, "live"));
  auto fields = rig_.state->lock();
  EXPECT_EQ(fields->channel, "beta");
  EXPECT_FALSE(fields->config);
  EXPECT_TRUE(fields->sync_loading);  // the new channel's refresh has not run yet
  fields.unlock();
  EXPECT_FALSE(rig_.state->status_wake.pending());
}

TEST_F(RefreshTest, ANewerLauncherInTheConfigurationStartsOneUpdateCheck) {
  std::atomic<int> checks{0};
  // The starter only counts, so no real update check runs. The second document names no launcher
  // version, so it gives no reason for another check.
  rig_.state->set_update_check_starter([&](const std::shared_ptr<LauncherState>&) { ++checks; });
  answer([](int) { return Reply::text(200, kNewerLauncherDoc); });
  ASSERT_TRUE(refresh_config(rig_.state, "live"));
  EXPECT_EQ(checks, 1);
  answer([](int) { return Reply::text(200, kLiveDoc); });
  ASSERT_TRUE(refresh_config(rig_.state, "live"));
  EXPECT_EQ(checks, 1);  // 1.4.0 is the newest this configuration names
}

// The boundary belongs to the permitted side: 299 s after the last check nothing starts, and one
// second later, at exactly 300 s, the next check does.
TEST_F(RefreshTest, AfterACheckEndsARefreshStartsTheNextOnlyFrom300sLater) {
  std::atomic<int> checks{0};
  // What a check that finds nothing leaves behind.
  rig_.state->set_update_check_starter([&](const std::shared_ptr<LauncherState>& state) {
    ++checks;
    auto fields = state->lock();
    // up_to_date lets a later check start, so during the 299 s only the time since last_check_at
    // holds it back.
    fields->launcher_update.status = LauncherUpdateStatus::up_to_date;
    fields->launcher_update.last_check_at = state->now();
  });
  answer([](int) { return Reply::text(200, kNewerLauncherDoc); });
  ASSERT_TRUE(refresh_config(rig_.state, "live"));
  EXPECT_EQ(checks, 1);
  rig_.clock->advance(299s);
  ASSERT_TRUE(refresh_config(rig_.state, "live"));
  EXPECT_EQ(checks, 1);
  rig_.clock->advance(1s);
  ASSERT_TRUE(refresh_config(rig_.state, "live"));
  EXPECT_EQ(checks, 2);
}

// The one rule by which a refresh decides: build metadata ranks last and by the identifiers'
// rules (numbers by value, before words), never as plain text.
TEST(UpdateCheckDecision, NeedsANewerVersionAnIdleUpdaterAnd300Seconds) {
  // Far enough from the clock's zero that taking 400 s off still gives a positive time.
  const runtime::TimePoint now = runtime::TimePoint{} + 10'000s;
  struct Case {
    const char* name;
    const char* running;
    const char* latest;
    const char* min;
    LauncherUpdateStatus status;
    std::optional<std::chrono::seconds> since_check;
    bool due;
  };
  using enum LauncherUpdateStatus;
  // Either version being newer than the running one is enough. idle, up_to_date and error allow a
  // check, while the other statuses block it even if none was ever made. A missing last check
  // passes the time rule. Numbers in build metadata compare by value: as text "10" would sort
  // below "9", and 1.4.0+10 would wrongly look older than 1.4.0+9.
  const Case cases[] = {
      {"newer latest, never checked", "1.4.0", "1.5.0", nullptr, idle, std::nullopt, true},
      {"only the minimum is newer", "1.4.0", nullptr, "1.4.1", up_to_date, std::nullopt, true},
      {"nothing newer", "1.4.0", "1.4.0", "1.0.0", idle, std::nullopt, false},
      {"lower latest and minimum", "1.4.0", "1.3.9", "0.0.1", up_to_date, 400s, false},
      {"no versions named", "1.4.0", nullptr, nullptr, idle, std::nullopt, false},
      {"pre-release of the running version", "1.4.0", "1.4.0-rc.1", nullptr, idle, std::nullopt, false},
      {"release of the running pre-release", "1.4.0-rc.1", "1.4.0", nullptr, idle, std::nullopt, true},
      {"pre-release numbers by value", "1.4.0-rc.9", "1.4.0-rc.10", nullptr, idle, std::nullopt, true},
      {"build metadata over none", "1.4.0", "1.4.0+2", nullptr, idle, std::nullopt, true},
      {"no build metadata under some", "1.4.0+2", "1.4.0", nullptr, idle, std::nullopt, false},
      {"build metadata equal", "1.4.0+7", "1.4.0+7", nullptr, idle, std::nullopt, false},
      {"build numbers by value, not as text", "1.4.0+9", "1.4.0+10", nullptr, idle, std::nullopt, true},
      {"build numbers by value, lower", "1.4.0+10", "1.4.0+9", nullptr, idle, std::nullopt, false},
      {"a build word above a build number", "1.4.0+99", "1.4.0+a", nullptr, idle, std::nullopt, true},
      {"build words as text", "1.4.0+build.b", "1.4.0+build.a", nullptr, idle, std::nullopt, false},
      {"a longer build list above its prefix", "1.4.0+5", "1.4.0+5.1", nullptr, idle, std::nullopt, true},
      {"build metadata only after precedence", "1.4.1", "1.4.0+999", nullptr, idle, std::nullopt, false},
      {"checked 299 s ago", "1.4.0", "1.5.0", nullptr, error, 299s, false},
      {"checked 300 s ago", "1.4.0", "1.5.0", nullptr, error, 300s, true},
      {"up to date 300 s ago", "1.4.0", "1.5.0", nullptr, up_to_date, 300s, true},
      {"checking", "1.4.0", "1.5.0", nullptr, checking, std::nullopt, false},
      {"available", "1.4.0", "1.5.0", nullptr, available, std::nullopt, false},
      {"downloading", "1.4.0", "1.5.0", nullptr, downloading, std::nullopt, false},
      {"ready", "1.4.0", "1.5.0", nullptr, ready, std::nullopt, false},
      {"installing", "1.4.0", "1.5.0", nullptr, installing, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = std::make_shared<config::ChannelConfig>();
    // A version the case leaves null stays unset in the configuration, and the rule must treat
    // that as nothing newer.
    if (c.latest) config->latest_launcher_version = *semver::parse(c.latest);
    if (c.min) config->min_launcher_version = *semver::parse(c.min);
    LauncherFields fields;
    fields.config = HeldConfig{config, 0, remote::ConfigSource::Network};
    fields.launcher_update.status = c.status;
    if (c.since_check) fields.launcher_update.last_check_at = now - *c.since_check;
    // The decision takes the fields, the running version and the time as arguments, so it can be
    // checked without a rig, a lock or a clock.
    EXPECT_EQ(launcher_update_check_due(fields, *semver::parse(c.running), now), c.due);
  }
  EXPECT_FALSE(launcher_update_check_due(LauncherFields{}, *semver::parse("1.4.0"), now));  // no configuration
}

// ---- The status poll ----

TEST(StatusPoll, FetchesOnlyWhileTheWindowIsVisibleAndNotMinimised) {
  HttpsServer server;
  server.route("/files/status/live.json", [](const testing::RecordedRequest&) {
    return Reply::text(200, R"({"online":false,"updated_at":"2024-06-14T12:00:00Z"})");
  });
  // The blocking clock holds the loop at each sleep, so the number of passes, and with it the
  // number of requests, is exact.
  LauncherRig rig(RigOptions{.clock_mode = runtime::ManualClock::Mode::blocking});
  rig.state->lock()->config =
      HeldConfig{app_testing::sample_config("live", server.url("/files")), 1, remote::ConfigSource::Network};
  rig.shell->set_visible(false);
  runtime::CancelToken stop;
  std::thread loop([&] { status_poll_loop(rig.state, stop); });

  // Each pass of the loop ends in one sleep, so this also counts the passes: five by the end of
  // the test.
  std::size_t sleeps = 0;
  wait_for_sleep(*rig.clock, ++sleeps);  // hidden: the first pass fetched nothing
  rig.clock->advance(60s);
  wait_for_sleep(*rig.clock, ++sleeps);
  // A wake-up ends the sleep without moving the clock, but the pass it causes still fetches
  // nothing while the window is hidden.
  rig.state->status_wake.notify();
  wait_for_sleep(*rig.clock, ++sleeps);
  EXPECT_EQ(server.request_count(), 0u);

  rig.shell->set_visible(true);
  rig.shell->set_minimized(true);
  rig.clock->advance(60s);
  wait_for_sleep(*rig.clock, ++sleeps);
  EXPECT_EQ(server.request_count(), 0u);

  // The window must be restored before the wake-up is sent, or the pass could still find it
  // minimised and skip the fetch.
  rig.shell->set_minimized(false);  // shown: the wake-up fetches at once
  rig.state->status_wake.notify();
  wait_for_sleep(*rig.clock, ++sleeps);
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(rig.state->lock()->server_state, ServerState::offline);
  // The wait is 60 s after each pass, whether or not it fetched and whether time or a wake-up had
  // started it.
  for (std::size_t i = 0; i < sleeps; ++i) EXPECT_EQ(rig.clock->sleeps()[i], 60s);

  // The loop is blocked in a sleep that the clock will not end, so it has to be cancelled before
  // the join.
  stop.cancel();
  loop.join();
}

// ---- The instance monitor ----

class InstanceMonitorTest : public ::testing::Test {
 protected:
  InstanceMonitorTest() : rig_(RigOptions{.clock_mode = runtime::ManualClock::Mode::blocking}) {}
  // Runs even when a failed ASSERT leaves the test early. Without the join, destroying a running
  // std::thread would end the whole program; joinable() covers a test that did not call start().
  ~InstanceMonitorTest() override {
    stop_.cancel();
    if (thread_.joinable()) thread_.join();
  }
  // The thread gets its own copies of the state pointer and the token. Copies of a token share one
  // cancellation, which is how the destructor reaches the monitor.
  void start() {
    thread_ = std::thread([state = rig_.state, stop = stop_] { instance_monitor(state, stop); });
  }
  // Lets the monitor run its next 5 s pass and waits until it sleeps again.
  void pass() {
    // Time may only move once the monitor sleeps, or the sleep would begin after the advance and
    // last 5 s longer. The second wait makes sure the pass has finished, so a test can check the
    // disk straight afterwards.
    wait_for_sleep(*rig_.clock, ++sleeps_);
    rig_.clock->advance(5s);
    wait_for_sleep(*rig_.clock, sleeps_ + 1);
  }
  // Makes a staging directory that belongs to no task, the kind of remains the clean-up removes.
  fs::path leftover(std::string name) {
    const fs::path dir = rig_.engine->layout.staging / name;
    fs::create_directories(dir / "files");
    return dir;
  }

  LauncherRig rig_;
  runtime::CancelToken stop_;
  std::thread thread_;
  std::size_t sleeps_ = 0;
};

// A running task postpones the clean-up instead of cancelling it: the passes at 20 and 25 s leave
// the directory alone, and the first pass after the task ends removes it.
TEST_F(InstanceMonitorTest, CleansUpOnceAt20SecondsAndOnlyWhileNoTaskRuns) {
  const fs::path first = leftover("junk_1");
  auto task = begin_task(*rig_.state, TaskKind::install, "1.0.0");
  ASSERT_TRUE(task);
  start();
  for (int second = 5; second <= 25; second += 5) {
    pass();
    EXPECT_TRUE(fs::exists(first)) << "at " << second << " s, with a task running";
  }
  // How the task ended does not matter here; the call only makes the launcher idle again.
  finish_task(*rig_.state, TaskKind::install, std::unexpected(error::raise("cancelled")), nullptr);
  pass();  // 30 s
  EXPECT_FALSE(fs::exists(first));

  // Created after the clean-up has run, so it would disappear within the next two passes if the
  // monitor cleaned up repeatedly.
  const fs::path second = leftover("junk_2");
  pass();
  pass();
  EXPECT_TRUE(fs::exists(second)) << "the clean-up ran twice";
}

TEST_F(InstanceMonitorTest, NoCleanUpBefore20Seconds) {
  const fs::path dir = leftover("junk_1");
  start();
  for (int second = 5; second <= 15; second += 5) {
    pass();
    EXPECT_TRUE(fs::exists(dir)) << "at " << second << " s";
  }
  pass();  // 20 s
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(InstanceMonitorTest, AGameThatEndedOutsideTheLauncherLeavesTheListAndWakesTheSnapshot) {
  // The registry is replaced before start(), so the monitor's thread cannot be using the old one
  // during the swap.
  rig_.engine->instances = std::make_shared<InstanceRegistry>(
      rig_.engine->layout,
      std::vector<InstanceRegistry::Entry>{
          {InstanceRecord{"gone", 2'000'000'000u, "live", "1.0.0", "1.0.0_1", std::nullopt, std::nullopt, 1}, false}});
  start();
  pass();
  EXPECT_TRUE(instances::list_instances(*rig_.engine->instances).empty());
  EXPECT_TRUE(rig_.state->snapshot_changed.pending());
}

}  // namespace
}  // namespace quarnelith::launcher
