// The launcher's self-update end to end on a private display (run through scripts/with-display):
// the newer test program is published with qcore to a loopback feed, the older one, started from
// a copy in a temporary folder, is offered it, downloads it, installs it over its copy when its
// page asks (launcher_update_install) and restarts into it; once with a game it started running
// across the restart. Screenshots go to QUARNELITH_SHOTS_DIR.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarnelith/testing/content_server.hpp"
#include "quarnelith/testing/https_server.hpp"
#include "quarnelith/testing/process.hpp"
#include "quarnelith/testing/publisher.hpp"
#include "quarnelith/testing/signer.hpp"
#include "quarnelith/testing/temp_dir.hpp"
#include "desktop_close.hpp"

namespace {

using quarnelith::testing::command_output;

namespace fs = std::filesystem;
namespace qt = quarnelith::testing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using quarnelith::testing::read_file;
using quarnelith::testing::run_process;

constexpr std::string_view kFeedPath = "/v1/launcher/latest.json";
constexpr std::string_view kPackagePath = "/launcher/quarnelith-launcher";
constexpr std::string_view kOldVersion = QUARNELITH_SELF_UPDATE_OLD_VERSION;
constexpr std::string_view kNewVersion = QUARNELITH_SELF_UPDATE_NEW_VERSION;

void screenshot(const std::string& name) {
  const fs::path dir = QUARNELITH_SHOTS_DIR;
  fs::create_directories(dir);
  command_output("import -window root '" + (dir / (name + ".png")).string() + "' 2>/dev/null");
}

// Polls `done` every 50 ms until it holds or the limit has passed.
bool wait_until(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The process that owns the single-instance name on the session bus; none when nobody does.
std::optional<pid_t> instance_name_owner() {
  const std::string reply = command_output(
      "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.GetConnectionUnixProcessID string:dev.veskora.quarnelith.launcher 2>/dev/null");
  const auto at = reply.find("uint32 ");
  if (at == std::string::npos) return std::nullopt;
  return static_cast<pid_t>(std::stol(reply.substr(at + 7)));
}

// The program started from `executable` with its own home and data root; what it prints goes to
// files. A restart replaces the process in place, so the pid and the output stay the same.
class Program {
 public:
  Program(const fs::path& home, const fs::path& executable, std::map<std::string, std::string> env)
      : out_(home / "program.out"), err_(home / "program.err") {
    env["HOME"] = home.string();
    env["XDG_CONFIG_HOME"] = (home / "config").string();
    env["XDG_DATA_HOME"] = (home / "data").string();
    env["XDG_CACHE_HOME"] = (home / "cache").string();
    env["QUARNELITH_LAUNCHER_ROOT"] = (home / "root").string();
    pid_ = quarnelith::testing::start_process({executable.string()}, env, out_, err_);
  }
  ~Program() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const { return read_file(out_).value_or(""); }
  std::string err() const { return read_file(err_).value_or(""); }

  // The page's reports so far, oldest first.
  std::vector<nlohmann::json> reports() const {
    std::vector<nlohmann::json> found;
    std::istringstream lines(out());
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("PROBE ")) found.push_back(nlohmann::json::parse(line.substr(6), nullptr, false));
    return found;
  }
  // The first report after the first `skipped` that `wanted` accepts, waiting for it at most `limit`.
  std::optional<nlohmann::json> wait_report(std::chrono::milliseconds limit,
                                            const std::function<bool(const nlohmann::json&)>& wanted,
                                            std::size_t skipped = 0) const {
    std::optional<nlohmann::json> hit;
    wait_until(limit, [&] {
      const auto found = reports();
      for (std::size_t i = skipped; i < found.size(); ++i) {
        if (found[i].is_object() && wanted(found[i])) {
          hit = found[i];
          return true;
        }
      }
      return !running();
    });
    return hit;
  }

  // The exit status once it has ended within the time; none otherwise.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) const {
    wait_until(limit, [this] {
      int status = 0;
      if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_)
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_.has_value();
    });
    return status_;
  }
  bool running() const { return !wait_exit(0ms).has_value(); }

  // The viewable main window of this process; empty when there is none.
  std::string visible_window() const {
    return command_output("xdotool search --all --onlyvisible --pid " + std::to_string(pid_) +
                          " --name '^Quarnelith$' 2>/dev/null | head -1");
  }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
  mutable std::optional<int> status_;
};

