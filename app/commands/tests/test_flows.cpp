// The commands over the real engine, the loopback content server and the snapshot emitter, as the
// page lives them: an install followed through its snapshots, a pause and a cancel, a repair, a
// sign-in with a one-time code, a game started with the session, a refresh held up by its status,
// a channel the server does not publish.
#include <algorithm>

#include "commands_fixture.hpp"

namespace quarnelith::commands_testing {
namespace {

int phase_rank(const std::string& phase) {
  static const std::vector<std::string> order = {"preparing", "verifying", "downloading", "finalizing"};
  return static_cast<int>(std::find(order.begin(), order.end(), phase) - order.begin());
}

class Flows : public CommandsTest {
 protected:
  // Waits for a pushed snapshot that satisfies `wanted`.
  bool pushed(const std::function<bool(const json&)>& wanted) {
    return eventually([&] {
      const auto snapshots = pushed_snapshots();
      return std::any_of(snapshots.begin(), snapshots.end(), wanted);
    });
  }
  std::size_t requests_of(const std::string& path) {
    const auto requests = server_.server().requests();
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(),
                                                  [&](const testing::RecordedRequest& r) { return r.path == path; }));
  }
  std::size_t chunk_requests() {
    const auto requests = server_.server().requests();
    return static_cast<std::size_t>(
        std::count_if(requests.begin(), requests.end(),
                      [](const testing::RecordedRequest& r) { return r.path.starts_with("/chunks/"); }));
  }
};

TEST_F(Flows, InstallAnswersAtOnceAndSnapshotsFollowTheTaskToItsEnd) {
  const auto published = publish("1.0.0", 1);
  ASSERT_EQ(code_of(call("refresh")), "<ok>");
  start_emitter();
  const auto manifest = hold(testing::ContentServer::manifest_path(util::hex_lower(published.manifest_sha256)));
  const auto chunk = hold(chunk_path_of(published, "data/music.ogg", 0));

  const commands::Answer answer = call("install");
  EXPECT_EQ(answer.json, "null");
  // Answered before a byte was downloaded: the manifest itself is still held.
  {
    auto locked = state_->lock();
    ASSERT_TRUE(locked->task.has_value());
    EXPECT_EQ(locked->task->kind, launcher::TaskKind::install);
    EXPECT_EQ(locked->task->version, "1.0.0");
    EXPECT_EQ(locked->task->progress->download_done.load(), 0u);
  }
  EXPECT_EQ(chunk_requests(), 0u);

  manifest->open();
  EXPECT_TRUE(
      pushed([](const json& s) { return !s.at("task").is_null() && s.at("task").at("phase") == "downloading"; }));
  chunk->open();
  ASSERT_TRUE(wait_task_end());
  EXPECT_TRUE(pushed([](const json& s) { return s.at("task").is_null() && !s.at("lastInstall").is_null(); }));

  // Every pushed snapshot in order: revisions rise, the phase never goes back, the fraction
  // never falls, and the last one shows the finished install.
  const auto snapshots = pushed_snapshots();
  std::int64_t rev = 0;
  int phase = -1;
  double fraction = 0;
  bool task_ended = false;
  for (const auto& snapshot : snapshots) {
    EXPECT_GT(snapshot.at("rev").get<std::int64_t>(), rev);
    rev = snapshot.at("rev").get<std::int64_t>();
    const json& task = snapshot.at("task");
    if (task.is_null()) {
      task_ended = task_ended || !snapshot.at("lastInstall").is_null();
      continue;
    }
    EXPECT_FALSE(task_ended) << "a task after the end";
    EXPECT_EQ(task.at("kind"), "install");
    EXPECT_EQ(task.at("version"), "1.0.0");
    EXPECT_GE(phase_rank(task.at("phase")), phase);
    phase = phase_rank(task.at("phase"));
    EXPECT_GE(task.at("progress").at("fraction").get<double>(), fraction);
    fraction = task.at("progress").at("fraction").get<double>();
  }
  const json& last = snapshots.back();
  EXPECT_TRUE(last.at("task").is_null());
  EXPECT_EQ(last.at("lastInstall").at("kind"), "install");
  EXPECT_EQ(last.at("lastInstall").at("version"), "1.0.0");
  EXPECT_EQ(last.at("game").at("status"), "ready");
  EXPECT_TRUE(last.at("error").is_null());
  EXPECT_EQ(testing::read_file(build_dir("1.0.0_1") / "readme.txt"), "Quarnelith sample game\n");
}

