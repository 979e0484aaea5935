// The launcher's self-update end to end on a private display (run through scripts/with-display):
// the newer test program is published with qcore to a loopback feed, the older one, started from
// a copy in a temporary folder, is offered it, downloads it, installs it over its copy when its
// page asks (launcher_update_install) and restarts into it. Screenshots go to QUARNELITH_SHOTS_DIR.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include "quarnelith/testing/https_server.hpp"
#include "quarnelith/testing/process.hpp"
#include "quarnelith/testing/temp_dir.hpp"

namespace {

using quarnelith::testing::command_output;

namespace fs = std::filesystem;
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
  // The first report that `wanted` accepts, waiting for it at most `limit`.
  std::optional<nlohmann::json> wait_report(std::chrono::milliseconds limit,
                                            const std::function<bool(const nlohmann::json&)>& wanted) const {
    std::optional<nlohmann::json> hit;
    wait_until(limit, [&] {
      for (const auto& report : reports()) {
        if (report.is_object() && wanted(report)) {
          hit = report;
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

TEST(SelfUpdate, TheOlderProgramInstallsTheNewerFromTheFeedAndRestartsIntoIt) {
  quarnelith::testing::TempDir home{"quarnelith-self-update"};
  // The older program runs from a copy, which the install replaces; the build tree's file stays.
  const fs::path installed = home / "bin/quarnelith-launcher";
  fs::create_directories(installed.parent_path());
  fs::copy_file(QUARNELITH_SELF_UPDATE_OLD, installed);
  fs::permissions(installed, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  const std::string old_bytes = read_file(installed).value_or("");
  // The package is the newer program without its debug sections: the same code, a smaller file.
  const fs::path package = home / "publish/quarnelith-launcher";
  fs::create_directories(package.parent_path());
  auto stripped = run_process({"objcopy", "--strip-debug", QUARNELITH_SELF_UPDATE_NEW, package.string()});
  ASSERT_EQ(stripped.status, 0) << stripped.err;
  const std::string package_bytes = read_file(package).value_or("");
  ASSERT_FALSE(package_bytes.empty());

  // An update key and the feed offering the package, both made as an operator makes them.
  const fs::path secret_key = home / "launcher.key";
  auto keygen = run_process({QUARNELITH_QCORE_PATH, "launcher-keygen", "--secret-key-file", secret_key.string()});
  ASSERT_EQ(keygen.status, 0) << keygen.out << keygen.err;
  const std::string update_key = nlohmann::json::parse(keygen.out)["update_key"].get<std::string>();
  quarnelith::testing::HttpsServer server;
  const std::string base_url = "https://localhost:" + std::to_string(server.port());
  const fs::path feed_file = home / "publish/latest.json";
  auto published = run_process({QUARNELITH_QCORE_PATH, "publish-launcher", "--secret-key-file", secret_key.string(),
                                "--version", std::string(kNewVersion), "--url", base_url + std::string(kPackagePath),
                                "--notes", "Restarts into the newer program.", package.string(), feed_file.string()});
  ASSERT_EQ(published.status, 0) << published.out << published.err;
  const std::string feed = read_file(feed_file).value_or("");
  server.route(std::string(kFeedPath), [feed](const auto&) { return quarnelith::testing::Reply::text(200, feed); });
  server.route(std::string(kPackagePath),
               [&package_bytes](const auto&) { return quarnelith::testing::Reply::text(200, package_bytes); });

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
  EXPECT_EQ(fs::status(installed).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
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

  const std::string logs = all_logs(home / "root/logs");
  EXPECT_THAT(logs, ::testing::HasSubstr("launcher update " + std::string(kNewVersion) + " downloaded ("));
  EXPECT_THAT(logs, ::testing::HasSubstr("installing launcher update " + std::string(kNewVersion)));
  EXPECT_THAT(logs, ::testing::HasSubstr("launcher update installed; restarting"));
  EXPECT_THAT(logs, ::testing::HasSubstr("Quarnelith launcher " + std::string(kNewVersion) + " on linux-x86_64"));

  command_output("xdotool windowactivate --sync " + program.visible_window() + " key --clearmodifiers alt+F4 2>/dev/null");
  EXPECT_EQ(program.wait_exit(15s), std::optional<int>(0)) << program.err();
}

}  // namespace