bool reports_version(const nlohmann::json& report, std::string_view version) {
  return report.contains("version") && report["version"] == version;
}

std::string all_logs(const fs::path& dir) {
  std::string text;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.is_regular_file()) text += read_file(entry.path()).value_or("");
  return text;
}

// The parent and the state letter of a process, from /proc/<pid>/stat; none once it is gone.
std::optional<std::pair<pid_t, char>> parent_and_state(pid_t pid) {
  const auto text = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  const auto close = text->rfind(") ");
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text->substr(close + 2));
  char state = '?';
  pid_t parent = 0;
  fields >> state >> parent;
  return std::pair(parent, state);
}

// The children of `pid`, with their state letters.
std::map<pid_t, char> children_of(pid_t pid) {
  std::map<pid_t, char> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t child = static_cast<pid_t>(std::stol(name));
    if (const auto process = parent_and_state(child); process && process->first == pid)
      children[child] = process->second;
  }
  return children;
}

// The older program, copied to where it runs from, and the newer one published as its update
// with a key and a feed made as an operator makes them; the package is served at `base_url`.
struct Offer {
  fs::path installed;  // the older program's copy, which the install replaces
  std::string old_bytes;
  std::string package_bytes;  // the newer program without its debug sections
  std::string update_key;
  std::string feed;
};

