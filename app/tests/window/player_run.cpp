// A player's first evening with the launcher, in the real program and its real page on a private
// display (scripts/with-display), against loopback content and sign-in servers: sign in through
// the dialog, install the game, start it and find it in the sessions dialog; and pick a channel the
// server does not publish. Every click and key goes through the window with xdotool; the page is
// only read (through the driver's hook) to find where to click and what the player sees.
// Screenshots of each step go to QUARNELITH_SHOTS_DIR.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarnelith/testing/content_server.hpp"
#include "quarnelith/testing/publisher.hpp"
#include "quarnelith/testing/signer.hpp"
#include "quarnelith/testing/signin_server.hpp"
#include "quarnelith/testing/process.hpp"
#include "quarnelith/testing/temp_dir.hpp"
#include "quarnelith/util.hpp"
#include "desktop_close.hpp"

extern char** environ;

namespace {

using quarnelith::testing::command_output;

namespace fs = std::filesystem;
namespace qt = quarnelith::testing;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kUser = "scout";
constexpr const char* kDisplayName = "Scout";

std::string file_text(const fs::path& path) { return qt::read_file(path).value_or(""); }

void screenshot(const std::string& name) {
  const fs::path dir = QUARNELITH_SHOTS_DIR;
  fs::create_directories(dir);
  command_output("import -window root '" + (dir / (name + ".png")).string() + "' 2>/dev/null");
}

// Polls `probe` until it gives a value or the time is up.
template <class T>
std::optional<T> poll(std::chrono::milliseconds limit, const std::function<std::optional<T>()>& probe) {
  const auto end = Clock::now() + limit;
  for (;;) {
    if (auto value = probe()) return value;
    if (Clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(100ms);
  }
}

// The sample game: a program that stays up as a game would until GAME_QUIT_FILE appears (at most
// 90 s), then ends well, and its data.
std::vector<qt::SourceFile> sample_game() {
  std::string atlas(3 * 1024 * 1024 + 4321, '\0');
  for (std::size_t i = 0; i < atlas.size(); ++i) atlas[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string game =
      "#!/bin/sh\n"
      "echo \"sample game started with: $*\"\n"
      "i=0\n"
      "while [ $i -lt 900 ] && [ ! -e \"$GAME_QUIT_FILE\" ]; do sleep 0.1; i=$((i + 1)); done\n";
  return {{.path = "bin/game", .bytes = game, .executable = true},
          {.path = "data/levels/level1.txt", .bytes = "Level 1\nA small room with a door.\n"},
          {.path = "data/textures/atlas.bin", .bytes = atlas}};
}

// The content endpoint with the sample game published on channel live, and the sign-in address.
class LoopbackServers {
 public:
  // `adjust` changes the configuration document before it is served.
  LoopbackServers(const fs::path& content, const std::string& password, const fs::path& quit_file,
                  const std::function<void(nlohmann::ordered_json&)>& adjust = {})
      : key_(qt::generate_signing_key()), server_(content) {
    server_.server().route(
        "/v1/login",
        qt::sign_in_handler(
            {.username = kUser, .password = password, .account_id = "acct-scout", .display_name = kDisplayName}));
    qt::ReleaseSpec spec;
    spec.channel = "live";
    spec.version = "1.0.0";
    spec.seq = 1;
    spec.launch.exec = "bin/game";
    spec.launch.args = {"--windowed"};
    spec.launch.env = {{"GAME_QUIT_FILE", quit_file.string()}};
    spec.threads = 2;
    const auto files = sample_game();
    auto published = qt::publish_files(key_, files, content, spec);
    if (!published) throw std::runtime_error(published.error().text());
    for (const auto& file : published->payload.files)
      for (const auto& chunk : file.chunks)
        chunk_paths_.push_back(qt::ContentServer::chunk_path(quarnelith::util::hex_lower(chunk.sha256)));
    qt::ConfigOptions options;
    options.notes = "First delivery.";
    options.login_url = base_url() + "/v1/login";
    auto document = qt::config_document(*published, base_url(), options);
    if (adjust) adjust(document);
    fs::create_directories(content / "v1/config");
    config_ = document.dump();
    qt::write_file(content / "v1/config/live", config_);
  }

  // The program's URL policy takes domain names only; the test certificate names localhost.
  std::string base_url() const { return "https://localhost:" + std::to_string(port_); }
  std::string key_entry() const { return key_.key_id + ":" + key_.public_key_base64(); }
  fs::path ca_file() const { return server_.ca_file(); }
  // From now on the sign-in address takes the request and does not answer it before the
  // program has given up on it (its wait is 20 s).
  void stall_sign_in() {
    server_.server().route("/v1/login", [](const auto&) {
      qt::Reply reply = qt::Reply::text(200, "{}");
      reply.delay = std::chrono::seconds(30);
      return reply;
    });
  }
  // Answers every request of `path` (the configuration's "/v1/config/live", the status's
  // "/status/live.json") with `handler` from now on.
  void route(std::string path, qt::Handler handler) { server_.server().route(std::move(path), std::move(handler)); }
  // The channel's configuration document as published.
  const std::string& config() const { return config_; }
  std::uint16_t port() const { return port_; }
  // Requests of the configuration so far.
  std::size_t config_fetches() const { return server_.request_count("/v1/config/live"); }
  // The next download of each chunk answers only after `delay`, so that the download can be seen.
  void slow_chunks(std::chrono::milliseconds delay) {
    for (const auto& path : chunk_paths_) server_.inject(path, qt::Fault::slow(delay));
  }

 private:
  qt::SigningKey key_;
  std::vector<std::string> chunk_paths_;
  std::string config_;
  qt::ContentServer server_;
  std::uint16_t port_ = server_.server().port();
};

// The desktop's keyring as a signed-in desktop has it: gnome-keyring on this session bus with a
// login keyring unlocked (empty password, kept in the test's home). Without one, the secret
// store would ask for a new keyring's password in a prompt nobody answers here.
bool start_keyring(const fs::path& home) {
  fs::create_directories(home / "data");
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  const std::string env = "HOME='" + home.string() + "' XDG_DATA_HOME='" + (home / "data").string() +
                          "' XDG_RUNTIME_DIR='" + (home / "run").string() + "'";
  command_output("echo | env " + env + " gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1");
  return command_output("printf probe | env " + env +
                        " secret-tool store --label=probe service quarnelith-player user probe"
                        " 2>&1 && env " +
                        env + " secret-tool lookup service quarnelith-player user probe") == "probe";
}

// The driver program on this display, with a private home, and its page hook on a pipe.
class Driver {
 public:
  // `allowed`: the program's allowed domains, the servers' own first.
  Driver(const fs::path& home, const LoopbackServers& servers, const std::string& allowed = "localhost")
      : home_(home), out_(home / "driver.out"), err_(home / "driver.err") {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      env[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
    }
    env["HOME"] = home.string();
    env["XDG_CONFIG_HOME"] = (home / "config").string();
    env["XDG_DATA_HOME"] = (home / "data").string();
    env["XDG_CACHE_HOME"] = (home / "cache").string();
    env["QUARNELITH_LAUNCHER_ROOT"] = root().string();
    env["QUARNELITH_PLAYER_BASE_URL"] = servers.base_url();
    env["QUARNELITH_PLAYER_ALLOWED"] = allowed;
    env["QUARNELITH_PLAYER_KEY"] = servers.key_entry();
    env["QUARNELITH_PLAYER_CA"] = servers.ca_file().string();
    std::vector<std::string> entries;
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);

    // A write to the page hook of a program that has ended fails instead of ending the test.
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char* argv[] = {const_cast<char*>(QUARNELITH_PLAYER_DRIVER_PATH), nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    scripts_ = fds[1];
  }
  ~Driver() {
    if (scripts_ >= 0) ::close(scripts_);
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  fs::path root() const { return home_ / "root"; }
  std::string err() const { return file_text(err_); }
  std::string log() const { return file_text(root() / "logs/launcher.log"); }

  // The program's one visible main window.
  std::string window() const {
    return command_output("xdotool search --all --onlyvisible --pid " + std::to_string(pid_) +
                          " --name '^Quarnelith$' 2>/dev/null | head -1");
  }

  // The value of an async function body run in the page; none when it failed, took too long or
  // the program ended first.
  std::optional<json> eval(const std::string& body, std::chrono::milliseconds limit = 10s) {
    return ask(json(body), limit);
  }
  // How the program set up its web view, read from its own objects: the context's cache model,
  // whether the page cache is on, and the back/forward list's length and items behind.
  std::optional<json> web_view_setup() { return ask(json{{"webViewSetup", true}}, 10s); }

  // The answer to one line of the page hook.
  std::optional<json> ask(const json& request, std::chrono::milliseconds limit) {
    const std::string line = request.dump() + "\n";
    if (scripts_ < 0 || ::write(scripts_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return std::nullopt;
    const std::string tag = "EVAL " + std::to_string(++evaluations_) + " ";
    bool ended = false;
    const auto value = poll<json>(limit, [&]() -> std::optional<json> {
      std::istringstream lines(file_text(out_));
      for (std::string l; std::getline(lines, l);) {
        if (!l.starts_with(tag)) continue;
        const std::string text = l.substr(tag.size());
        if (text.starts_with('!')) return json{{"evalError", text.substr(1)}};
        return json::parse(text, nullptr, false);
      }
      ended = !running();
      return ended ? std::optional<json>(nullptr) : std::nullopt;
    });
    return ended ? std::nullopt : value;
  }

  // Waits until the body gives something other than null, false or an empty text; that value.
  std::optional<json> wait_for(const std::string& body, std::chrono::milliseconds limit) {
    return poll<json>(limit, [&]() -> std::optional<json> {
      auto value = eval(body);
      if (!value || value->is_null() || *value == false || *value == "" || value->contains("evalError"))
        return std::nullopt;
      return value;
    });
  }

  // The text of the first element matching `selector`, white space folded (as written, before
  // the style's capitals), or "" when there is none.
  std::string text_of(const std::string& selector) {
    auto value = eval("const e = document.querySelector(" + json(selector).dump() +
                      "); return e ? e.textContent.replace(/\\s+/g, ' ').trim() : '';");
    return value && value->is_string() ? value->get<std::string>() : "";
  }

  // Waits until the element's text holds `wanted`; its last text either way.
  std::string wait_text(const std::string& selector, const std::string& wanted, std::chrono::milliseconds limit) {
    std::string last;
    poll<bool>(limit, [&]() -> std::optional<bool> {
      last = text_of(selector);
      return last.find(wanted) != std::string::npos ? std::optional<bool>(true) : std::nullopt;
    });
    return last;
  }

  // A real click in the middle of the element once it is on screen and nothing covers that spot
  // (a toast, a dialog on its way in); false when that never came.
  bool click(const std::string& selector) {
    const auto centre =
        wait_for("const e = document.querySelector(" + json(selector).dump() +
                     "); if (!e) return null; const r = e.getBoundingClientRect();"
                     " const x = Math.round(r.left + r.width / 2), y = Math.round(r.top + r.height / 2);"
                     " if (r.width === 0 || !e.contains(document.elementFromPoint(x, y))) return null;"
                     " return [x, y];",
                 10s);
    const std::string id = window();
    if (!centre || id.empty()) return false;
    command_output("xdotool windowactivate --sync " + id + " mousemove --window " + id + " " +
                   std::to_string((*centre)[0].get<int>()) + " " + std::to_string((*centre)[1].get<int>()) +
                   " click 1 2>/dev/null");
    return true;
  }
  void type(const std::string& text) { command_output("xdotool type --delay 40 -- '" + text + "' 2>/dev/null"); }
  void key(const std::string& name) { command_output("xdotool key --clearmodifiers " + name + " 2>/dev/null"); }

  pid_t pid() const { return pid_; }
  bool running() {
    int status = 0;
    if (status_) return false;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }

  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    return poll<int>(limit, [&]() -> std::optional<int> {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    });
  }

 private:
  fs::path home_, out_, err_;
  pid_t pid_ = -1;
  int scripts_ = -1;
  int evaluations_ = 0;
  std::optional<int> status_;
};

// Closes the window as the desktop does; the program then ends well.
void close_window(Driver& driver) {
  EXPECT_TRUE(qt::ask_desktop_to_close(driver.window()));
  EXPECT_EQ(driver.wait_exit(15s), std::optional<int>(0)) << driver.err();
}

// The game the launcher started: its process group is ended with the test should the game still
// run then.
struct StartedGame {
  pid_t pid = -1;
  ~StartedGame() {
    if (pid > 0) ::kill(-pid, SIGKILL);
  }
};

std::optional<json> json_file(const fs::path& path) {
  const auto text = qt::read_file(path);
  if (!text) return std::nullopt;
  auto value = json::parse(*text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

TEST(PlayerRun, SignsInInstallsLaunchesAndFindsTheGameInTheSessionsDialog) {
#ifdef QUARNELITH_PLACEHOLDER_PAGE
  GTEST_SKIP() << "this tree embeds the placeholder page (QUARNELITH_PLACEHOLDER_PAGE=ON): the round needs the "
                  "launcher's page";
#endif
  qt::TempDir home("quarnelith-player");
  const std::string password = "pw " + std::to_string(::getpid()) + "-trail";
  ASSERT_TRUE(start_keyring(home.path())) << "no usable gnome-keyring on this session bus";
  LoopbackServers servers(home / "content", password, home / "quit-game");
  Driver driver(home.path(), servers);

  // The camp, once the configuration has arrived: not signed in, the game offered.
  ASSERT_TRUE(poll<bool>(30s, [&]() -> std::optional<bool> {
    return driver.window().empty() ? std::nullopt : std::optional<bool>(true);
  })) << driver.err();
  EXPECT_EQ(driver.wait_text(".play-button", "Install game", 30s), "Install game") << driver.err() << driver.log();
  EXPECT_NE(driver.text_of(".active-account").find("Sign in"), std::string::npos);
  EXPECT_NE(driver.text_of(".game-facts").find("1.0.0"), std::string::npos) << driver.text_of("main");
  screenshot("player-1-camp");

  // Sign in: the dialog from the account button, the fields typed into as a player would.
  ASSERT_TRUE(driver.click(".active-account"));
  ASSERT_TRUE(driver.wait_for("return document.querySelector('input[name=username]') !== null;", 10s));
  ASSERT_TRUE(driver.click("input[name=username]"));
  driver.type(kUser);
  // A mistyped password first: the server's answer stays inside the dialog, the name typed stays.
  ASSERT_TRUE(driver.click("input[name=password]"));
  driver.type("not the password");
  driver.key("Return");
  EXPECT_EQ(driver.wait_text("form [role=alert]", "do not match", 20s), "That user name and password do not match.");
  EXPECT_EQ(driver.eval("return document.querySelector('input[name=username]').value;"), json(kUser));
  EXPECT_EQ(driver.text_of(".active-account").find(kDisplayName), std::string::npos);
  screenshot("player-2-sign-in-refused");
  ASSERT_TRUE(driver.click("input[name=password]"));
  driver.key("ctrl+a BackSpace");
  driver.type(password);
  screenshot("player-3-sign-in-typed");
  driver.key("Return");
  EXPECT_NE(driver.wait_text(".active-account", kDisplayName, 20s).find(kDisplayName), std::string::npos)
      << driver.text_of("body");
  EXPECT_NE(driver.wait_text(".toast", "Signed in. Your camp is waiting.", 5s).find("Signed in."), std::string::npos);
  // The dialog is gone, and with it the password: not in the page, not in the launcher's files.
  EXPECT_EQ(driver.eval("return document.querySelector('input[type=password]') === null &&"
                        " !document.documentElement.outerHTML.includes(" +
                        json(password).dump() + ");"),
            json(true));
  const auto accounts = json_file(driver.root() / "accounts.json");
  ASSERT_TRUE(accounts) << "no accounts.json after signing in";
  EXPECT_NE(accounts->dump().find("acct-scout"), std::string::npos) << accounts->dump();
  for (const auto& entry : fs::recursive_directory_iterator(driver.root())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(file_text(entry.path()).find(password), std::string::npos) << entry.path();
  }
  EXPECT_EQ(driver.text_of(".play-button"), "Install game");
  screenshot("player-4-signed-in");

  // Install from the dock's big button: the panel follows the download (held back a little by the
  // server so that it can be seen), then shows the game ready once it is in place.
  servers.slow_chunks(3s);
  ASSERT_TRUE(driver.click(".play-button"));
  EXPECT_EQ(driver.wait_text(".phase-list [aria-current=step]", "Download the pieces", 20s), "Download the pieces");
  const std::string downloading = driver.text_of(".download-details");
  EXPECT_NE(downloading.find("Downloading game"), std::string::npos) << downloading;
  EXPECT_EQ(driver.eval("return document.querySelectorAll('.phase-list .complete').length;"), json(2));
  EXPECT_EQ(driver.text_of(".play-button"), "Pause download");
  screenshot("player-5-downloading");
  const std::string playing = driver.wait_text(".play-button", "Play now", 90s);
  ASSERT_EQ(playing, "Play now") << driver.text_of("main") << driver.log();
  EXPECT_NE(driver.text_of(".game-facts").find("Installed version"), std::string::npos)
      << driver.text_of(".game-facts");
  EXPECT_NE(driver.text_of(".game-facts").find("All accounted for"), std::string::npos)
      << driver.text_of(".game-facts");
  screenshot("player-6-installed");
  const auto state = json_file(driver.root() / "state.json");
  ASSERT_TRUE(state);
  const json installed = (*state)["channels"]["live"]["installed"];
  ASSERT_TRUE(installed.is_object()) << state->dump(1);
  EXPECT_EQ(installed["version"], "1.0.0");
  const fs::path build = driver.root() / "builds" / installed["dir"].get<std::string>();
  for (const auto& file : sample_game()) {
    EXPECT_EQ(file_text(build / file.path), file.bytes) << file.path;
    EXPECT_EQ((fs::status(build / file.path).permissions() & fs::perms::owner_exec) != fs::perms::none, file.executable)
        << file.path;
  }

  // Play: the game starts as the signed-in account and the dock says so.
  ASSERT_TRUE(driver.click(".play-button"));
  StartedGame game;
  const auto record = poll<json>(20s, [&]() -> std::optional<json> {
    auto list = json_file(driver.root() / "instances.json");
    if (!list || !list->is_array() || list->empty()) return std::nullopt;
    return (*list)[0];
  });
  ASSERT_TRUE(record) << driver.text_of("body") << driver.log();
  game.pid = (*record)["pid"].get<pid_t>();
  EXPECT_EQ(::kill(game.pid, 0), 0) << "the recorded game is not running";
  EXPECT_EQ((*record)["account_name"], kDisplayName);
  EXPECT_EQ((*record)["version"], "1.0.0");
  EXPECT_NE(driver.wait_text(".toast", "Started a game as Scout.", 10s).find("Started a game as Scout."),
            std::string::npos);
  EXPECT_NE(driver.wait_text(".running-link", "1 game running", 10s).find("1 game running"), std::string::npos);
  screenshot("player-7-launched");

  // The sessions dialog from the dock's running line: the game's row.
  ASSERT_TRUE(driver.click(".running-link"));
  const std::string row = driver.wait_text(".session-row", "Running", 10s);
  EXPECT_NE(row.find("01"), std::string::npos) << row;
  EXPECT_NE(row.find(kDisplayName), std::string::npos) << row;
  EXPECT_NE(row.find("Live / v1.0.0 / "), std::string::npos) << row;
  EXPECT_NE(row.find("Running"), std::string::npos) << row;
  EXPECT_EQ(driver.eval("return document.querySelectorAll('.session-row').length;"), json(1));
  std::this_thread::sleep_for(300ms);  // the dialog's entrance
  screenshot("player-8-sessions");

  // The game got the manifest's arguments (its log, written by the launcher).
  std::string game_log;
  for (const auto& entry : fs::recursive_directory_iterator(driver.root() / "logs/instances")) {
    if (entry.is_regular_file()) game_log += file_text(entry.path());
  }
  EXPECT_NE(game_log.find("sample game started with: --windowed"), std::string::npos) << game_log;

  // The game ends well; its row goes, and the window then closes as the desktop asks.
  qt::write_file(home / "quit-game", "");
  EXPECT_NE(driver.wait_text(".sessions-empty", "No games running.", 20s).find("No games running."), std::string::npos);
  EXPECT_EQ(driver.eval("return document.querySelector('.crash-notice') === null;"), json(true))
      << "a clean exit read as a crash";
  screenshot("player-9-game-ended");
  game.pid = -1;
  close_window(driver);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedAllocator = true;
#else
constexpr bool kSanitizedAllocator = false;
#endif

// What a process holds, read from /proc: threads, open descriptors, anonymous memory (KiB).
struct Footprint {
  long threads = 0;
  long descriptors = 0;
  long anonymous_kib = 0;
};

Footprint footprint_of(pid_t pid) {
  Footprint f;
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::istringstream status(file_text(proc / "status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) f.threads = std::stol(line.substr(8));
    if (line.starts_with("RssAnon:")) f.anonymous_kib = std::stol(line.substr(8));
  }
  std::error_code ec;
  for (auto it = fs::directory_iterator(proc / "fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    ++f.descriptors;
  return f;
}

std::string shown(const Footprint& f) {
  return std::to_string(f.threads) + " threads, " + std::to_string(f.descriptors) + " descriptors, " +
         std::to_string(f.anonymous_kib / 1024) + " MiB anonymous";
}

// The program, its camp shown, with nobody signed in.
void wait_for_camp(Driver& driver) {
  ASSERT_TRUE(poll<bool>(30s, [&]() -> std::optional<bool> {
    return driver.window().empty() ? std::nullopt : std::optional<bool>(true);
  })) << driver.err();
  ASSERT_EQ(driver.wait_text(".play-button", "Install game", 30s), "Install game") << driver.err() << driver.log();
}

// The program started on loopback servers of its own, in a home of its own, its camp shown.
struct Camp {
  explicit Camp(const char* name, const std::string& password = "secret")
      : home(name), servers(home / "content", password, home / "quit-game"), driver(home.path(), servers) {
    wait_for_camp(driver);
  }
  qt::TempDir home;
  LoopbackServers servers;
  Driver driver;
};

// How many of something a test does: the figure in the environment variable, else `fallback`
// (the CI size; the full figures are run by hand).
int figure(const char* variable, int fallback) {
  const char* text = std::getenv(variable);
  const int value = text != nullptr ? std::atoi(text) : 0;
  return value > 0 ? value : fallback;
}

// Is the program back to what it held idle? No more threads; the general client may keep up to
// four connections (three descriptors each) where the idle program had one; memory within 64 MiB,
// compared only without the address sanitizer, whose allocator keeps what was freed for itself.
bool back_to(const Footprint& before, const Footprint& now) {
  const long memory_slack_kib = kSanitizedAllocator ? std::numeric_limits<long>::max() / 2 : 64 * 1024;
  return now.threads <= before.threads && now.descriptors <= before.descriptors + 9 &&
         now.anonymous_kib <= before.anonymous_kib + memory_slack_kib;
}

// Opens the sign-in dialog from the account button and sends it with the test's user name and
// `password`, typed as a player would; false when a step found nothing to click.
bool submit_sign_in(Driver& driver, const std::string& password) {
  if (!driver.click(".active-account")) return false;
  if (!driver.wait_for("return document.querySelector('input[name=username]') !== null;", 10s)) return false;
  if (!driver.click("input[name=username]")) return false;
  driver.key("ctrl+a BackSpace");
  driver.type(kUser);
  if (!driver.click("input[name=password]")) return false;
  driver.key("ctrl+a BackSpace");
  driver.type(password);
  driver.key("Return");
  return true;
}

// A sign-in server that takes the request and never answers: the player signs in through the
// dialog while the page asks for more sign-ins of its own, round after round. Every call ends as
// unreachable once its time is up, the dialog says so and can be closed, and the program lives on.
TEST(PlayerRun, ASignInThatIsNeverAnsweredEndsAsUnreachableAndTheProgramLivesOn) {
  qt::TempDir home("quarnelith-player");
  LoopbackServers servers(home / "content", "secret", home / "quit-game");
  servers.stall_sign_in();
  Driver driver(home.path(), servers);
  wait_for_camp(driver);
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(submit_sign_in(driver, "secret"));
    const auto answers = driver.eval(
        "const q = window.__QUARNELITH__;"
        " const calls = [1, 2, 3].map(() => q.invoke('login', { input: { username: 'scout', password: 'secret' } })"
        "   .then(() => 'answered', (error) => error && error.code));"
        " return await Promise.all(calls);",
        60s);
    ASSERT_TRUE(answers) << driver.err();
    EXPECT_EQ(*answers, (json{"offline", "offline", "offline"}));
    EXPECT_NE(driver.wait_text("form [role=alert]", "reach", 20s).find("Can't reach the Quarnelith servers"),
              std::string::npos);
    if (round == 1) screenshot("player-sign-in-unanswered");
    driver.key("Escape");
    ASSERT_TRUE(driver.wait_for("return document.querySelector('input[name=username]') === null;", 10s));
    ASSERT_TRUE(driver.running()) << driver.err();
  }
  close_window(driver);
}

// Bursts of page calls: while they run, what runs at once stays bounded; within a minute of the
// last answer the program holds what it held before (beyond the few connections its pool keeps).
TEST(PlayerRun, ABurstOfCallsIsServedAndLeavesNothingBehind) {
  Camp camp("quarnelith-player");
  auto& [home, servers, driver] = camp;
  std::this_thread::sleep_for(3s);  // the start's own work settles
  const Footprint before = footprint_of(driver.pid());
  std::atomic<bool> bursting{true};
  std::atomic<long> peak_threads{0};
  std::thread sampler([&] {
    while (bursting) {
      peak_threads = std::max(peak_threads.load(), footprint_of(driver.pid()).threads);
      std::this_thread::sleep_for(50ms);
    }
  });
  const auto answers = driver.eval(
      "const q = window.__QUARNELITH__;"
      " const refreshes = Array.from({ length: 300 }, () => q.invoke('refresh').then(() => 'ok', (e) => e && e.code));"
      " const logins = Array.from({ length: 100 }, () =>"
      "   q.invoke('login', { input: { username: 'scout', password: 'wrong' } }).then(() => 'ok', (e) => e && e.code));"
      " const all = await Promise.all([...refreshes, ...logins]);"
      " const counts = {}; for (const a of all) counts[a] = (counts[a] || 0) + 1; return counts;",
      240s);
  bursting = false;
  sampler.join();
  ASSERT_TRUE(answers) << driver.err();
  // Every call is answered. The loopback server takes only a few new connections at once, so
  // under load a call may find it unreachable.
  long answered = 0;
  for (const auto& [answer, count] : answers->items()) {
    EXPECT_TRUE(answer == "ok" || answer == "invalid_credentials" || answer == "offline") << answers->dump();
    answered += count.get<long>();
  }
  EXPECT_EQ(answered, 400) << answers->dump();
  // Each command runs a few calls at once, each with one transfer thread; the rest wait their turn.
  EXPECT_LE(peak_threads.load(), before.threads + 24) << "before: " << shown(before);
  // Within a minute the program is back to what it held.
  Footprint after;
  poll<bool>(60s, [&]() -> std::optional<bool> {
    after = footprint_of(driver.pid());
    return back_to(before, after) ? std::optional<bool>(true) : std::nullopt;
  });
  std::printf("burst footprint: before %s; peak %ld threads; a minute at most after %s\n", shown(before).c_str(),
              peak_threads.load(), shown(after).c_str());
  EXPECT_LE(after.threads, before.threads) << "before: " << shown(before) << "; after: " << shown(after);
  EXPECT_LE(after.descriptors, before.descriptors + 9) << "before: " << shown(before) << "; after: " << shown(after);
  EXPECT_TRUE(back_to(before, after)) << "before: " << shown(before) << "; after: " << shown(after);
  ASSERT_TRUE(driver.running()) << driver.err();
  close_window(driver);
}

// The page's calls of every kind, `calls` of them, eight at a time with `pause_ms` between two
// calls of each lane, each checked against the answer it must get; the result counts the right
// answers, lists the first wrong ones and gives the time each kind took. Half are snapshots, the
// program's largest answers; some are answered late from its worker threads (refresh, login),
// some at once on its main thread, some by the shell itself (window operations, refusals, unknown
// commands, some named with 64 KiB or 16 MiB), some carry bytes instead of arguments.
std::string mixed_calls_script(int calls, int pause_ms) {
  return "const calls = " + std::to_string(calls) + ", pause = " + std::to_string(pause_ms) + R"js(;
const q = window.__QUARNELITH__;
const long = 'x'.repeat(65536);
const settle = (promise) => promise.then((value) => ({ ok: true, value }),
  (error) => ({ ok: false, error: error instanceof Error ? error.message : error }));
const text = (wanted) => (r) => !r.ok && r.error === wanted;
const code = (wanted) => (r) => !r.ok && r.error !== null && typeof r.error === 'object' && r.error.code === wanted;
const snapshot = ['snapshot', () => q.invoke('snapshot'), (r) => r.ok && r.value !== null && typeof r.value.rev === 'number'];
const kinds = [
  ['refresh', () => q.invoke('refresh'), (r) => (r.ok && r.value === null) || code('offline')(r)],
  ['dismiss_error', () => q.invoke('dismiss_error', { id: 987654321 }), (r) => r.ok && r.value === null],
  ['dismiss_error without id', () => q.invoke('dismiss_error', {}),
    text('invalid args `id` for command `dismiss_error`: command dismiss_error missing required key id')],
  ['unknown command', (i) => q.invoke(`no_such_command_${i}`),
    (r, i) => text(`Command no_such_command_${i} not found`)(r)],
  ['bytes', () => q.invoke('set_channel', new Uint8Array([1, 2, 3])),
    text('invalid args `channel` for command `set_channel`: command set_channel expected a value for key channel but the IPC call used a bytes payload')],
  ['unknown channel', () => q.invoke('set_channel', { channel: 'no such channel' }), code('unknown_channel')],
  ['is maximized', () => q.window.isMaximized(), (r) => r.ok && r.value === false],
  ['listen', () => q.listen('launcher://nothing', () => {}).then((stop) => { stop(); return null; }),
    (r) => r.ok && r.value === null],
  ['http link', () => q.invoke('open_external', { url: 'http://elsewhere.example/' }), code('invalid_url')],
];
const rare = [
  [1000, 'unknown command of 16 MiB', () => q.invoke(long.repeat(256)),
    (r) => !r.ok && typeof r.error === 'string' && r.error.startsWith('a call of ') && r.error.length < 200],
  [50, 'unknown command of 64 KiB', () => q.invoke(long),
    (r) => !r.ok && typeof r.error === 'string' && r.error.startsWith('Command xxx') &&
      r.error.endsWith(' not found') && r.error.length < 200],
  [25, 'login', () => q.invoke('login', { input: { username: 'scout', password: 'wrong' } }),
    (r) => code('invalid_credentials')(r) || code('offline')(r)],
];
const pick = (i) => {
  for (const [every, ...kind] of rare) if (i % every === every - 1) return kind;
  return i % 2 === 0 ? snapshot : kinds[(i >> 1) % kinds.length];
};
let right = 0, next = 0;
const wrong = [];
const times = {};
const one = async (i) => {
  const [name, call, check] = pick(i);
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(() => resolve({ unsettled: true }), 60000); });
  const began = performance.now();
  const result = await Promise.race([settle(call(i)), late]);
  clearTimeout(timer);
  const took = performance.now() - began;
  const time = (times[name] ??= { calls: 0, ms: 0, slowest: 0 });
  time.calls += 1;
  time.ms += took;
  time.slowest = Math.max(time.slowest, Math.round(took));
  if (!result.unsettled && check(result, i)) right += 1;
  else if (wrong.length < 10) wrong.push({ call: i, name, result: JSON.stringify(result).slice(0, 300) });
};
const lane = async () => {
  while (next < calls) {
    await one(next++);
    await new Promise((resolve) => setTimeout(resolve, pause));
  }
};
await Promise.all(Array.from({ length: 8 }, lane));
for (const time of Object.values(times)) time.ms = Math.round(time.ms / time.calls);
return { right, wrong, times };
)js";
}

// Thousands of page calls of every kind while an install runs: each gets its own right answer
// once, the program lives through them, and within a minute of the install's end it holds what
// it held before. QUARNELITH_PLAYER_CALLS sets the number of calls.
TEST(PlayerRun, ThousandsOfMixedCallsDuringAnInstallAreEachAnsweredRightAndLeaveNothingBehind) {
  const int calls = figure("QUARNELITH_PLAYER_CALLS", 3000);
  Camp camp("quarnelith-player-calls");
  auto& [home, servers, driver] = camp;
  std::this_thread::sleep_for(3s);  // the start's own work settles
  const Footprint before = footprint_of(driver.pid());

  // The chunks come slowly enough for the install to run through the calls, or most of them.
  servers.slow_chunks(25s);
  ASSERT_TRUE(driver.click(".play-button"));
  EXPECT_EQ(driver.wait_text(".play-button", "Pause download", 20s), "Pause download");
  const auto started = Clock::now();
  const int pause_ms = figure("QUARNELITH_PLAYER_CALL_PAUSE_MS", 100);
  const auto result =
      driver.eval(mixed_calls_script(calls, pause_ms), std::chrono::milliseconds(calls * (pause_ms + 100) + 120'000));
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  ASSERT_TRUE(result && result->contains("right"))
      << (driver.running() ? "the page gave no result" : "the program died") << "\n"
      << driver.err();
  std::printf("%d mixed calls in %.1f s; per kind, the mean and slowest ms: %s\n", calls, seconds,
              result->value("times", json::object()).dump().c_str());
  EXPECT_EQ((*result)["right"], calls) << (*result)["wrong"].dump(1);
  ASSERT_TRUE(driver.running()) << driver.err();

  // Installed: nobody is signed in, so the dock asks for that before it offers to play.
  ASSERT_NE(driver.wait_text(".game-facts", "Installed version", 120s).find("Installed version"), std::string::npos)
      << driver.text_of("main") << driver.log();
  Footprint after;
  poll<bool>(60s, [&]() -> std::optional<bool> {
    after = footprint_of(driver.pid());
    return back_to(before, after) ? std::optional<bool>(true) : std::nullopt;
  });
  std::printf("calls footprint: before %s; a minute at most after the install %s\n", shown(before).c_str(),
              shown(after).c_str());
  EXPECT_TRUE(back_to(before, after)) << "before: " << shown(before) << "; after: " << shown(after);
  screenshot("player-after-many-calls");
  close_window(driver);
}

// `calls` snapshot calls, `lanes` of them waiting at once; the result counts the answers that
// were no snapshot.
std::string snapshot_calls_script(int calls, int lanes) {
  return "const calls = " + std::to_string(calls) + ", lanes = " + std::to_string(lanes) + R"js(;
const q = window.__QUARNELITH__;
let next = 0, wrong = 0;
const lane = async () => {
  while (next < calls) {
    next += 1;
    const snapshot = await q.invoke('snapshot').catch(() => null);
    if (snapshot === null || typeof snapshot.rev !== 'number') wrong += 1;
  }
};
await Promise.all(Array.from({ length: lanes }, lane));
return { wrong };
)js";
}

// Every answer goes into the page as one call carrying its whole text (a snapshot's is about
// 1.4 KB): after tens of thousands of them the program's memory is back within a few MiB of what
// it held before, where keeping each would add 68 MiB for 50,000 (110 MiB with the address
// sanitizer), against 1 to 8 MiB of the allocator's own ups and downs. The figure is taken after
// a first few thousand calls, so that what the calls grow once is in it: the allocator's pools,
// and with the address sanitizer its quarantine of freed memory, full from then on.
// QUARNELITH_PLAYER_SNAPSHOTS sets the number of calls measured.
TEST(PlayerRun, TensOfThousandsOfAnswersLeaveTheProgramsMemoryAsItWas) {
  const int calls = figure("QUARNELITH_PLAYER_SNAPSHOTS", 50'000);
  constexpr int kLanes = 16;
  constexpr long kSlackKib = 16 * 1024;
  Camp camp("quarnelith-player-answers");
  auto& [home, servers, driver] = camp;
  std::this_thread::sleep_for(3s);  // the start's own work settles
  const auto warm = driver.eval(snapshot_calls_script(5'000, kLanes), 300s);
  ASSERT_TRUE(warm && warm->value("wrong", -1) == 0) << (warm ? warm->dump() : "no result") << driver.err();
  std::this_thread::sleep_for(2s);
  const Footprint before = footprint_of(driver.pid());
  const auto started = Clock::now();
  const auto result = driver.eval(snapshot_calls_script(calls, kLanes), std::chrono::milliseconds(calls * 20 + 60'000));
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  ASSERT_TRUE(result && result->contains("wrong"))
      << (driver.running() ? "the page gave no result" : "the program died") << "\n"
      << driver.err();
  EXPECT_EQ((*result)["wrong"], 0);
  Footprint after;
  poll<bool>(20s, [&]() -> std::optional<bool> {
    after = footprint_of(driver.pid());
    return after.anonymous_kib <= before.anonymous_kib + kSlackKib ? std::optional<bool>(true) : std::nullopt;
  });
  std::printf("%d snapshot answers in %.1f s: anonymous memory %ld KiB before, %ld KiB after (%+ld KiB)\n", calls,
              seconds, before.anonymous_kib, after.anonymous_kib, after.anonymous_kib - before.anonymous_kib);
  EXPECT_LE(after.anonymous_kib, before.anonymous_kib + kSlackKib)
      << "before: " << shown(before) << "; after: " << shown(after);
  ASSERT_TRUE(driver.running()) << driver.err();
  close_window(driver);
}

// What a hostile or broken content endpoint may answer a configuration or status fetch, one kind
// a refresh. `slow` ones are answered on the configuration's path only, the status getting a
// plain 404, so that a refresh waits out one of them and not two.
struct HostileAnswer {
  const char* name;
  std::function<qt::Reply()> reply;
  bool slow = false;
};

std::vector<HostileAnswer> hostile_answers(const LoopbackServers& servers) {
  const std::string good = servers.config();
  const auto edited = [good](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const auto whole = [](std::string body) { return [body = std::move(body)] { return qt::Reply::text(200, body); }; };
  const auto chunked = [](std::size_t bytes) {
    return [bytes] {
      qt::Reply reply = qt::Reply::text(200, "{\"notes\":\"" + std::string(bytes, 'a') + "\"}");
      reply.shape = qt::Reply::Shape::Chunked;
      reply.piece_size = 1 << 20;
      return reply;
    };
  };
  const auto redirect = [](std::string location) {
    return [location = std::move(location)] {
      qt::Reply reply = qt::Reply::text(302, "");
      reply.headers = {{"Location", location}};
      return reply;
    };
  };
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  return {
      {"3 MiB", whole("{\"notes\":\"" + std::string(3 << 20, 'a') + "\"}")},
      {"100 MiB without a length", chunked(100 << 20)},
      {"a body that does not end",
       [] {
         qt::Reply reply = qt::Reply::text(200, std::string(4 << 20, ' '));
         reply.shape = qt::Reply::Shape::Stall;
         reply.declared_length = std::uint64_t{1} << 40;
         return reply;
       }},
      {"nested 100,000 deep", whole(nested(100'000))},
      {"nested 5,000,000 deep", whole(nested(5'000'000))},
      {"ill-formed UTF-8", whole(edited("First delivery.", "First \xff\xfe\xc0\xaf delivery."))},
      {"one byte a second",
       [] {
         qt::Reply reply = qt::Reply::text(200, "{\"schema\":1}");
         reply.shape = qt::Reply::Shape::Trickle;
         reply.piece_size = 1;
         reply.interval = 1s;
         return reply;
       },
       true},
      {"no answer for 120 s",
       [] {
         qt::Reply reply = qt::Reply::text(200, "{}");
         reply.delay = 120s;
         return reply;
       },
       true},
      {"sent to another host", redirect("https://elsewhere.example/v1/config/live")},
      {"sent to http", redirect("http://localhost:" + std::to_string(servers.port()) + "/v1/config/live")},
      {"500", whole("internal error")},
      {"not JSON", whole("<html><body>down for maintenance</body></html>")},
      {"null", whole("null")},
      {"another channel's", whole(edited("\"channel\":\"live\"", "\"channel\":\"beta\""))},
      {"the good one", whole(good)},
  };
}

// Thirty refreshes against hostile configuration and status answers, then a sign-in the server
// never answers: the program lives through all of it, also once the page has said nothing for
// longer than the web engine keeps a script context it is not using. QUARNELITH_PLAYER_HOSTILE_RUNS
// sets how many fresh programs go through it.
TEST(PlayerRun, AHostileHistoryOfRefreshesThenAStalledSignInLeavesTheProgramRunning) {
  const int runs = figure("QUARNELITH_PLAYER_HOSTILE_RUNS", 1);
  for (int run = 1; run <= runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Camp camp("quarnelith-player-hostile");
    auto& [home, servers, driver] = camp;
    // Shared with the server's routes, which may still answer after this round has ended.
    const auto shared = std::make_shared<const std::vector<HostileAnswer>>(hostile_answers(servers));
    const std::vector<HostileAnswer>& answers = *shared;
    // The last answer, the good configuration, is given until the refreshes begin and after them.
    const std::size_t good = answers.size() - 1;
    auto current = std::make_shared<std::atomic<std::size_t>>(good);
    servers.route("/v1/config/live",
                  [shared, current](const qt::RecordedRequest&) { return (*shared)[*current].reply(); });
    servers.route("/status/live.json", [shared, current, good](const qt::RecordedRequest&) {
      const std::size_t now = *current;
      return (*shared)[now].slow || now == good ? qt::Reply::text(404, "not found") : (*shared)[now].reply();
    });
    int refreshes = 0;
    for (int round = 0; round < 2; ++round) {
      for (std::size_t i = 0; i < answers.size(); ++i) {
        if (round > 0 && answers[i].slow) continue;
        *current = i;
        // As "Check for updates" does: a refresh, then the snapshot it left.
        const auto answer = driver.eval(
            "const q = window.__QUARNELITH__;"
            " const refreshed = await q.invoke('refresh').then(() => 'answered', (e) => e && e.code);"
            " const snapshot = await q.invoke('snapshot');"
            " return typeof snapshot.rev === 'number' ? refreshed : null;",
            90s);
        ASSERT_TRUE(answer && answer->is_string()) << answers[i].name << ": " << driver.err();
        ASSERT_TRUE(driver.running()) << answers[i].name << ": " << driver.err();
        ++refreshes;
      }
    }
    *current = good;
    std::printf("run %d: %d refreshes against hostile answers\n", run, refreshes);
    if (run == 1) screenshot("player-after-hostile-refreshes");

    servers.stall_sign_in();
    ASSERT_TRUE(submit_sign_in(driver, "secret"));
    EXPECT_NE(driver.wait_text("form [role=alert]", "reach", 40s).find("Can't reach the Quarnelith servers"),
              std::string::npos)
        << driver.err();
    ASSERT_TRUE(driver.running()) << driver.err();
    driver.key("Escape");
    close_window(driver);
  }
}

// "Check for updates" in the settings clicked again and again through the window: each click
// makes the page call refresh and then snapshot. QUARNELITH_PLAYER_CLICKS sets the number of
// clicks.
TEST(PlayerRun, CheckForUpdatesClickedAgainAndAgainLeavesTheProgramRunning) {
  const int clicks = figure("QUARNELITH_PLAYER_CLICKS", 40);
  Camp camp("quarnelith-player-clicks");
  auto& [home, servers, driver] = camp;
  ASSERT_TRUE(driver.click("button[aria-label=Settings]"));
  const std::string button = ".launcher-settings button";
  ASSERT_EQ(driver.wait_text(button, "Check for updates", 10s), "Check for updates");
  const std::size_t fetched_before = servers.config_fetches();
  for (int done = 0; done < clicks; ++done) {
    // A busy machine may hold the page back beyond one probe's patience: a second try is given.
    if (!driver.click(button) && !driver.click(button)) {
      screenshot("player-check-for-updates-not-clickable");
      FAIL() << "after " << done << " clicks the button was not there to click: " << driver.text_of("main")
             << (driver.running() ? "" : "; the program has ended") << driver.err();
    }
    if (done % 50 == 49) {
      ASSERT_TRUE(driver.running()) << "after " << done + 1 << " clicks: " << driver.err();
    }
  }
  const std::string toast = driver.wait_text(".toast", "Checked for updates.", 10s);
  screenshot("player-check-for-updates");
  EXPECT_NE(toast.find("Checked for updates."), std::string::npos)
      << toast << "; a refresh and a snapshot now: "
      << driver
             .eval(
                 "const q = window.__QUARNELITH__; const t0 = performance.now();"
                 " const late = new Promise((r) => setTimeout(() => r('no answer'), 5000));"
                 " const r = await Promise.race([q.invoke('refresh').then(() => q.invoke('snapshot')).then((s) => s.rev), late]);"
                 " return [r, performance.now() - t0];",
                 20s)
             .value_or(json("no eval"))
             .dump();
  // The clicks were the page's: their refreshes reached the server, all but the few that came
  // while the launcher's own update check held the button.
  const std::size_t wanted = static_cast<std::size_t>(clicks) * 9 / 10;
  EXPECT_TRUE(poll<bool>(30s,
                         [&]() -> std::optional<bool> {
                           return servers.config_fetches() - fetched_before >= wanted ? std::optional<bool>(true)
                                                                                      : std::nullopt;
                         }))
      << servers.config_fetches() - fetched_before << " fetches for " << clicks << " clicks";
  ASSERT_TRUE(driver.running()) << driver.err();
  close_window(driver);
}

// A channel the server does not publish, picked in the settings as a player would: the page says
// there is nothing on it, not that the servers cannot be reached, and the published channel is
// there again when the player goes back to it.
TEST(PlayerRun, AChannelTheServerDoesNotPublishHasNothingOnItAndTheServersStayReachable) {
  Camp camp("quarnelith-player-channel", "unused");
  auto& [home, servers, driver] = camp;
  // Settings, then the channel list opened with a click and the channel chosen from it with a
  // key; the list's menu may be slow to come on a busy machine, so a choice that did not take is
  // made again.
  const std::string select = "select[aria-label='Release channel']";
  const auto choose_channel = [&](const std::string& key, const std::string& channel) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!driver.click("button[aria-label=Settings]") || !driver.click(select)) continue;
      std::this_thread::sleep_for(1s);  // the list's menu on its way in
      driver.key(key);
      driver.key("Return");
      if (driver.wait_for(
              "return document.querySelector(" + json(select).dump() + ")?.value === " + json(channel).dump() + ";",
              5s)) {
        return true;
      }
      driver.key("Escape");
    }
    return false;
  };
  ASSERT_TRUE(choose_channel("Down", "beta")) << driver.text_of("body") << driver.err();
  EXPECT_NE(driver.wait_text(".toast", "Switched to Beta.", 10s).find("Switched to Beta."), std::string::npos);
  ASSERT_TRUE(driver.click(".nav-tab"));  // the camp

  EXPECT_EQ(driver.wait_text(".hand-heading", "Not on this machine. Yet.", 30s), "Not on this machine. Yet.")
      << driver.text_of("main") << driver.log() << driver.err();
  EXPECT_EQ(driver.text_of(".panel-note"), "Nothing has shipped on this channel yet. Check back soon.");
  EXPECT_EQ(driver.text_of(".play-button"), "Unavailable");
  EXPECT_EQ(driver.text_of(".version-stamp"), "BETA");
  EXPECT_EQ(driver.eval("return document.querySelector('.connection-banner') === null;"), json(true))
      << driver.text_of(".connection-banner");
  EXPECT_EQ(driver.text_of("main").find("Cannot reach the servers"), std::string::npos) << driver.text_of("main");
  std::this_thread::sleep_for(300ms);
  screenshot("player-channel-not-published");
  // What the server said is in the log.
  EXPECT_NE(driver.log().find("config refresh for beta: The beta channel does not exist. (unknown_channel)"),
            std::string::npos)
      << driver.log();

  // Back to Live: the game is offered again.
  ASSERT_TRUE(choose_channel("Up", "live")) << driver.text_of("body");
  EXPECT_NE(driver.wait_text(".toast", "Switched to Live.", 10s).find("Switched to Live."), std::string::npos);
  ASSERT_TRUE(driver.click(".nav-tab"));
  EXPECT_EQ(driver.wait_text(".play-button", "Install game", 30s), "Install game") << driver.log();
  screenshot("player-channel-back-to-live");
}

// The data root on a tmpfs of its own, detached once the program is gone.
class SmallDataRoot {
 public:
  explicit SmallDataRoot(const fs::path& root) : root_(root) {
    fs::create_directories(root_);
    failure_ = qt::mount_tmpfs(root_, 96u << 20);
  }
  ~SmallDataRoot() {
    if (failure_ == 0) ::umount2(root_.c_str(), MNT_DETACH);
  }
  SmallDataRoot(const SmallDataRoot&) = delete;
  SmallDataRoot& operator=(const SmallDataRoot&) = delete;

  int failure() const { return failure_; }
  fs::path ballast() const { return root_ / "ballast"; }

 private:
  fs::path root_;
  int failure_ = 0;
};

// A disk without room for the game: the camp says so before the install, the engine refuses it,
// and the player is offered the install again, not the resume of a download that never started;
// once room is made, that install goes through.
TEST(PlayerRun, AnInstallRefusedForSpaceIsOfferedAgainAsAnInstall) {
#ifdef QUARNELITH_PLACEHOLDER_PAGE
  GTEST_SKIP() << "this tree embeds the placeholder page (QUARNELITH_PLACEHOLDER_PAGE=ON)";
#endif
  qt::TempDir home("quarnelith-player-space");
  const SmallDataRoot small(home / "root");
  if (small.failure() != 0)
    GTEST_SKIP() << "cannot mount a tmpfs for the data root: " << std::strerror(small.failure());
  std::uint64_t install_size = 0;
  for (const auto& file : sample_game()) install_size += file.bytes.size();
  // A mebibyte short of the engine's need (the reserve and the game), whatever the program
  // writes into its data root as it starts.
  ASSERT_NO_THROW(qt::leave_free(home / "root", (64u << 20) + install_size - (1u << 20)));
  LoopbackServers servers(home / "content", "secret", home / "quit-game");
  Driver driver(home.path(), servers);
  wait_for_camp(driver);

  EXPECT_EQ(driver.wait_text(".dock-line", "Not enough space to install.", 10s), "Not enough space to install.");
  EXPECT_NE(driver.text_of(".game-panel .warning").find("Free up another"), std::string::npos)
      << driver.text_of(".game-panel");
  screenshot("player-space-short");

  ASSERT_TRUE(driver.click(".play-button"));
  EXPECT_NE(driver.wait_text(".panel-error", "Not enough disk space", 30s).find("Not enough disk space"),
            std::string::npos)
      << driver.text_of("main") << driver.log();
  EXPECT_EQ(driver.text_of(".play-button"), "Install game");
  EXPECT_FALSE(fs::exists(home / "root" / "staging" / "1.0.0_1"));
  std::this_thread::sleep_for(300ms);
  screenshot("player-space-refused");

  fs::remove(small.ballast());
  ASSERT_TRUE(driver.click(".play-button"));
  EXPECT_NE(driver.wait_text(".game-facts", "Installed version", 90s).find("Installed version"), std::string::npos)
      << driver.text_of("main") << driver.log();
  screenshot("player-space-installed");
  close_window(driver);
}

// The content file host, whose pictures the page may show, as the config's file host, with a news
// item whose picture is there by name only: the host does not exist, so the picture never loads.
constexpr const char* kFileHost = "https://files.quarnelith.example";

void with_news_whose_picture_is_lost(nlohmann::ordered_json& config) {
  config["files_base_url"] = kFileHost;
  config["news"] = nlohmann::ordered_json::array({{{"id", "spring-fair"},
                                                   {"title", "The spring fair rolls into camp"},
                                                   {"summary", "Stalls, lanterns and a scrap-metal band."},
                                                   {"body", {"The fair opens at dusk."}},
                                                   {"image", std::string(kFileHost) + "/news/0123456789abcdef.jpg"},
                                                   {"tag", "Event"},
                                                   {"featured", true},
                                                   {"published_at", "2026-11-03T12:00:00Z"}}});
}

struct ScreenPoint {
  int x = 0, y = 0;
};

// Where the window's top left corner is on the screen.
ScreenPoint window_origin(const std::string& window) {
  ScreenPoint at;
  std::istringstream lines(command_output("xdotool getwindowgeometry --shell " + window + " 2>/dev/null"));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("X=")) at.x = std::atoi(line.c_str() + 2);
    if (line.starts_with("Y=")) at.y = std::atoi(line.c_str() + 2);
  }
  return at;
}

// The share of the pixels of a stretch of the screen (in screen coordinates) that show the page's
// focus colour, #ffb347, from a screenshot of the whole screen.
double focus_colour_share(const fs::path& shot, int x, int y, int width, int height) {
  const std::string share = command_output(
      "convert '" + shot.string() + "' -crop " + std::to_string(width) + "x" + std::to_string(height) + "+" +
      std::to_string(x) + "+" + std::to_string(y) +
      " +repage -fuzz 10% -fill '#ff00ff' -opaque '#ffb347' -fill black +opaque '#ff00ff' -fill white -opaque '#ff00ff'"
      " -format '%[fx:mean]' info: 2>/dev/null");
  return std::atof(share.c_str());
}

// The program on its camp, nobody signed in, with that news item.
class CampWithALostPicture : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef QUARNELITH_PLACEHOLDER_PAGE
    GTEST_SKIP() << "this tree embeds the placeholder page (QUARNELITH_PLACEHOLDER_PAGE=ON)";
#endif
    driver_ = std::make_unique<Driver>(home_.path(), servers_, "localhost,quarnelith.example");
    wait_for_camp(*driver_);
  }

  qt::TempDir home_{"quarnelith-player-page"};
  LoopbackServers servers_{home_ / "content", "unused", home_ / "quit-game", with_news_whose_picture_is_lost};
  std::unique_ptr<Driver> driver_;
};

// What the page's look gets wrong only in the web view, seen in the real window: a news picture
// that cannot load, the keyboard focus of the active tab, and progress bars that are sent values
// faster than a busy page draws.
TEST_F(CampWithALostPicture, ThePageShowsWhatItShouldInTheRealWindow) {
  Driver& driver = *driver_;
  ASSERT_EQ(driver.eval("return window.__QUARNELITH__.contentFileOrigin;"), json(kFileHost))
      << "this test needs the program built with its default content file host";

  // The picture is tried and fails: the card keeps its words and shows no picture box.
  const auto card = driver.wait_for(
      "const card = document.querySelector('.notice-grid .news-card'); if (!card) return null;"
      " const img = card.querySelector('img'); if (img && !img.complete) return null;"
      " return { shown: !!img && img.getClientRects().length > 0, text: card.textContent };",
      30s);
  ASSERT_TRUE(card) << driver.text_of("main");
  EXPECT_EQ((*card)["shown"], false) << card->dump();
  EXPECT_NE((*card)["text"].get<std::string>().find("The spring fair rolls into camp"), std::string::npos);
  screenshot("player-news-picture-lost");

  // The active tab focused from the keyboard: its ring shows on all four sides.
  ASSERT_TRUE(driver.eval("document.querySelector('.brand').focus(); return true;"));
  command_output("xdotool windowactivate --sync " + driver.window() + " 2>/dev/null");
  const std::string on_tab = "return document.activeElement?.matches('.nav-tab.active:focus-visible') || null;";
  for (int press = 0; press < 8 && !driver.wait_for(on_tab, 300ms); ++press) driver.key("Tab");
  ASSERT_EQ(driver.wait_for(on_tab, 5s), json(true))
      << driver.eval("return document.activeElement?.outerHTML;")->dump();
  const auto tab = driver.eval(
      "const r = document.activeElement.getBoundingClientRect();"
      " return [Math.round(r.left), Math.round(r.top), Math.round(r.right), Math.round(r.bottom)];");
  ASSERT_TRUE(tab && tab->is_array()) << (tab ? tab->dump() : "");
  std::this_thread::sleep_for(300ms);
  screenshot("player-nav-tab-focus");
  const ScreenPoint origin = window_origin(driver.window());
  const int x0 = origin.x + (*tab)[0].get<int>(), y0 = origin.y + (*tab)[1].get<int>();
  const int x1 = origin.x + (*tab)[2].get<int>(), y1 = origin.y + (*tab)[3].get<int>();
  const fs::path shot = fs::path(QUARNELITH_SHOTS_DIR) / "player-nav-tab-focus.png";
  EXPECT_GT(focus_colour_share(shot, x0, y0 - 5, x1 - x0, 1), 0.9) << "top side of the ring";
  EXPECT_GT(focus_colour_share(shot, x0, y1 + 4, x1 - x0, 1), 0.9) << "bottom side of the ring";
  EXPECT_GT(focus_colour_share(shot, x0 - 5, y0, 1, y1 - y0), 0.9) << "left side of the ring";
  EXPECT_GT(focus_colour_share(shot, x1 + 4, y0, 1, y1 - y0), 0.9) << "right side of the ring";

  // Values ten a second, the page busy between them: after each, the bars show at least the one
  // before. The snapshots are the program's own with a download in them, numbered above its own.
  const auto lagging = driver.eval(
      "const base = await window.__QUARNELITH__.invoke('snapshot'); let rev = base.rev + 1000000; const late = [];"
      " for (let percent = 0; percent <= 100; percent += 5) {"
      "   const s = structuredClone(base); s.rev = ++rev;"
      "   s.task = { kind: 'install', phase: 'downloading', version: '1.0.0', cancelling: false, startedAt: Date.now(),"
      "     progress: { bytesDone: percent, bytesTotal: 100, downloadDone: percent, downloadTotal: 100, chunksDone: 0,"
      "       chunksTotal: 1, speedBps: 1000, etaSecs: 5, fraction: percent / 100 } };"
      "   window.__QUARNELITH_DISPATCH__('launcher://snapshot', JSON.stringify(s));"
      "   await new Promise((done) => setTimeout(done, 0));"
      "   for (const end = performance.now() + 90; performance.now() < end; );"
      "   await new Promise((done) => setTimeout(done, 0));"
      "   for (const bar of document.querySelectorAll('.k-bar')) {"
      "     const drawn = Math.round(100 * bar.firstElementChild.getBoundingClientRect().width / bar.clientWidth);"
      "     if (bar.getAttribute('aria-valuenow') !== String(percent) || drawn < percent - 6) late.push([percent, drawn]);"
      "   }"
      " }"
      " return late;",
      60s);
  ASSERT_TRUE(lagging) << driver.err();
  EXPECT_EQ(*lagging, json::array()) << "[number, drawn] of the bars that trailed";
  screenshot("player-progress-busy");

  // A download's values a percent apart move the bars less than a pixel a step: the web view
  // draws no stepped move for them, whose every step would be a frame of its own.
  const auto moving = driver.eval(
      "const base = await window.__QUARNELITH__.invoke('snapshot'); let rev = base.rev + 2000000; const moves = [];"
      " for (let percent = 40; percent <= 50; percent += 1) {"
      "   const s = structuredClone(base); s.rev = ++rev;"
      "   s.task = { kind: 'install', phase: 'downloading', version: '1.0.0', cancelling: false, startedAt: Date.now(),"
      "     progress: { bytesDone: percent, bytesTotal: 100, downloadDone: percent, downloadTotal: 100, chunksDone: 0,"
      "       chunksTotal: 1, speedBps: 1000, etaSecs: 5, fraction: percent / 100 } };"
      "   await Promise.all(document.getAnimations().map((move) => move.finished.catch(() => null)));"
      "   window.__QUARNELITH_DISPATCH__('launcher://snapshot', JSON.stringify(s));"
      "   await new Promise((done) => requestAnimationFrame(done));"
      "   moves.push(document.getAnimations().filter((move) => move.transitionProperty === 'width').length);"
      " }"
      " return moves;",
      60s);
  ASSERT_TRUE(moving) << driver.err();
  // The first value, 40 after 100, is a long move and steps.
  EXPECT_EQ(*moving, json({2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})) << "stepped moves of the bars after each value";
  EXPECT_TRUE(qt::ask_desktop_to_close(driver.window()));
}

// A player who opens and closes the dialogs: each press of the pointer lets the page's sound run,
// and a sound context left running keeps the web process busy for as long as the window is open.
// Afterwards no sound context of the page runs.
TEST_F(CampWithALostPicture, DialogsOpenedAndClosedLeaveNoSoundRunning) {
  Driver& driver = *driver_;
  // Every context the page makes, kept where the test can see it.
  ASSERT_EQ(driver.eval("const Made = window.AudioContext; window.__contexts = [];"
                        " window.AudioContext = class extends Made {"
                        "   constructor(...args) { super(...args); window.__contexts.push(this); } };"
                        " return true;"),
            json(true));
  const std::string open_dialog = "return document.querySelector('dialog[open]') !== null || null;";
  const std::string no_dialog = "return document.querySelector('dialog') === null || null;";
  for (int round = 1; round <= 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (const std::string opener : {".active-account", ".notification-button", ".camp-hero .text-button"}) {
      ASSERT_TRUE(driver.click(opener)) << opener;
      ASSERT_TRUE(driver.wait_for(open_dialog, 10s)) << opener;
      if (round % 2 == 1) ASSERT_TRUE(driver.click("dialog[open] button[aria-label='Close dialog']"));
      else driver.key("Escape");
      ASSERT_TRUE(driver.wait_for(no_dialog, 10s)) << opener;
    }
  }
  screenshot("player-dialogs-closed");
  const auto states = driver.wait_for(
      "await new Promise((done) => setTimeout(done, 1000)); return window.__contexts.map((c) => c.state);", 20s);
  ASSERT_TRUE(states) << "the presses made no sound context";
  EXPECT_EQ(std::count(states->begin(), states->end(), json("running")), 0) << states->dump();
  EXPECT_TRUE(qt::ask_desktop_to_close(driver.window()));
}

// The page is one local document: moving between its views and dialogs is no navigation, so
// WebKit, set up for such a page, keeps no browser's caches and nothing to go back to, yet a view
// shown again has its pictures in the first frame it draws. Each view is saved as a screenshot.
TEST_F(CampWithALostPicture, EveryViewAndDialogLeavesNothingToGoBackToInAWebViewSetForOnePage) {
  Driver& driver = *driver_;
  const auto tabs = driver.eval("return document.querySelectorAll('.nav-tab').length;");
  ASSERT_TRUE(tabs && tabs->is_number() && *tabs > 1) << (tabs ? tabs->dump() : driver.err());
  for (int round = 0; round < 2; ++round) {
    for (int tab = 0; tab < tabs->get<int>(); ++tab) {
      SCOPED_TRACE("tab " + std::to_string(tab));
      // The page's own pictures that the view shows and are still loading when it first draws (the
      // fixture's news picture never loads, and is tried again each time).
      const auto late =
          driver.eval("document.querySelectorAll('.nav-tab')[" + std::to_string(tab) +
                      "].click();"
                      " await new Promise((drawn) => requestAnimationFrame(() => drawn()));"
                      " return [...document.images].filter((i) => i.getClientRects().length > 0 && !i.complete"
                      "   && new URL(i.src).protocol === location.protocol)"
                      "   .map((i) => i.getAttribute('src'));");
      ASSERT_TRUE(late && late->is_array()) << (late ? late->dump() : driver.err());
      if (round == 1) {
        EXPECT_EQ(*late, json::array()) << "pictures drawn late when the view was shown again";
      }
      ASSERT_TRUE(driver.wait_for("return document.querySelectorAll('.nav-tab')[" + std::to_string(tab) +
                                      "].classList.contains('active') || null;",
                                  10s));
      std::this_thread::sleep_for(300ms);
      if (round == 0) screenshot("player-view-" + std::to_string(tab + 1));
    }
  }
  ASSERT_TRUE(driver.click(".nav-tab:nth-child(1)"));
  ASSERT_TRUE(driver.click(".notification-button"));
  ASSERT_TRUE(driver.wait_for("return document.querySelector('dialog[open]') !== null || null;", 10s));
  driver.key("Escape");
  ASSERT_TRUE(driver.wait_for("return document.querySelector('dialog') === null || null;", 10s));

  const auto setup = driver.web_view_setup();
  ASSERT_TRUE(setup && setup->is_object()) << (setup ? setup->dump() : driver.err());
  EXPECT_EQ((*setup)["cacheModel"], "document-browser");
  EXPECT_EQ((*setup)["pageCache"], false);
  EXPECT_EQ((*setup)["backItems"], 0);
  EXPECT_EQ((*setup)["backForwardLength"], 1);
  EXPECT_EQ(driver.eval("return history.length;"), json(1));
  EXPECT_TRUE(qt::ask_desktop_to_close(driver.window()));
}

}  // namespace