TEST_F(Flows, CancelKeepsThePausedDownloadAndDiscardRemovesIt) {
  const auto published = publish("1.0.0", 1);
  ASSERT_EQ(code_of(call("refresh")), "<ok>");
  start_emitter();
  const std::string held = chunk_path_of(published, "data/music.ogg", 0);
  const fs::path staging = root_ / "staging" / "1.0.0_1";

  // A pause: cancelled, nothing shown as an error, the staged files kept for a resume.
  auto gate = hold(held);
  ASSERT_EQ(call("install").json, "null");
  ASSERT_TRUE(eventually([&] { return gate->waiting() > 0; }));
  EXPECT_EQ(call("cancel_task", "{}").json, "null");
  gate->open();
  ASSERT_TRUE(wait_task_end());
  EXPECT_TRUE(fs::exists(staging));
  {
    auto locked = state_->lock();
    EXPECT_FALSE(locked->error.has_value());
    EXPECT_FALSE(locked->last_install.has_value());
  }
  EXPECT_TRUE(pushed([](const json& s) { return s.at("task").is_null() && !s.at("game").at("resume").is_null(); }));

  // A cancel with discard, then one without during the same task: the download still goes.
  gate = hold(held);
  ASSERT_EQ(call("install").json, "null");
  ASSERT_TRUE(eventually([&] { return gate->waiting() > 0; }));
  EXPECT_EQ(call("cancel_task", R"({"discard":true})").json, "null");
  EXPECT_EQ(call("cancel_task", R"({"discard":false})").json, "null");
  gate->open();
  ASSERT_TRUE(wait_task_end());
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(state_->lock()->error.has_value());
}

TEST_F(Flows, RepairRestoresADamagedBuild) {
  publish("1.0.0", 1);
  ASSERT_EQ(code_of(call("refresh")), "<ok>");
  install_and_wait();
  const fs::path levels = build_dir("1.0.0_1") / "data" / "levels.pak";
  const auto intact = testing::read_file(levels);
  ASSERT_TRUE(intact);
  std::string damaged = *intact;
  damaged[5000] ^= 0x01;
  testing::write_file(levels, damaged);
  fs::remove(build_dir("1.0.0_1") / "readme.txt");

  start_emitter();
  EXPECT_EQ(call("repair").json, "null");
  ASSERT_TRUE(wait_task_end());
  EXPECT_EQ(testing::read_file(levels), intact);
  EXPECT_EQ(testing::read_file(build_dir("1.0.0_1") / "readme.txt"), "Quarnelith sample game\n");
  auto locked = state_->lock();
  EXPECT_FALSE(locked->error.has_value());
  ASSERT_TRUE(locked->last_install.has_value());
  EXPECT_EQ(locked->last_install->kind, launcher::TaskKind::repair);
  EXPECT_EQ(locked->last_install->version, "1.0.0");
}

TEST_F(Flows, SignInWithACodeThenPlayWithTheSession) {
  publish("1.0.0", 1);
  ASSERT_EQ(code_of(call("refresh")), "<ok>");
  install_and_wait();

  // The server wants a one-time code: its code reaches the page unchanged, nothing else changes.
  answer_sign_in(401, R"({"error":"otp_required","message":"Enter the code from your app."})");
  while (state_->snapshot_changed.pending()) state_->snapshot_changed.wait(runtime::CancelToken::never());
  const json refused = body(call("login", R"({"input":{"username":" ann ","password":"pw 1"}})"));
  EXPECT_EQ(refused.at("code"), "otp_required");
  EXPECT_EQ(refused.at("message"), "Enter the code from your app.");
  EXPECT_EQ(refused.at("kind"), "auth");
  EXPECT_EQ(refused.at("details"), "HTTP 401");
  EXPECT_FALSE(state_->snapshot_changed.pending());

  answer_sign_in(200, R"({"account_id":"acc-1","display_name":"Ann","session_token":"tok-123",)"
                      R"("expires_at":"2000-01-01T00:00:00Z"})");
  const commands::Answer signed_in = call("login", R"({"input":{"username":"ann","password":"pw 1","otp":"123456"}})");
  ASSERT_TRUE(signed_in.ok) << signed_in.json;
  EXPECT_EQ(signed_in.json.find(R"({"id":"acc-1","displayName":"Ann","lastUsedAt":)"), 0u) << signed_in.json;
  EXPECT_EQ(body(signed_in).at("expiresAt"), "2000-01-01T00:00:00Z");
  EXPECT_EQ(body(signed_in).at("expired"), true);
  EXPECT_TRUE(state_->snapshot_changed.pending());
  const auto sent = signin_.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent.back().body, R"({"username":"ann","password":"pw 1","otp":"123456"})");

  // The expiry lies in the past; a fresh sign-in.
  answer_sign_in(200, R"({"account_id":"acc-1","display_name":"Ann","session_token":"tok-123"})");
  ASSERT_TRUE(call("login", R"({"input":{"username":"ann","password":"pw 1"}})").ok);
  const commands::Answer launched = call("launch");
  ASSERT_TRUE(launched.ok) << launched.json;
  const auto summary = nlohmann::ordered_json::parse(launched.json);
  std::vector<std::string> keys;
  for (const auto& [key, value] : summary.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "pid", "channel", "version", "accountId", "accountName", "startedAt"}));
  EXPECT_EQ(summary.at("channel"), "live");
  EXPECT_EQ(summary.at("version"), "1.0.0");
  EXPECT_EQ(summary.at("accountId"), "acc-1");
  EXPECT_EQ(summary.at("accountName"), "Ann");
  const fs::path env = root_ / "data" / ("env-" + summary.at("id").get<std::string>());
  ASSERT_TRUE(eventually([&] {
    return fs::exists(env) && testing::read_file(env)->find("QUARNELITH_SESSION_TOKEN") != std::string::npos;
  }));
  const std::string environment = *testing::read_file(env);
  EXPECT_NE(environment.find("QUARNELITH_SESSION_TOKEN=tok-123\n"), std::string::npos) << environment;
  EXPECT_NE(environment.find("QUARNELITH_ACCOUNT_ID=acc-1\n"), std::string::npos) << environment;
}