void make_offer(const fs::path& home, const std::string& base_url, Offer& offer) {
  // The older program runs from a copy, which the install replaces; the build tree's file stays.
  offer.installed = home / "bin/quarnelith-launcher";
  fs::create_directories(offer.installed.parent_path());
  fs::copy_file(QUARNELITH_SELF_UPDATE_OLD, offer.installed);
  fs::permissions(offer.installed, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
  offer.old_bytes = read_file(offer.installed).value_or("");
  // The package is the newer program without its debug sections: the same code, a smaller file.
  const fs::path package = home / "publish/quarnelith-launcher";
  fs::create_directories(package.parent_path());
  auto stripped = run_process({"objcopy", "--strip-debug", QUARNELITH_SELF_UPDATE_NEW, package.string()});
  ASSERT_EQ(stripped.status, 0) << stripped.err;
  offer.package_bytes = read_file(package).value_or("");
  ASSERT_FALSE(offer.package_bytes.empty());

  const fs::path secret_key = home / "launcher.key";
  auto keygen = run_process({QUARNELITH_QCORE_PATH, "launcher-keygen", "--secret-key-file", secret_key.string()});
  ASSERT_EQ(keygen.status, 0) << keygen.out << keygen.err;
  offer.update_key = nlohmann::json::parse(keygen.out)["update_key"].get<std::string>();
  const fs::path feed_file = home / "publish/latest.json";
  auto published = run_process({QUARNELITH_QCORE_PATH, "publish-launcher", "--secret-key-file", secret_key.string(),
                                "--version", std::string(kNewVersion), "--url", base_url + std::string(kPackagePath),
                                "--notes", "Restarts into the newer program.", package.string(), feed_file.string()});
  ASSERT_EQ(published.status, 0) << published.out << published.err;
  offer.feed = read_file(feed_file).value_or("");
}

void serve_offer(qt::HttpsServer& server, const Offer& offer) {
  server.route(std::string(kFeedPath), [feed = offer.feed](const auto&) { return qt::Reply::text(200, feed); });
  server.route(std::string(kPackagePath),
               [package = offer.package_bytes](const auto&) { return qt::Reply::text(200, package); });
}

TEST(SelfUpdate, TheOlderProgramInstallsTheNewerFromTheFeedAndRestartsIntoIt) {
  quarnelith::testing::TempDir home{"quarnelith-self-update"};
  quarnelith::testing::HttpsServer server;
  const std::string base_url = "https://localhost:" + std::to_string(server.port());
  Offer offer;
  ASSERT_NO_FATAL_FAILURE(make_offer(home.path(), base_url, offer));
  serve_offer(server, offer);
  const fs::path& installed = offer.installed;
  const std::string& old_bytes = offer.old_bytes;
  const std::string& package_bytes = offer.package_bytes;
  const std::string& update_key = offer.update_key;

  Program program(home.path(), installed,
                  {{"QUARNELITH_SELF_UPDATE_BASE_URL", base_url},
                   {"QUARNELITH_SELF_UPDATE_KEY", update_key},
                   {"QUARNELITH_SELF_UPDATE_CA", server.ca_file().string()}});
  const pid_t pid = program.pid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(program.wait_report(30s, [](const auto& r) { return reports_version(r, kOldVersion); }))
      << program.out() << program.err();
  ASSERT_TRUE(wait_until(10s, [&] { return !program.visible_window().empty(); })) << program.err();
  std::this_thread::sleep_for(500ms);
  screenshot("self-update-before");
  EXPECT_EQ(instance_name_owner(), std::optional<pid_t>(pid));
  // The older program's own helper processes (its web view's).
  const std::map<pid_t, char> old_helpers = children_of(pid);
  EXPECT_FALSE(old_helpers.empty());

  // The first check comes 8 s after start; the page installs once the package is ready.
  const auto restarted = program.wait_report(90s, [](const auto& r) { return reports_version(r, kNewVersion); });
  ASSERT_TRUE(restarted) << program.out() << program.err();
  EXPECT_TRUE(program.running());
  // A restart forgets the update it came from.
  EXPECT_THAT((*restarted)["status"].get<std::string>(), ::testing::AnyOf("idle", "checking", "up_to_date"));

  // Before the restart the older program showed the offer ready, and no install failed.
  const auto reports = program.reports();
  std::vector<std::string> old_statuses;
  for (const auto& report : reports) {
    EXPECT_FALSE(report.contains("installFailed")) << report.dump();
    if (reports_version(report, kOldVersion)) {
      old_statuses.push_back(report["status"].get<std::string>());
      if (report["status"] == "ready") {
        EXPECT_EQ(report["offered"], kNewVersion);
      }
    }
  }
  EXPECT_THAT(old_statuses, ::testing::Contains("ready"));
  EXPECT_THAT(old_statuses, ::testing::Not(::testing::Contains("error")));

  // The copy is now the newer program, mode 0755, with nothing left beside it; the build tree's
  // file is the older program still.
  EXPECT_TRUE(read_file(installed) == package_bytes) << "the copy is not the package";
  EXPECT_EQ(fs::status(installed).permissions() & fs::perms::all, fs::perms::owner_all | fs::perms::group_read |
                                                                      fs::perms::group_exec | fs::perms::others_read |
                                                                      fs::perms::others_exec);
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(installed.parent_path())) beside.push_back(entry.path().filename());
  EXPECT_THAT(beside, ::testing::ElementsAre("quarnelith-launcher"));
  EXPECT_TRUE(read_file(QUARNELITH_SELF_UPDATE_OLD) == old_bytes) << "the build tree's program changed";
  std::size_t package_requests = 0;
  for (const auto& request : server.requests()) package_requests += request.path == kPackagePath;
  EXPECT_EQ(package_requests, 1u);

  // The older program is gone: the process now runs the file at the copied path (a process still
  // running the replaced file would show it as deleted), and it holds the single-instance name.
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec), fs::canonical(installed));
  EXPECT_TRUE(wait_until(10s, [&] { return instance_name_owner() == std::optional<pid_t>(pid); }))
      << "the single-instance name is not the restarted program's";
  // Its own first check finds the feed offering the version it runs: nothing to do.
  EXPECT_TRUE(program.wait_report(30s, [](const auto& r) {
    return reports_version(r, kNewVersion) && r["status"] == "up_to_date";
  })) << program.out();
  ASSERT_TRUE(wait_until(20s, [&] { return !program.visible_window().empty(); })) << program.err();
  std::this_thread::sleep_for(500ms);
  screenshot("self-update-after");
  // The older program's helpers end with it and are waited for: none stays behind as a zombie.
  EXPECT_TRUE(wait_until(20s, [&] {
    return std::ranges::none_of(old_helpers, [pid](const auto& helper) {
      const auto process = parent_and_state(helper.first);
      return process && process->first == pid;
    });
  })) << ::testing::PrintToString(children_of(pid));
  EXPECT_THAT(children_of(pid),
              ::testing::Each(::testing::Field(&std::pair<const pid_t, char>::second, ::testing::Ne('Z'))));

  const std::string logs = all_logs(home / "root/logs");
  EXPECT_THAT(logs, ::testing::HasSubstr("launcher update " + std::string(kNewVersion) + " downloaded ("));
  EXPECT_THAT(logs, ::testing::HasSubstr("installing launcher update " + std::string(kNewVersion)));
  EXPECT_THAT(logs, ::testing::HasSubstr("launcher update installed; restarting"));
  EXPECT_THAT(logs, ::testing::HasSubstr("Quarnelith launcher " + std::string(kNewVersion) + " on linux-x86_64"));

  // The desktop closes the window through its window manager, as a taskbar's close does, rather
  // than with alt+F4: under load the manager's binding now and then missed the key sent right after
  // activating the restarted window, and the key went to the page, where it does nothing.
  EXPECT_TRUE(qt::ask_desktop_to_close(program.visible_window()));
  EXPECT_EQ(program.wait_exit(15s), std::optional<int>(0)) << program.err();
}

