// The router and the commands' checks, each error table in the order of its checks, with the
// real engine over a temporary data root and the loopback servers.
#include <thread>

#include <fmt/format.h>

#include "commands_fixture.hpp"
#include "quarnelith/commands/bodies.hpp"
#include "quarnelith/state.hpp"
#include "quarnelith/testing/builds.hpp"

namespace quarnelith::commands_testing {
namespace {

using commands::Answer;

// Refused arguments are answered as a bare JSON string, which is decoded here so that tests can
// compare it without quotes and escapes. An object or null comes back as raw JSON, so a failed
// comparison still shows what was answered.
std::string text_of(const Answer& answer) {
  const json parsed = json::parse(answer.json);
  return parsed.is_string() ? parsed.get<std::string>() : answer.json;
}

// Claims the task slot as a running install or repair would.
launcher::TaskHandles occupy(launcher::LauncherState& state, launcher::TaskKind kind) {
  // The slot stays taken after this returns, even when the handles are thrown away. The test has
  // to give it back through release() with the same kind.
  auto handles = launcher::begin_task(state, kind, "0.9.0");
  EXPECT_TRUE(handles.has_value());
  return *handles;
}

// Ends the claimed task the way a cancelled run ends, with an error result instead of an installed
// build.
void release(launcher::LauncherState& state, launcher::TaskKind kind) {
  launcher::finish_task(state, kind, std::unexpected(error::raise("cancelled")), nullptr);
}

// The text must be a valid version: the parse result is dereferenced without a check, so this is
// for literals in the tests.
semver::Version version(std::string_view text) { return *semver::parse(text); }

// Adds nothing to the fixture; it gives these tests their own suite name, apart from Accounts,
// which brings helpers.
class Router : public CommandsTest {};

// Semantic versioning leaves build metadata out of precedence, but launcher_too_old uses it to
// break ties. Against a running 1.2.0, a minimum of 1.2.0+b is higher, since some metadata ranks
// above none. 1.2.0+2 is below 1.2.0+10 because numeric parts compare as numbers, and 1.2.0+a is
// above 1.2.0+1 because letters rank above digits. A pre-release is decided earlier: 1.2.0-rc.1+z
// stays below 1.2.0 whatever its metadata.
TEST(Versions, TheMinimumCountsBuildMetadataLast) {
  struct Case {
    // Empty means the channel sets no minimum, so even 0.0.1 is new enough.
    std::optional<std::string> minimum;
    std::string running;
    bool too_old;
  };
  const std::vector<Case> cases = {
      {"1.2.0", "1.2.0-beta", true}, {"1.2.0", "1.2.0", false},        {"1.2.0", "1.10.0", false},
      {"1.2.1", "1.2.0", true},      {"1.2.0+b", "1.2.0", true},       {"1.2.0+2", "1.2.0+10", false},
      {"1.2.0+a", "1.2.0+1", true},  {"1.2.0-rc.1+z", "1.2.0", false}, {std::nullopt, "0.0.1", false},
  };
  for (const auto& c : cases) {
    config::ChannelConfig config;
    if (c.minimum) config.min_launcher_version = version(*c.minimum);
    EXPECT_EQ(commands::launcher_too_old(config, version(c.running)), c.too_old)
        << c.minimum.value_or("none") << " against " << c.running;
  }
}

// ---- install and repair ----

TEST_F(Router, InstallChecksInOrder) {
  publish("1.0.0", 1);
  ASSERT_EQ(code_of(call("refresh")), "<ok>");
  // The configuration as fetched, kept as the baseline that the loop puts back before a case edits
  // or drops it.
  const auto offered = held_config();
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string code;
  };
  // Several rows break two checks at once, and the expected code shows which check comes first:
  // the running task before the missing configuration, and the launcher's version before the
  // missing build. The launcher runs as 1.4.0, so 1.4.1 and 1.4.0+b2 are both too new a minimum,
  // while 1.4.0 itself passes and lets the build check answer.
  const std::vector<Case> cases = {
      {"a task runs, no configuration",
       [&] {
         drop_config();
         occupy(*state_, launcher::TaskKind::repair);
       },
       "busy"},
      {"no configuration, launcher too old elsewhere", [&] { drop_config(); }, "offline"},
      {"launcher one patch too old and no build",
       [&] {
         // The release is taken away as well, so no_build would be the answer if the version were
         // checked later.
         hold_config([](config::ChannelConfig& c) {
           c.min_launcher_version = version("1.4.1");
           c.release.reset();
         });
       },
       "launcher_update_required"},
      {"minimum above by build metadata only",
       [&] { hold_config([](config::ChannelConfig& c) { c.min_launcher_version = version("1.4.0+b2"); }); },
       "launcher_update_required"},
      {"minimum equal, no release",
       [&] {
         hold_config([](config::ChannelConfig& c) {
           c.min_launcher_version = version("1.4.0");
           c.release.reset();
         });
       },
       "no_build"},
      {"release without this platform's build",
       [&] { hold_config([](config::ChannelConfig& c) { c.release->platforms.clear(); }); }, "no_build"},
  };
  for (const auto& c : cases) {
    // Undoes the previous case's edit. The lock is held by a temporary and is let go at the end of
    // the statement, before arrange and call need the state.
    state_->lock()->config = launcher::HeldConfig{offered, 1, remote::ConfigSource::Network};
    c.arrange();
    // Taken after arrange, so that the comparison below catches both a refused install that claims
    // the slot and one that frees somebody else's.
    const bool had_task = state_->lock()->task.has_value();
    const Answer answer = call("install");
    EXPECT_EQ(code_of(answer), c.code) << c.name;
    EXPECT_EQ(state_->lock()->task.has_value(), had_task) << c.name;
    if (had_task) release(*state_, launcher::TaskKind::repair);
  }
  // The lambda runs on the spot, so the configuration is gone before the command is called.
  const json offline = body([&] {
    drop_config();
    return call("install");
  }());
  EXPECT_EQ(offline.at("details"), "no configuration available");
  EXPECT_EQ(offline.at("message"), "Can't reach the Quarnelith servers. Check your connection.");
  EXPECT_EQ(offline.at("retryable"), true);
}

TEST_F(Router, InstallOfTheCurrentBuildStartsNothing) {
  publish("1.0.0", 1);
  ASSERT_EQ(code_of(call("refresh")), "<ok>");
  install_and_wait();
  while (state_->snapshot_changed.pending()) state_->snapshot_changed.wait(runtime::CancelToken::never());
  // The installed build is already the offered one, so the command succeeds without claiming the
  // slot. The pending signals were drained just above, so one seen below would have to come from
  // after that point.
  EXPECT_EQ(call("install").json, "null");
  EXPECT_FALSE(state_->lock()->task.has_value());
  EXPECT_FALSE(state_->snapshot_changed.pending());
}

// The kind depends on what is really on disk as well as on the record: a recorded build whose
// folder exists gives an update, and a recorded build whose folder is gone gives an install.
TEST_F(Router, InstallKindFollowsTheInstalledBuild) {
  publish("1.0.0", 1);
  ASSERT_EQ(code_of(call("refresh")), "<ok>");
  install_and_wait();

  publish("1.1.0", 2);
  ASSERT_EQ(code_of(call("refresh")), "<ok>");
  const PendingCall pending = start("install");
  ASSERT_EQ(pending.wait().json, "null");
  {
    auto locked = state_->lock();
    // The task may already have ended by the time the answer is read, so its fields are checked
    // only while it is there. The check of last_install after the wait covers both timings.
    if (locked->task) {
      EXPECT_EQ(locked->task->kind, launcher::TaskKind::update);
      EXPECT_EQ(locked->task->version, "1.1.0");
    }
  }
  // The lock was let go with the block above; the task needs the state to record its end.
  ASSERT_TRUE(wait_task_end());
  EXPECT_EQ(state_->lock()->last_install->kind, launcher::TaskKind::update);

  // The folder deleted by hand: a fresh install, not an update.
  publish("1.2.0", 3);
  ASSERT_EQ(code_of(call("refresh")), "<ok>");
  // Folders are named by version and build number, here 1.1.0 and 2. The record in the state still
  // names this build, so only the missing folder can change the kind.
  fs::remove_all(build_dir("1.1.0_2"));
  install_and_wait();
  EXPECT_EQ(state_->lock()->last_install->kind, launcher::TaskKind::install);
  EXPECT_EQ(state_->lock()->last_install->version, "1.2.0");
}

TEST_F(Router, TwoInstallsInQuickSuccession) {
  const auto published = publish("1.0.0", 1);
  ASSERT_EQ(code_of(call("refresh")), "<ok>");
  // Holds back the manifest of the first install so that its task is still running when the second
  // call arrives. Without the gate a fast first install could finish, and the second would then
  // find nothing to do.
  const auto gate = hold(testing::ContentServer::manifest_path(util::hex_lower(published.manifest_sha256)));
  EXPECT_EQ(call("install").json, "null");
  const json second = body(call("install"));
  EXPECT_EQ(second.at("code"), "busy");
  EXPECT_EQ(second.at("message"), "A download is already running.");
  EXPECT_EQ(second.at("details"), "");
  // Must come before the wait, since the held task can't end while its manifest is kept back.
  gate->open();
  ASSERT_TRUE(wait_task_end());
}

TEST_F(Router, RepairChecksInOrder) {
  // Nothing is installed at this point either, so the busy answer shows that the slot is looked at
  // before the installed build.
  occupy(*state_, launcher::TaskKind::install);
  EXPECT_EQ(code_of(call("repair")), "busy");
  release(*state_, launcher::TaskKind::install);
  const json not_installed = body(call("repair"));
  EXPECT_EQ(not_installed.at("code"), "not_installed");
  EXPECT_EQ(not_installed.at("message"), "The game is not installed yet.");
  // A refused repair must leave the slot free for the install that the player needs next.
  EXPECT_FALSE(state_->lock()->task.has_value());
}

TEST_F(Router, RepairWithoutConfigurationFailsInTheTask) {
  publish("1.0.0", 1);
  ASSERT_EQ(code_of(call("refresh")), "<ok>");
  install_and_wait();
  drop_config();
  // Something to download again: an intact build repairs without any connection.
  fs::remove(build_dir("1.0.0_1") / "readme.txt");
  // Unlike install, repair is accepted without a configuration. Whether a connection is needed is
  // known only once the files have been checked, so the failure is reported through the state's
  // error and not as the command's answer.
  EXPECT_EQ(call("repair").json, "null");
  ASSERT_TRUE(wait_task_end());
  auto locked = state_->lock();
  ASSERT_TRUE(locked->error.has_value());
  EXPECT_EQ(locked->error->code, "offline");
  EXPECT_EQ(locked->error->detail, "repair needs a connection to download damaged files");
  // The error carries the command that failed, since by now the caller has long had its null.
  EXPECT_EQ(locked->error->action, "repair");
}

// ---- Inline commands ----

TEST_F(Router, SetChannelChecksInOrder) {
  // The name as sent, quoted, and cut when it is long: the answer stays small.
  const std::string huge = std::string(1 << 20, 'c') + "\n";
  // Names are matched exactly, with no case folding or trimming, and are escaped in the message as
  // JSON would escape them. The long name is 1048576 letters and one newline, 1048577 bytes; the
  // message keeps the first 200, closes the quote, and then adds the ellipsis and the full size.
  for (const auto& [name, message] : std::vector<std::pair<std::string, std::string>>{
           {"Live", R"(Unknown channel "Live".)"},
           {"live ", R"(Unknown channel "live ".)"},
           {"staging", R"(Unknown channel "staging".)"},
           {"", R"(Unknown channel "".)"},
           {"be\"ta\n", R"(Unknown channel "be\"ta\n".)"},
           {huge, "Unknown channel \"" + std::string(200, 'c') + "\"\u2026 (1048577 bytes)."}}) {
    // Cut short so that a failure doesn't print a megabyte of letters.
    SCOPED_TRACE(name.substr(0, 20));
    const json answer = body(call("set_channel", json{{"channel", name}}.dump()));
    EXPECT_EQ(answer.at("code"), "unknown_channel");
    EXPECT_EQ(answer.at("kind"), "invalid_data");
    EXPECT_EQ(answer.at("message"), message);
    EXPECT_EQ(answer.at("details"), "");
  }
  occupy(*state_, launcher::TaskKind::repair);
  // A known channel this time, so that the name passes and the running task is what refuses it.
  const json busy = body(call("set_channel", R"({"channel":"beta"})"));
  EXPECT_EQ(busy.at("code"), "busy");
  EXPECT_EQ(busy.at("message"), "Wait for the current download to finish or pause it first.");
  release(*state_, launcher::TaskKind::repair);
  while (state_->snapshot_changed.pending()) state_->snapshot_changed.wait(runtime::CancelToken::never());

  // Live is already the channel in use, so nothing is saved and nobody is woken. The saved channel
  // stays empty, which stands for the default and is not the same as live written out.
  EXPECT_EQ(call("set_channel", R"({"channel":"live"})").json, "null");
  EXPECT_FALSE(state_->snapshot_changed.pending());
  EXPECT_FALSE(state_->config_wake.pending());
  EXPECT_EQ(state::clone_state(engine_->state).channel, std::nullopt);
}

TEST_F(Router, SetChannelPersistsFirstThenSwitches) {
  publish("1.0.0", 1);
  ASSERT_EQ(code_of(call("refresh")), "<ok>");
  {
    // Fills the status fields with values that belong to the live channel, so that the checks
    // after the switch can tell cleared fields from ones that were never set.
    auto locked = state_->lock();
    locked->server_state = launcher::ServerState::online;
    locked->server_players = 12;
    locked->server_updated_at = "2026-01-01T00:00:00Z";
    locked->last_status_fetch = runtime::real_clock().now();
    locked->sync_offline = true;
  }
  EXPECT_EQ(call("set_channel", R"({"channel":"beta"})").json, "null");
  EXPECT_EQ(state::clone_state(engine_->state).channel, "beta");
  // Read from the file itself: the copy in memory alone would not prove that the choice survives a
  // restart.
  EXPECT_EQ(json::parse(*testing::read_file(root_ / "state.json")).at("channel"), "beta");
  {
    auto locked = state_->lock();
    EXPECT_EQ(locked->channel, "beta");
    EXPECT_FALSE(locked->config.has_value());  // never fetched: nothing cached
    // The new channel starts as loading and not as offline, so the old channel's failed fetch
    // doesn't show against it.
    EXPECT_TRUE(locked->sync_loading);
    EXPECT_FALSE(locked->sync_offline);
    EXPECT_EQ(locked->server_state, launcher::ServerState::unknown);
    EXPECT_FALSE(locked->server_players || locked->server_updated_at || locked->last_status_fetch);
  }
  // A real switch raises both signals, while choosing the current channel again raises neither.
  EXPECT_TRUE(state_->snapshot_changed.pending());
  EXPECT_TRUE(state_->config_wake.pending());

  // Back to live: its cached configuration is held at once, from the cache.
  EXPECT_EQ(call("set_channel", R"({"channel":"live"})").json, "null");
  auto locked = state_->lock();
  ASSERT_TRUE(locked->config.has_value());
  // The refresh at the start of the test left this copy behind. The source tells it apart from a
  // fresh answer of the server, which would say Network.
  EXPECT_EQ(locked->config->source, remote::ConfigSource::Cache);
  EXPECT_EQ(locked->config->config->release->version, "1.0.0");
}

TEST_F(Router, SetChannelThatCannotBeSavedChangesNothing) {
  // A directory where state.json goes: the rename over it fails.
  fs::remove(root_ / "state.json");
  fs::create_directory(root_ / "state.json");
  const Answer answer = call("set_channel", R"({"channel":"beta"})");
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(code_of(answer), "<ok>");
  // Saving comes before the switch in memory, so a failed save leaves the launcher's channel, the
  // engine's state and the wake signal as they were.
  EXPECT_EQ(state_->lock()->channel, "live");
  EXPECT_EQ(state::clone_state(engine_->state).channel, std::nullopt);
  EXPECT_FALSE(state_->config_wake.pending());
}

TEST_F(Router, DismissErrorNamesTheErrorItClears) {
  launcher::fail_task(*state_, "install", error::raise("offline"));
  launcher::fail_task(*state_, "install", error::raise("no_build"));  // id 2 replaces id 1
  EXPECT_EQ(text_of(call("dismiss_error", "{}")),
            "invalid args `id` for command `dismiss_error`: command dismiss_error missing required key id");
  // The id must be written as an integer: 2.0 is refused although its value equals the id of the
  // current error.
  EXPECT_EQ(text_of(call("dismiss_error", R"({"id":2.0})")),
            "invalid args `id` for command `dismiss_error`: invalid type: floating point, expected u64");
  // A late dismissal of error 1 is accepted but clears nothing, because error 2 has taken its
  // place. Without the id, the click would remove an error the player may not have seen.
  EXPECT_EQ(call("dismiss_error", R"({"id":1})").json, "null");
  EXPECT_EQ(state_->lock()->error->id, 2u);
  while (state_->snapshot_changed.pending()) state_->snapshot_changed.wait(runtime::CancelToken::never());
  EXPECT_EQ(call("dismiss_error", R"({"id":2})").json, "null");
  EXPECT_FALSE(state_->lock()->error.has_value());
  EXPECT_TRUE(state_->snapshot_changed.pending());
}

TEST_F(Router, CancelTaskWithoutATask) {
  while (state_->snapshot_changed.pending()) state_->snapshot_changed.wait(runtime::CancelToken::never());
  // Having nothing to cancel is no failure, and as nothing changed, no new snapshot is announced.
  EXPECT_EQ(call("cancel_task", "{}").json, "null");
  EXPECT_FALSE(state_->snapshot_changed.pending());
  // Discard without a configuration: nothing to name a paused download by.
  EXPECT_EQ(call("cancel_task", R"({"discard":true})").json, "null");
  EXPECT_FALSE(state_->snapshot_changed.pending());

  publish("1.0.0", 1);
  ASSERT_EQ(code_of(call("refresh")), "<ok>");
  while (state_->snapshot_changed.pending()) state_->snapshot_changed.wait(runtime::CancelToken::never());
  // A paused download lies in staging under the offered build's version and number, which is why a
  // configuration is needed to find it.
  const fs::path paused = root_ / "staging" / "1.0.0_1";
  fs::create_directories(paused / "data");
  testing::write_file(paused / "data" / "levels.pak", "partial");
  // Without discard the partial files stay for a later resume. The extra key shows that unknown
  // arguments are ignored.
  EXPECT_EQ(call("cancel_task", R"({"discard":false,"other":1})").json, "null");
  EXPECT_TRUE(fs::exists(paused));
  EXPECT_EQ(call("cancel_task", R"({"discard":true})").json, "null");
  EXPECT_FALSE(fs::exists(paused));
  EXPECT_TRUE(state_->snapshot_changed.pending());
}

TEST_F(Router, CancelTaskDeletesAPausedDownloadOffTheCallersThread) {
  publish("1.0.0", 1);
  ASSERT_EQ(code_of(call("refresh")), "<ok>");
  const fs::path paused = root_ / "staging" / "1.0.0_1";
  fs::create_directories(paused / "data");
  testing::write_file(paused / "data" / "levels.pak", "partial");
  // start() is used in place of call() because the pending answer also remembers the thread it was
  // given on.
  const PendingCall pending = start("cancel_task", R"({"discard":true})");
  EXPECT_EQ(pending.wait().json, "null");
  EXPECT_FALSE(fs::exists(paused));
  // The window's thread only handed the deletion over; the answer came from where it ran.
  EXPECT_NE(pending.answered_on(), std::optional(std::this_thread::get_id()));
}

TEST_F(Router, CancelTaskSetsTheFlagsAndTheTokenTogether) {
  // The handles are kept this time: their token is what a running task would watch, and it is
  // checked at the end.
  const auto handles = occupy(*state_, launcher::TaskKind::install);
  EXPECT_EQ(call("cancel_task", R"({"discard":true})").json, "null");
  // Repeats the cancel without discard, to show that the request to discard can be added but not
  // taken back.
  EXPECT_EQ(call("cancel_task", "{}").json, "null");
  {
    auto locked = state_->lock();
    EXPECT_TRUE(locked->task->cancelling);
    EXPECT_TRUE(locked->task->discard);  // a later call without discard keeps it
  }
  // The flags alone would not stop a running task; the token has to be cancelled along with them.
  EXPECT_TRUE(handles.cancel.is_cancelled());
  release(*state_, launcher::TaskKind::install);
}

class Accounts : public CommandsTest {
 protected:
  // Puts an account straight into the store, without a sign-in. The newly added account also
  // becomes the selected one, which the tests below rely on. A failed ASSERT leaves this helper
  // only, so the calling test goes on.
  void add(const std::string& id) {
    ASSERT_TRUE(accounts::store_session_token(*engine_->accounts, id, "token-" + id));
    ASSERT_TRUE(accounts::upsert_account(*engine_->accounts, Account{.id = id,
                                                                     .display_name = "Name " + id,
                                                                     .last_used_at = 5,
                                                                     .expires_at = std::nullopt,
                                                                     .storage = SessionStorage::File}));
  }
  std::optional<std::string> selected() const { return accounts::list_accounts(*engine_->accounts).selected; }
};

TEST_F(Accounts, SelectAccountWithNullOrNothingClearsTheSelection) {
  // A null id and a missing id mean the same. The account is added again in the second round
  // because that selects it again after the first round cleared the selection.
  for (const std::string args : {R"({"id":null})", "{}"}) {
    add("acc-1");
    ASSERT_EQ(selected(), "acc-1");
    EXPECT_EQ(call("select_account", args).json, "null") << args;
    EXPECT_EQ(selected(), std::nullopt) << args;
    EXPECT_TRUE(state_->snapshot_changed.pending());
  }
  EXPECT_EQ(call("select_account", R"({"id":"acc-1"})").json, "null");
  EXPECT_EQ(selected(), "acc-1");
  // An unknown id is refused and must not clear the selection that was there before.
  EXPECT_EQ(code_of(call("select_account", R"({"id":"nobody"})")), "unknown_account");
  EXPECT_EQ(selected(), "acc-1");
}

TEST_F(Accounts, RemoveAccount) {
  add("acc-1");
  add("acc-2");
  EXPECT_EQ(call("remove_account", R"({"id":"acc-2"})").json, "null");
  // The selection becomes empty and does not move to acc-1, so the player has to choose.
  EXPECT_EQ(selected(), std::nullopt);  // it was the selected one
  EXPECT_FALSE(fs::exists(accounts::token_file_path(*engine_->accounts, "acc-2")));
  EXPECT_TRUE(fs::exists(accounts::token_file_path(*engine_->accounts, "acc-1")));

  while (state_->snapshot_changed.pending()) state_->snapshot_changed.wait(runtime::CancelToken::never());
  // Removing an account that is already gone counts as success, and unlike a cancel with no task
  // it still announces a snapshot.
  EXPECT_EQ(call("remove_account", R"({"id":"nobody"})").json, "null");
  EXPECT_TRUE(state_->snapshot_changed.pending());
  EXPECT_EQ(accounts::list_accounts(*engine_->accounts).accounts.size(), 1u);
}

// A secret store whose removal waits, as a locked keyring waits for its unlock prompt.
class SlowKeyring final : public SecretStore {
 public:
  // Reports success without keeping anything, and load() finds nothing; the test needs removal
  // alone to behave like a real store.
  std::expected<void, std::string> store(std::string_view, std::string_view) override { return {}; }
  std::expected<std::optional<std::string>, std::string> load(std::string_view) override {
    return std::optional<std::string>();
  }
  std::expected<void, std::string> remove(std::string_view) override {
    // Recorded before the gate, so the id is already set once the test sees a caller waiting
    // there.
    thread = std::this_thread::get_id();
    gate.pass();
    return {};
  }
  // Closed until the test opens it, so that remove() blocks for as long as the test needs.
  Gate gate;
  std::thread::id thread;
};

TEST_F(Accounts, RemoveAccountTalksToTheSecretStoreOffTheCallersThread) {
  auto keyring = std::make_shared<SlowKeyring>();
  // The engine's accounts are replaced before the account is added, so that both the adding and
  // the removal work on the slow store. Keychain storage below is what sends the removal to it; an
  // account with File storage keeps its token in a file.
  engine_->accounts = accounts::load_accounts_file(engine_->layout, false, keyring);
  ASSERT_TRUE(accounts::upsert_account(*engine_->accounts, Account{.id = "acc-1",
                                                                   .display_name = "Ann",
                                                                   .last_used_at = 5,
                                                                   .expires_at = std::nullopt,
                                                                   .storage = SessionStorage::Keychain}));
  const PendingCall pending = start("remove_account", R"({"id":"acc-1"})");
  // The router returned while the keyring still waits.
  ASSERT_TRUE(eventually([&] { return keyring->gate.waiting() == 1; }));
  // The removal is stuck at the gate, so an answer now would mean that the command reported
  // success before the secret was gone.
  EXPECT_FALSE(pending.answered());
  EXPECT_NE(keyring->thread, std::this_thread::get_id());
  // Opened before the wait, which could not end otherwise.
  keyring->gate.open();
  EXPECT_EQ(pending.wait().json, "null");
  EXPECT_TRUE(accounts::list_accounts(*engine_->accounts).accounts.empty());
}

// ---- Opening links and folders ----

TEST_F(Router, OpenExternal) {
  struct Case {
    std::string url;
    std::string code;     // "<ok>" when opened
    std::string message;  // or the target handed to the opener
    std::string details;
  };
  // Accepted links reach the opener in the parser's form and not as typed: scheme and host in
  // lower case, spaces as %20. Port, query and fragment are kept. A text that can't be parsed gets
  // the parser's reason as details, while a valid link with another scheme gets its own message
  // and no details.
  const std::vector<Case> cases = {
      {"example.com/news", "invalid_url", "That link is not valid.", "relative URL without a base"},
      {"https://exa mple.com/", "invalid_url", "That link is not valid.", "invalid domain character"},
      {"http://example.com/", "invalid_url", "Only https links can be opened.", ""},
      {"mailto:player@example.com", "invalid_url", "Only https links can be opened.", ""},
      {"file:///etc/passwd", "invalid_url", "Only https links can be opened.", ""},
      {"javascript:alert(1)", "invalid_url", "Only https links can be opened.", ""},
      {"HTTPS://Forum.Example.COM/t/1?page=2#top", "<ok>", "https://forum.example.com/t/1?page=2#top", ""},
      {"https://127.0.0.1:8443/x", "<ok>", "https://127.0.0.1:8443/x", ""},
      // Shell syntax is only text to the opener: one argument, as the parser serialises it.
      {"https://example.com/$(touch /tmp/x);echo 'a b'|sh&", "<ok>",
       "https://example.com/$(touch%20/tmp/x);echo%20'a%20b'|sh&", ""},
  };
  for (const auto& c : cases) {
    // The fake opener collects targets over all the rows, so a row is judged by the growth of the
    // list: one more when opened, none when refused.
    const auto before = opener_->targets().size();
    const Answer answer = call("open_external", json{{"url", c.url}}.dump());
    EXPECT_EQ(code_of(answer), c.code) << c.url;
    if (c.code == "<ok>") {
      EXPECT_EQ(answer.json, "null");
      ASSERT_EQ(opener_->targets().size(), before + 1) << c.url;
      EXPECT_EQ(opener_->targets().back(), c.message) << c.url;
    } else {
      const json error = body(answer);
      EXPECT_EQ(error.at("kind"), "invalid_data");
      EXPECT_EQ(error.at("message"), c.message) << c.url;
      EXPECT_EQ(error.at("details"), c.details) << c.url;
      EXPECT_EQ(opener_->targets().size(), before) << c.url;
    }
  }
}

// The rule both ways out go through: open_external and the window's link interceptor.
TEST(ExternalLink, HttpsWithItsHostWrittenAndNoCredentials) {
  struct Case {
    std::string text;
    std::string opened;  // the text handed to the opener, or "" when refused with:
    std::string message;
    std::string details;
  };
  const std::string invalid = "That link is not valid.";
  const std::string not_https = "Only https links can be opened.";
  // Surrounding blanks, tabs and newlines are dropped before parsing. A lone @ carries no
  // credentials and disappears, but a user or a password by itself is enough for a refusal. The
  // last four rows would be accepted by a URL parser, which skips missing, extra or reversed
  // slashes and takes nohost as the host; here the host has to be written after exactly two
  // slashes.
  const std::vector<Case> cases = {
      {"https://example.com/a?b=1#c", "https://example.com/a?b=1#c", "", ""},
      {"HTTPS://Example.COM", "https://example.com/", "", ""},
      {" \thttps://exa\nmple.com/x ", "https://example.com/x", "", ""},
      {"https://[::1]:8443/", "https://[::1]:8443/", "", ""},
      {"https://@example.com/", "https://example.com/", "", ""},
      {"not a link", "", invalid, "relative URL without a base"},
      {"", "", invalid, "relative URL without a base"},
      {"https://", "", invalid, "empty host"},
      {"https://user:pw@localhost/x", "", invalid, "credentials are not allowed"},
      {"https://user@example.com/", "", invalid, "credentials are not allowed"},
      {"https://:pw@example.com/", "", invalid, "credentials are not allowed"},
      {"http://example.com/", "", not_https, ""},
      {"HTTP:/x", "", not_https, ""},
      {"mailto:player@example.com", "", not_https, ""},
      {"tel:+15550100", "", not_https, ""},
      {"file:///etc/passwd", "", not_https, ""},
      {"https:///nohost", "", not_https, ""},
      {"https:/nohost", "", not_https, ""},
      {"https:nohost", "", not_https, ""},
      {"https:\\\\\\nohost", "", not_https, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto link = commands::external_link(c.text);
    // An empty text marks a refused row, so the link must then hold an error; a row that opens is
    // finished here, as it has no error to read.
    if (!c.opened.empty()) {
      ASSERT_TRUE(link.has_value()) << link.error().message << " " << link.error().details;
      EXPECT_EQ(*link, c.opened);
      continue;
    }
    ASSERT_FALSE(link.has_value()) << *link;
    EXPECT_EQ(link.error().code, "invalid_url");
    EXPECT_EQ(link.error().kind, ErrorKind::InvalidData);
    EXPECT_EQ(link.error().message, c.message);
    EXPECT_EQ(link.error().details, c.details);
  }
}

TEST_F(Router, OpenerFailures) {
  // Both commands get valid arguments, so the failure can come only from the opener. Its own words
  // go into details, while the message stays the same general one.
  opener_->fail_with("no handler for https");
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"open_external", R"({"url":"https://example.com/"})"}, {"open_folder", R"({"target":"data"})"}}) {
    const json error = body(call(command, args));
    EXPECT_EQ(error.at("code"), "open_failed") << command;
    EXPECT_EQ(error.at("kind"), "io");
    EXPECT_EQ(error.at("message"), "Could not open that.");
    EXPECT_EQ(error.at("details"), "no handler for https");
    EXPECT_EQ(error.at("retryable"), false);
  }
}

TEST_F(Router, OpenFolder) {
  // A fresh root: logs is created, then opened.
  fs::remove_all(root_ / "logs");
  // The command creates the missing folder itself, as the file manager can't open one that doesn't
  // exist.
  EXPECT_EQ(call("open_folder", R"({"target":"logs"})").json, "null");
  EXPECT_TRUE(fs::is_directory(root_ / "logs"));
  EXPECT_EQ(call("open_folder", R"({"target":"data"})").json, "null");
  // Not installed: the builds folder.
  fs::remove_all(root_ / "builds");
  EXPECT_EQ(call("open_folder", R"({"target":"install"})").json, "null");
  EXPECT_TRUE(fs::is_directory(root_ / "builds"));
  // The order is that of the three calls, and install has become the builds folder because no
  // build is recorded.
  EXPECT_EQ(opener_->targets(), (std::vector<std::string>{(root_ / "logs").string(), (root_ / "data").string(),
                                                          (root_ / "builds").string()}));
  // A capital letter is refused by decoding, before anything is opened.
  EXPECT_EQ(text_of(call("open_folder", R"({"target":"Logs"})")),
            "invalid args `target` for command `open_folder`: unknown variant, expected one of `install`, `logs`, "
            "`data`");
  EXPECT_EQ(opener_->targets().size(), 3u);
}

TEST_F(Router, OpenFolderOfTheInstalledBuild) {
  publish("1.0.0", 1);
  ASSERT_EQ(code_of(call("refresh")), "<ok>");
  install_and_wait();
  EXPECT_EQ(call("open_folder", R"({"target":"install"})").json, "null");
  // The record still names the build, but its folder is gone, so the second call falls back to the
  // builds folder around it.
  fs::remove_all(build_dir("1.0.0_1"));
  EXPECT_EQ(call("open_folder", R"({"target":"install"})").json, "null");
  EXPECT_EQ(opener_->targets(), (std::vector<std::string>{build_dir("1.0.0_1").string(), (root_ / "builds").string()}));
}

TEST_F(Router, OpenFolderThatCannotBeCreated) {
  fs::remove_all(root_ / "data");
  // A plain file under the folder's name makes creating the directory fail on any platform.
  testing::write_file(root_ / "data", "a file where the folder goes");
  const Answer answer = call("open_folder", R"({"target":"data"})");
  EXPECT_FALSE(answer.ok);
  // An object is a command's own error; refused arguments would have come as a string.
  EXPECT_TRUE(body(answer).is_object());
  EXPECT_TRUE(opener_->targets().empty());
  // Puts the folder back so that the data root is whole again when the fixture is torn down.
  fs::remove(root_ / "data");
  fs::create_directory(root_ / "data");
}

// ---- launch and login checks ----

TEST_F(Router, LaunchChecksInOrder) {
  publish("1.0.0", 42);
  ASSERT_EQ(code_of(call("refresh")), "<ok>");
  // Records build 41 as installed while 42 is offered, and puts no files on disk. A launch that
  // passes the launcher's checks therefore ends at the engine's build_damaged.
  ASSERT_TRUE(state::update_state(engine_->state, [](state::StateFile& file) {
    file.channels["live"].installed = testing::build_record("live", "0.9.0", 41);
  }));
  struct Case {
    std::string name;
    std::function<void(config::ChannelConfig&)> edit;
    std::optional<launcher::TaskKind> running;
    std::string code;
    std::string message;
  };
  // The rows follow the order of the checks. The first has a repair running as well, yet the
  // version answers first. In the fourth an install is running, and the answer is update_required
  // and not busy: of the two kinds tried here, repair is the one that blocks a launch. There build
  // 42 is required and 41 is installed; with the requirement off, the same pair goes on to the
  // engine.
  const std::vector<Case> cases = {
      {"launcher too old, repair running", [](auto& c) { c.min_launcher_version = version("1.4.1"); },
       launcher::TaskKind::repair, "launcher_update_required", "Update the launcher to play."},
      {"launcher at a pre-release of the minimum", [](auto& c) { c.min_launcher_version = version("1.4.0-beta"); },
       std::nullopt, "<ok-version>", ""},
      {"repair running", [](auto&) {}, launcher::TaskKind::repair, "busy", "Wait for the repair to finish."},
      {"required release above the installed build", [](auto& c) { c.release->required = true; },
       launcher::TaskKind::install, "update_required", "Update the game to play."},
      {"release not required: on to the engine's checks", [](auto& c) { c.release->required = false; }, std::nullopt,
       "build_damaged", "Some game files are missing or damaged. Run a repair."},
  };
  const auto offered = held_config();
  for (const auto& c : cases) {
    // The fetched configuration goes back first, so that an edit such as required = true doesn't
    // carry over into the next row.
    state_->lock()->config = launcher::HeldConfig{offered, 1, remote::ConfigSource::Network};
    hold_config(c.edit);
    if (c.running) occupy(*state_, *c.running);
    const Answer answer = call("launch");
    // This marker is no real code. The launch still fails at a later check, so the row asks only
    // that the version is not the reason.
    if (c.code == "<ok-version>") {
      // 1.4.0-beta ranks below the launcher's 1.4.0: the version check passes.
      EXPECT_NE(code_of(answer), "launcher_update_required") << c.name;
    } else {
      EXPECT_EQ(code_of(answer), c.code) << c.name;
      EXPECT_EQ(body(answer).at("message"), c.message) << c.name;
    }
    if (c.running) release(*state_, *c.running);
  }
  // Without a configuration the launcher's checks are skipped; the engine's come next.
  drop_config();
  // Clears the installed record too, so the engine's first complaint changes from damaged files to
  // no game at all.
  ASSERT_TRUE(state::update_state(engine_->state, [](state::StateFile& file) { file.channels.clear(); }));
  EXPECT_EQ(code_of(call("launch")), "not_installed");
}

TEST_F(Router, LoginWithoutSignInAddress) {
  const std::string input = R"({"input":{"username":"ann","password":"pw"}})";
  // No configuration is held yet, which counts the same as a configuration without a sign-in
  // address, tested next.
  const json answer = body(call("login", input));
  EXPECT_EQ(answer.at("code"), "auth_disabled");
  EXPECT_EQ(answer.at("message"), "Sign-in is not available right now.");
  EXPECT_EQ(answer.at("kind"), "auth");
  publish("1.0.0", 1);
  ASSERT_EQ(code_of(call("refresh")), "<ok>");
  hold_config([](config::ChannelConfig& c) { c.login_url.reset(); });
  EXPECT_EQ(code_of(call("login", input)), "auth_disabled");
  // Neither attempt may send the name and password anywhere, so the sign-in server must have seen
  // no request.
  EXPECT_EQ(signin_.request_count(), 0u);
  // The address is still missing here, so this answer shows that the arguments are decoded before
  // the address is looked at. The error names the argument, input, and then the field missing
  // inside it.
  EXPECT_EQ(text_of(call("login", R"({"input":{"username":"ann"}})")),
            "invalid args `input` for command `login`: missing field `password`");
}

}  // namespace
}  // namespace quarnelith::commands_testing