TEST_F(Flows, PlayWithoutSignInWhenTheConfigurationHasNone) {
  publish("1.0.0", 1);
  ASSERT_EQ(code_of(call("refresh")), "<ok>");
  install_and_wait();
  // Sign-in configured and nobody signed in: refused.
  EXPECT_EQ(code_of(call("launch")), "sign_in_required");
  hold_config([](config::ChannelConfig& c) { c.login_url.reset(); });
  const commands::Answer launched = call("launch");
  ASSERT_TRUE(launched.ok) << launched.json;
  EXPECT_TRUE(body(launched).at("accountId").is_null());
  EXPECT_TRUE(body(launched).at("accountName").is_null());
  // An install or update in progress does not stop a launch.
  const auto update = publish("1.1.0", 2);
  const auto gate = hold(testing::ContentServer::manifest_path(util::hex_lower(update.manifest_sha256)));
  ASSERT_EQ(code_of(call("refresh")), "<ok>");
  hold_config([](config::ChannelConfig& c) {
    c.login_url.reset();
    c.release->required = false;
  });
  ASSERT_EQ(call("install").json, "null");
  EXPECT_TRUE(call("launch").ok);
  gate->open();
  ASSERT_TRUE(wait_task_end());
}

TEST_F(Flows, RefreshAnswersOnlyAfterTheStatusFetchEnded) {
  publish("1.0.0", 1);
  ASSERT_EQ(code_of(call("refresh")), "<ok>");
  const std::string status = "/status/live.json";
  fs::create_directories(content_.path() / "status");
  testing::write_file(content_.path() / "status" / "live.json",
                      R"({"online":true,"players":7,"updated_at":"2026-01-01T00:00:00Z"})");

  const std::size_t before = requests_of(status);
  auto gate = hold(status);
  PendingCall pending = start("refresh");
  ASSERT_TRUE(eventually([&] { return gate->waiting() > 0; }));
  EXPECT_FALSE(pending.answered());
  gate->open();
  EXPECT_EQ(pending.wait().json, "null");

  // The configuration fetch fails (the cache stands in); the answer still waits for the status.
  server_.inject("/v1/config/live", testing::Fault::http_status(503));
  gate = hold(status);
  pending = start("refresh");
  ASSERT_TRUE(eventually([&] { return gate->waiting() > 0; }));
  EXPECT_FALSE(pending.answered());
  gate->open();
  const commands::Answer failed = pending.wait();
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(code_of(failed), "server_error");
  EXPECT_EQ(requests_of(status), before + 2);
}

// A player picks a channel the server does not publish: the server answers, so nothing says it
// cannot be reached; there is simply nothing on that channel.
TEST_F(Flows, AChannelTheServerDoesNotPublishIsUnavailableNotOffline) {
  publish("1.0.0", 1);
  ASSERT_EQ(code_of(call("refresh")), "<ok>");
  EXPECT_EQ(call("set_channel", R"({"channel":"beta"})").json, "null");
  const commands::Answer refreshed = call("refresh");
  EXPECT_EQ(code_of(refreshed), "unknown_channel");
  EXPECT_EQ(body(refreshed).at("message"), "The beta channel does not exist.");

  const json snapshot = json::parse(call("snapshot").json);
  EXPECT_EQ(snapshot.at("channel"), "beta");
  EXPECT_EQ(snapshot.at("sync").at("offline"), false);
  EXPECT_EQ(snapshot.at("sync").at("loading"), false);
  EXPECT_EQ(snapshot.at("config"), nullptr);
  EXPECT_EQ(snapshot.at("game").at("status"), "unavailable");
  EXPECT_EQ(snapshot.at("game").at("canPlay"), false);

  // Back on the published channel all is as before.
  EXPECT_EQ(call("set_channel", R"({"channel":"live"})").json, "null");
  ASSERT_EQ(code_of(call("refresh")), "<ok>");
  EXPECT_EQ(json::parse(call("snapshot").json).at("game").at("status"), "not_installed");
}

}  // namespace
}  // namespace quarnelith::commands_testing
