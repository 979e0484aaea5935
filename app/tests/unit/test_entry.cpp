// The data-root rules, the set-up steps before the launcher state and their failures, and the
// show-window flag.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

#include "quarnelith/entry/entry.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/state.hpp"
#include "quarnelith/testing/https_server.hpp"
#include "quarnelith/testing/signer.hpp"
#include "quarnelith/testing/temp_dir.hpp"

namespace quarnelith::main {
namespace {

namespace fs = std::filesystem;

// Builds an environment from plain values, so the rules can be tested without touching the
// variables or the password database of the machine.
Environment fake_env(std::map<std::string, std::string> vars, std::optional<std::string> password_home,
                     fs::path cwd = "/start/here") {
  Environment env;
  // The lambdas hold copies of their data, so the environment stays valid after the arguments are
  // gone. A name that is not in the map gives nullopt, which keeps unset apart from set.
  env.variable = [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  env.password_home = [password_home] { return password_home; };
  env.working_directory = std::move(cwd);
  return env;
}

TEST(DataRoot, Table) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> vars;
    std::optional<std::string> password_home;
    std::optional<fs::path> root;
  };
  // The rows follow the order of precedence: the launcher's own variable, then XDG_DATA_HOME, then
  // HOME, then the password database. The launcher's variable names the root itself, while the
  // others get a folder added: "/xdg" becomes "/xdg/quarnelith" and "/home/p" becomes
  // "/home/p/.local/share/quarnelith". " /x " starts with a blank, so it counts as relative and is
  // joined to the starting folder.
  const Row rows[] = {
      {"variable, absolute",
       {{"QUARNELITH_LAUNCHER_ROOT", "/data/q"}, {"HOME", "/home/p"}},
       "/home/pw",
       fs::path("/data/q")},
      {"variable, relative: against the starting folder once",
       {{"QUARNELITH_LAUNCHER_ROOT", "rel/root"}},
       std::nullopt,
       fs::path("/start/here/rel/root")},
      {"variable kept unchanged, no trimming",
       {{"QUARNELITH_LAUNCHER_ROOT", " /x "}},
       std::nullopt,
       fs::path("/start/here/ /x ")},
      {"variable empty: as if unset",
       {{"QUARNELITH_LAUNCHER_ROOT", ""}, {"HOME", "/home/p"}},
       std::nullopt,
       fs::path("/home/p/.local/share/quarnelith")},
      {"XDG_DATA_HOME absolute",
       {{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/p"}},
       std::nullopt,
       fs::path("/xdg/quarnelith")},
      {"XDG_DATA_HOME relative: ignored",
       {{"XDG_DATA_HOME", "xdg"}, {"HOME", "/home/p"}},
       std::nullopt,
       fs::path("/home/p/.local/share/quarnelith")},
      {"XDG_DATA_HOME empty: ignored",
       {{"XDG_DATA_HOME", ""}, {"HOME", "/home/p"}},
       std::nullopt,
       fs::path("/home/p/.local/share/quarnelith")},
      {"no HOME: the password database", {}, "/home/pw", fs::path("/home/pw/.local/share/quarnelith")},
      {"empty HOME: the password database", {{"HOME", ""}}, "/home/pw", fs::path("/home/pw/.local/share/quarnelith")},
      {"no home at all: none", {}, std::nullopt, std::nullopt},
      {"no home, but the variable", {{"QUARNELITH_LAUNCHER_ROOT", "/only"}}, std::nullopt, fs::path("/only")},
  };
  for (const Row& row : rows) EXPECT_EQ(resolve_data_root(fake_env(row.vars, row.password_home)), row.root) << row.name;
}

// Holds inputs with which prepare succeeds; the tests change one of them at a time, so a failure
// can be put down to that change. GoogleTest makes a new fixture for each test, so changes to
// these members do not carry over.
class Setup : public ::testing::Test {
 protected:
  testing::TempDir dir;
  context::ApplicationContext context = context::make_application_context();
  // The key is generated anew and passes the key checks, so set-up gets past them unless a test
  // replaces it.
  BuiltInSettings settings{.content_base_url = "https://content.quarnelith.example",
                           .allowed_hosts = "quarnelith.example",
                           .trusted_keys = {testing::generate_signing_key().entry()}};
  // Reports no variables and no home, so nothing of the real user's folders comes in through it;
  // the tests hand the data root to prepare themselves.
  Environment env = fake_env({}, std::nullopt);
};

TEST_F(Setup, FailureTable) {
  struct Row {
    const char* name;
    // Gets copies made for this row, so one row's change cannot reach the next.
    std::function<void(BuiltInSettings&, std::optional<fs::path>&)> change;
    const char* text;  // the error's display form
  };
  // A plain file used as a parent folder makes creating a directory below it fail, whatever rights
  // the test runs with.
  const fs::path file = dir / "a-file";
  testing::write_file(file, "x");
  const fs::path unreadable_state = dir / "state-is-a-directory";
  // The state file's name is taken by a directory, so the path exists but cannot be read as a
  // file.
  fs::create_directories(unreadable_state / "state.json");
  const std::string internal = "Something went wrong inside the launcher. (internal): ";
  const Row rows[] = {
      {"no data root and no user data directory", [](auto&, auto& root) { root.reset(); },
       "no per-user data directory on this system"},
      {"base URL does not parse", [](auto& s, auto&) { s.content_base_url = "  https://exa mple.test/ "; },
       "CDN URL https://exa mple.test: "},
      {"base URL is http", [](auto& s, auto&) { s.content_base_url = "http://content.quarnelith.example//"; },
       "CDN URL http://content.quarnelith.example must be https"},
      {"base URL has no host", [](auto& s, auto&) { s.content_base_url = "https:"; }, "CDN URL https:"},
      {"no key survives",
       [](auto& s, auto&) {
         // Replaces the good key by one that fails its checks, so that none is left.
         s.trusted_keys = {{"0123456789abcdef", "bm90IGEga2V5"}};
       },
       "no trusted manifest keys"},
      {"a directory cannot be created", [&](auto&, auto& root) { root = file / "root"; }, ""},
      {"install state cannot be read", [&](auto&, auto& root) { root = unreadable_state; }, ""},
      {"the extra CA file is missing", [&](auto& s, auto&) { s.extra_ca_file = (dir / "no-ca.pem").string(); },
       "http client: "},
  };
  for (const Row& row : rows) {
    BuiltInSettings s = settings;
    std::optional<fs::path> root = dir / "root";
    row.change(s, root);
    auto result = prepare(context, s, root, env);
    ASSERT_FALSE(result.has_value()) << row.name;
    EXPECT_THAT(result.error().text(), ::testing::HasSubstr(row.text)) << row.name;
    // Chosen by the start of the row's name, so renaming a row can silently drop this check. The
    // row without a usable key is not covered here; its full text is compared in the test of the
    // key rows.
    if (std::string_view(row.name).starts_with("base") || std::string_view(row.name).starts_with("no data") ||
        std::string_view(row.name).starts_with("the extra CA")) {
      EXPECT_THAT(result.error().text(), ::testing::StartsWith(internal)) << row.name;
    }
  }
  // The directory failure names the path; the keys come before any directory is made.
  BuiltInSettings no_keys = settings;
  no_keys.trusted_keys.clear();
  EXPECT_FALSE(prepare(context, no_keys, dir / "never", env).has_value());
  // Set-up that stops at the keys must leave nothing behind on the disk.
  EXPECT_FALSE(fs::exists(dir / "never"));
  auto blocked = prepare(context, settings, file / "root", env);
  ASSERT_FALSE(blocked.has_value());
  // Unlike the set-up errors checked for the internal prefix, this one keeps its own kind, Io, and
  // carries the path in its details.
  EXPECT_EQ(blocked.error().kind, ErrorKind::Io);
  EXPECT_THAT(blocked.error().details, ::testing::HasSubstr((file / "root").string()));
}

// A row that fails its checks is logged once and left out; the engine trusts the others. With
// none left, set-up fails before any directory is made.
TEST_F(Setup, KeyRowsThatFailAreLoggedOnceAndLeftOut) {
  const testing::SigningKey good = testing::generate_signing_key();
  const trust::KeyEntry bad{"0123456789abcdef", "bm90IGEga2V5"};
  {
    // Lives in its own block so that its messages do not mix with those counted by the second
    // capture.
    log::Capture capture;
    BuiltInSettings s = settings;
    // The bad row comes first, which shows that checking goes on after a failure.
    s.trusted_keys = {bad, good.entry()};
    auto parts = prepare(context, s, dir / "root", env);
    ASSERT_TRUE(parts.has_value()) << parts.error().text();
    // The settings hold keys in the form of entry(), the engine in the form of trusted(); the
    // exact comparison proves that the bad row left no trace.
    EXPECT_EQ(parts->engine->trusted_keys, std::vector<trust::TrustedKey>{good.trusted()});
    // One matcher in ElementsAre means exactly one message.
    EXPECT_THAT(
        capture.messages(log::Level::Error, "quarnelith_core::trust"),
        ::testing::ElementsAre(::testing::StartsWith("ignoring invalid built-in manifest key 0123456789abcdef: ")));
  }
  log::Capture capture;
  BuiltInSettings s = settings;
  s.trusted_keys = {bad, bad};
  auto failed = prepare(context, s, dir / "never", env);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), trust::no_trusted_keys_error());
  EXPECT_EQ(failed.error().text(), "Something went wrong inside the launcher. (internal): no trusted manifest keys");
  // Two bad rows give two messages even though they are identical: logging is per row, not per key
  // id.
  EXPECT_EQ(capture.messages(log::Level::Error, "quarnelith_core::trust").size(), 2u);
  EXPECT_FALSE(fs::exists(dir / "never"));
}

TEST_F(Setup, MakesTheDirectoriesButNotSecretsAndLogsTheStart) {
  log::Capture capture;
  auto parts = prepare(context, settings, dir / "root", env);
  ASSERT_TRUE(parts.has_value()) << parts.error().text();
  for (const char* sub : {"builds", "staging", "data", "logs", "logs/instances", "cache"})
    EXPECT_TRUE(fs::is_directory(dir / "root" / sub)) << sub;
  // Set-up leaves this folder out on purpose of the list above, so code that needs it cannot count
  // on finding it after prepare.
  EXPECT_FALSE(fs::exists(dir / "root" / "secrets"));
  // With no state saved yet the channel falls back to live, and the configuration is still empty
  // when set-up returns.
  EXPECT_EQ(parts->channel, "live");
  EXPECT_FALSE(parts->config.has_value());
  // Compares the whole list, so a second Info line under this target during set-up would fail as
  // well.
  EXPECT_EQ(capture.messages(log::Level::Info, "quarnelith_launcher"),
            std::vector<std::string>{fmt::format("Quarnelith launcher {} on linux-x86_64 (data root {})",
                                                 context.identity.version, (dir / "root").string())});
}

// The feed's address and key are the application context's, which alone reads the build's
// update key; the URL policy, platform and trust are the engine's, as for every other download.
TEST_F(Setup, TheUpdateFeedIsTheContextsAddressAndKeyOverTheEnginesPolicy) {
  // Checked before the lines below overwrite the key with one of the test's own.
  EXPECT_EQ(context.update.public_key, QUARNELITH_LAUNCHER_UPDATE_KEY_SETTING);
  context.update.endpoints = {"https://content.quarnelith.example/v1/launcher/latest.json"};
  context.update.public_key = "dW50cnVzdGVkIGNvbW1lbnQ=";
  // The file has to exist: set-up fails with an http client error when the extra CA file is
  // missing.
  settings.extra_ca_file = testing::test_certificates().ca_file.string();
  auto parts = prepare(context, settings, dir / "root", env);
  ASSERT_TRUE(parts.has_value()) << parts.error().text();
  const updater::FeedSettings& feed = parts->feed;
  EXPECT_EQ(feed.endpoint, "https://content.quarnelith.example/v1/launcher/latest.json");
  EXPECT_EQ(feed.public_key, "dW50cnVzdGVkIGNvbW1lbnQ=");
  EXPECT_TRUE(updater::updates_enabled(feed));
  // The settings hold the hosts as one string, the policy as a list; a single name becomes a list
  // of one.
  EXPECT_EQ(feed.policy.allowed_hosts, std::vector<std::string>{"quarnelith.example"});
  EXPECT_FALSE(feed.policy.permissive);
  EXPECT_EQ(feed.platform_key, "linux-x86_64");
  EXPECT_EQ(feed.extra_ca_file, testing::test_certificates().ca_file);
  EXPECT_EQ(feed.user_agent, "QuarnelithLauncher/" + context.identity.version + " (linux-x86_64)");
  EXPECT_TRUE(feed.executable.empty());  // the running program
}

TEST_F(Setup, TheSavedChannelIsUsedOnlyWhenItIsAChannelName) {
  struct Row {
    std::string saved;
    std::string selected;
  };
  // The rows mark the limits of a channel name: a capital letter and a leading dash are refused, a
  // dash inside and digits are fine, and 32 characters pass where 33 do not. A refused name does
  // not make set-up fail; it selects live.
  const Row rows[] = {{"beta", "beta"},
                      {"Beta", "live"},
                      {"-beta", "live"},
                      {std::string(33, 'a'), "live"},
                      {std::string(32, 'a'), std::string(32, 'a')},
                      {"0-9", "0-9"}};
  int n = 0;
  for (const Row& row : rows) {
    // A root of its own for each row, so that no row finds the channel saved by the one before.
    const fs::path root = dir / ("root" + std::to_string(n++));
    auto first = prepare(context, settings, root, env);
    ASSERT_TRUE(first.has_value());
    // Saving does not check the name: "Beta" is stored without an error and is turned down when
    // the next set-up reads it.
    ASSERT_TRUE(state::update_state(first->engine->state, [&](state::StateFile& s) { s.channel = row.saved; }));
    // Ends the first engine before the same root is set up again, as between two runs of the
    // launcher. It must not be used after this.
    first->engine.reset();
    auto again = prepare(context, settings, root, env);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->channel, row.selected) << row.saved;
  }
}

// The calls take no object, so the flag they share belongs to the whole process. This test needs
// the first claim: an earlier one in the same process would make its first check fail.
TEST(ShowFlag, OnlyTheFirstClaimShows) {
  EXPECT_TRUE(claim_main_window_shown());
  EXPECT_FALSE(claim_main_window_shown());
  EXPECT_FALSE(claim_main_window_shown());
}

}  // namespace
}  // namespace quarnelith::main