// The game the launcher started: its process group is ended with the test should it still run.
struct StartedGame {
  pid_t pid = -1;
  ~StartedGame() {
    if (pid > 0) ::kill(-pid, SIGKILL);
  }
};

// A restart replaces the program in the same process, so a game started before it stays a child
// of that process. The restarted program takes it over: when the game ends it is reaped, its record
// goes, and the window closes again instead of waiting for a game that is no more.
TEST(SelfUpdate, AGameRunningAcrossTheRestartIsReapedWhenItEndsAndTheWindowThenCloses) {
  quarnelith::testing::TempDir home{"quarnelith-self-update-game"};
  const fs::path content = home / "content";
  const fs::path quit_file = home / "game.quit";
  // The game stays up until the quit file appears (at most 180 s), then ends well.
  const std::string game =
      "#!/bin/sh\n"
      "i=0\n"
      "while [ $i -lt 1800 ] && [ ! -e \"$GAME_QUIT_FILE\" ]; do sleep 0.1; i=$((i + 1)); done\n";
  const qt::SigningKey game_key = qt::generate_signing_key();
  qt::ReleaseSpec spec;
  spec.channel = "live";
  spec.version = "1.0.0";
  spec.seq = 1;
  spec.launch.exec = "bin/game";
  spec.launch.env = {{"GAME_QUIT_FILE", quit_file.string()}};
  const std::vector<qt::SourceFile> files{{.path = "bin/game", .bytes = game, .executable = true}};
  auto published = qt::publish_files(game_key, files, content, spec);
  ASSERT_TRUE(published) << published.error().text();
  qt::ContentServer server(content);
  const std::string base_url = "https://localhost:" + std::to_string(server.server().port());
  fs::create_directories(content / "v1/config");
  qt::write_file(content / "v1/config/live", qt::config_document(*published, base_url).dump());
  Offer offer;
  ASSERT_NO_FATAL_FAILURE(make_offer(home.path(), base_url, offer));
  serve_offer(server.server(), offer);

  Program program(home.path(), offer.installed,
                  {{"QUARNELITH_SELF_UPDATE_BASE_URL", base_url},
                   {"QUARNELITH_SELF_UPDATE_KEY", offer.update_key},
                   {"QUARNELITH_SELF_UPDATE_CA", server.ca_file().string()},
                   {"QUARNELITH_SELF_UPDATE_GAME_KEY", game_key.key_id + ":" + game_key.public_key_base64()},
                   {"QUARNELITH_SELF_UPDATE_PLAY", "1"}});
  const pid_t pid = program.pid();
  ASSERT_GT(pid, 0);
  // The older program installs the game and starts it, then installs its own update.
  ASSERT_TRUE(
      program.wait_report(120s, [](const auto& r) { return reports_version(r, kOldVersion) && r["games"] == 1; }))
      << program.out() << program.err();
  const auto records = nlohmann::json::parse(read_file(home / "root/instances.json").value_or(""), nullptr, false);
  ASSERT_TRUE(records.is_array() && records.size() == 1) << records.dump();
  StartedGame started{records[0]["pid"].get<pid_t>()};
  const std::string instance = records[0]["id"].get<std::string>();
  EXPECT_TRUE(wait_until(10s, [&] { return !program.visible_window().empty(); })) << program.err();
  screenshot("self-update-game-before");

  const auto restarted = program.wait_report(120s, [](const auto& r) { return reports_version(r, kNewVersion); });
  ASSERT_TRUE(restarted) << program.out() << program.err();
  for (const auto& report : program.reports()) {
    EXPECT_FALSE(report.contains("installFailed") || report.contains("gameFailed")) << report.dump();
  }
  // The game runs on as a child of the restarted program, which lists it.
  const auto game_process = parent_and_state(started.pid);
  ASSERT_TRUE(game_process) << "the game ended early";
  EXPECT_EQ(game_process->first, pid);
  EXPECT_NE(game_process->second, 'Z');
  EXPECT_EQ((*restarted)["games"], 1) << restarted->dump();
  ASSERT_TRUE(wait_until(20s, [&] { return !program.visible_window().empty(); })) << program.err();
  std::this_thread::sleep_for(500ms);
  screenshot("self-update-game-across-restart");
  // While the game runs, closing the window only minimises it.
  const std::string window = program.visible_window();
  EXPECT_TRUE(qt::ask_desktop_to_close(window));
  EXPECT_TRUE(wait_until(10s, [&] { return program.visible_window().empty(); })) << "the window stays up";
  EXPECT_FALSE(program.wait_exit(2s).has_value()) << program.err();
  command_output("xdotool windowactivate --sync " + window + " 2>/dev/null");
  EXPECT_TRUE(wait_until(10s, [&] { return !program.visible_window().empty(); })) << "the window does not come back";

  // The game ends: it is reaped (no zombie stays behind), the page sees it go, the end is logged.
  const std::size_t before_end = program.reports().size();
  qt::write_file(quit_file, "");
  EXPECT_TRUE(wait_until(30s, [&] { return !parent_and_state(started.pid).has_value(); }))
      << "the ended game is "
      << (parent_and_state(started.pid) ? std::string(1, parent_and_state(started.pid)->second) : "gone");
  EXPECT_TRUE(program.wait_report(
      30s, [](const auto& r) { return reports_version(r, kNewVersion) && r["games"] == 0; }, before_end))
      << program.out();
  if (!parent_and_state(started.pid)) started.pid = -1;
  EXPECT_THAT(all_logs(home / "root/logs"),
              ::testing::HasSubstr("instance " + instance + " exited with Some(0) after "));
  std::this_thread::sleep_for(500ms);
  screenshot("self-update-game-ended");

  // Nothing is running any more, so closing the window ends the program.
  EXPECT_TRUE(qt::ask_desktop_to_close(program.visible_window()));
  EXPECT_EQ(program.wait_exit(15s), std::optional<int>(0)) << program.err();
}

}  // namespace
