// The real program on a private display with a window manager (run through scripts/with-display):
// when the window shows, the hand-over of a second start, closing, the minimum size, and the
// page's policy and bridge as the page itself sees them. Screenshots go to QUARNELITH_SHOTS_DIR.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "quarnelith/context/context.hpp"
#include "quarnelith/testing/process.hpp"
#include "quarnelith/testing/temp_dir.hpp"
#include "desktop_close.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using quarnelith::testing::command_output;

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void screenshot(const std::string& name) {
  const fs::path dir = QUARNELITH_SHOTS_DIR;
  fs::create_directories(dir);
  command_output("import -window root '" + (dir / (name + ".png")).string() + "' 2>/dev/null");
}

// One run of the probe program with its own data root, home and configuration folder.
class Probe {
 public:
  // `wrapper` is a command line that runs the program, which it ends with (setpriv, a bus of its own).
  Probe(const fs::path& home, const std::string& page, std::map<std::string, std::string> extra = {},
        const char* program = QUARNELITH_PROBE_PATH, std::vector<std::string> wrapper = {})
      : out_(home / ("out-" + std::to_string(++count_))), err_(home / ("err-" + std::to_string(count_))) {
    std::map<std::string, std::string> env = {{"HOME", home.string()},
                                              {"XDG_CONFIG_HOME", (home / "config").string()},
                                              {"XDG_DATA_HOME", (home / "data").string()},
                                              {"XDG_CACHE_HOME", (home / "cache").string()},
                                              {"QUARNELITH_LAUNCHER_ROOT", (home / "root").string()},
                                              {"QUARNELITH_PROBE_PAGE", page}};
    for (auto& [k, v] : extra) env[k] = v;
    wrapper.emplace_back(program);
    pid_ = quarnelith::testing::start_process(wrapper, env, out_, err_);
    started_ = Clock::now();
  }
  ~Probe() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }
  double seconds() const { return std::chrono::duration<double>(Clock::now() - started_).count(); }

  // The exit status once it has ended within the time (looked at once at least); none otherwise.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else if (Clock::now() >= end) {
        break;
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    return status_;
  }
  bool running() { return !wait_exit(0ms).has_value(); }

  // The viewable main window of this process, if there is one.
  std::string visible_window() const {
    return command_output("xdotool search --all --onlyvisible --pid " + std::to_string(pid_) +
                          " --name '^Quarnelith$' 2>/dev/null | head -1");
  }
  // Seconds since start until the window was visible; none when it did not show in time.
  std::optional<double> wait_visible(std::chrono::milliseconds limit) const {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (!visible_window().empty()) return seconds();
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
  bool wait_hidden(std::chrono::milliseconds limit) const {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (visible_window().empty()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::optional<nlohmann::json> wait_report(std::chrono::milliseconds limit) const {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      std::istringstream lines(out());
      for (std::string line; std::getline(lines, line);)
        if (line.starts_with("PROBE ")) return nlohmann::json::parse(line.substr(6), nullptr, false);
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

 private:
  static inline int count_ = 0;
  fs::path out_, err_;
  pid_t pid_ = -1;
  Clock::time_point started_;
  std::optional<int> status_;
};

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

Geometry geometry(const std::string& window) {
  Geometry g;
  const std::string text = command_output("xdotool getwindowgeometry --shell " + window);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const int value = std::atoi(line.c_str() + eq + 1);
    if (key == "X") g.x = value;
    if (key == "Y") g.y = value;
    if (key == "WIDTH") g.width = value;
    if (key == "HEIGHT") g.height = value;
  }
  return g;
}

void desktop_close(const std::string& window) { EXPECT_TRUE(quarnelith::testing::ask_desktop_to_close(window)); }

class Window : public ::testing::Test {
 protected:
  quarnelith::testing::TempDir home{"quarnelith-window"};
};

// When the set-up's log line, the page's "about to ask" report and the visible window were first
// seen, polled together; the window is looked at before the output on every round, so a window
// shown by the page is never seen before the page's report.
struct ShowTimes {
  std::optional<double> setup, asked, shown;
};

ShowTimes watch_showing(Probe& probe, std::chrono::seconds limit) {
  ShowTimes t;
  while (probe.seconds() < static_cast<double>(limit.count()) && !t.shown) {
    const bool visible = !probe.visible_window().empty();
    const double now = probe.seconds();
    const std::string out = probe.out();
    if (!t.setup && out.find("[INFO][quarnelith_launcher] Quarnelith launcher") != std::string::npos) t.setup = now;
    if (!t.asked && out.find("PROBE ") != std::string::npos) t.asked = now;
    if (visible) t.shown = now;
    std::this_thread::sleep_for(20ms);
  }
  return t;
}

TEST_F(Window, HiddenUntilThePageAsksThenCentredWithItsMinimumAndClosedByTheDesktop) {
  Probe probe(home.path(), "late");  // the page asks a second after it runs
  const ShowTimes t = watch_showing(probe, 30s);
  ASSERT_TRUE(t.shown && t.setup) << probe.err();
  EXPECT_GE(*t.shown, std::min(t.asked.value_or(1e9), *t.setup + 2.95)) << "visible before ui_ready or the fallback";
  const std::string window = probe.visible_window();
  std::this_thread::sleep_for(300ms);
  screenshot("shown-by-ui-ready");
  const Geometry g = geometry(window);
  EXPECT_EQ(g.width, 1200);
  EXPECT_EQ(g.height, 800);
  EXPECT_EQ(g.x, (1600 - 1200) / 2);
  EXPECT_EQ(g.y, (1000 - 800) / 2);

  command_output("xdotool windowsize --sync " + window + " 500 400 2>/dev/null");
  std::this_thread::sleep_for(500ms);
  const Geometry small = geometry(window);
  EXPECT_GE(small.width, 960);
  EXPECT_GE(small.height, 720);
  screenshot("minimum-size");

  desktop_close(window);
  EXPECT_EQ(probe.wait_exit(10s), std::optional<int>(0)) << probe.err();
  EXPECT_TRUE(fs::exists(home / "config/dev.veskora.quarnelith.launcher/.window-state.json"));
  EXPECT_THAT(slurp(home / "root/logs/launcher.log"),
              ::testing::HasSubstr("[INFO][quarnelith_launcher] Quarnelith launcher"));
}

TEST_F(Window, TheFallbackShowsAPageThatNeverAsksThreeSecondsAfterSetUp) {
  Probe probe(home.path(), "never");
  const ShowTimes t = watch_showing(probe, 30s);
  ASSERT_TRUE(t.shown && t.setup) << probe.err();
  EXPECT_GE(*t.shown - *t.setup, 2.95);
  EXPECT_LT(*t.shown - *t.setup, 8.0);
  std::this_thread::sleep_for(300ms);
  screenshot("shown-by-fallback");
}

TEST_F(Window, ASecondStartHandsOverExitsZeroAndRaisesTheFirst) {
  Probe first(home.path(), "index");
  ASSERT_TRUE(first.wait_visible(15s)) << first.err();
  const std::string window = first.visible_window();
  command_output("xdotool windowminimize --sync " + window + " 2>/dev/null");
  ASSERT_TRUE(first.wait_hidden(5s));
  screenshot("minimised-before-second-start");

  Probe second(home.path(), "index");
  EXPECT_EQ(second.wait_exit(20s), std::optional<int>(0)) << second.err();
  EXPECT_TRUE(first.wait_visible(5s)) << "the first instance did not come back";
  EXPECT_TRUE(second.visible_window().empty());
  std::this_thread::sleep_for(300ms);
  screenshot("raised-by-second-start");
  EXPECT_TRUE(first.running());
}

TEST_F(Window, ClosingWhileAGameIsRecordedMinimisesInstead) {
  // A live process recorded as a game started by an earlier run.
  pid_t game = ::fork();
  if (game == 0) {
    ::execlp("sleep", "sleep", "60", nullptr);
    ::_exit(127);
  }
  fs::create_directories(home / "root");
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::ofstream(home / "root/instances.json") << nlohmann::json::array({{{"id", "6f1c2f70-8d59-4a3e-9a53-1c1b2a9e0c11"},
                                                                         {"pid", game},
                                                                         {"channel", "live"},
                                                                         {"version", "1.0.0"},
                                                                         {"build_dir", "1.0.0-1"},
                                                                         {"account_id", nullptr},
                                                                         {"account_name", nullptr},
                                                                         {"started_at", now_ms}}})
                                                     .dump();
  Probe probe(home.path(), "index");
  ASSERT_TRUE(probe.wait_visible(15s)) << probe.err();
  desktop_close(probe.visible_window());
  EXPECT_TRUE(probe.wait_hidden(5s));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(probe.running()) << "closing ended the program while a game was recorded";
  screenshot("close-with-game-minimised");
  ::kill(game, SIGKILL);
  ::waitpid(game, nullptr, 0);
}

TEST_F(Window, ThePageSeesThePolicyTheBridgeAndTheWindowRules) {
  const fs::path monitor_log = home / "dbus-monitor.log";
  const pid_t monitor = ::fork();
  if (monitor == 0) {
    const int fd = ::open(monitor_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::execlp("dbus-monitor", "dbus-monitor", "interface='com.canonical.Unity.LauncherEntry'", nullptr);
    ::_exit(127);
  }
  std::this_thread::sleep_for(300ms);
  Probe probe(home.path(), "policy");
  const auto report = probe.wait_report(30s);
  ASSERT_TRUE(report && report->is_object()) << probe.out() << probe.err();
  ASSERT_TRUE(probe.wait_visible(5s));
  std::this_thread::sleep_for(300ms);
  screenshot("policy-page");
  const nlohmann::json& r = *report;
  SCOPED_TRACE(r.dump(1));

  EXPECT_EQ(r["inProgram"], true);
  EXPECT_EQ(r["ownImage"], true);
  EXPECT_EQ(r["dataImage"], true);
  EXPECT_EQ(r["ownScript"], true);
  EXPECT_EQ(r["foreignImage"], false);
  EXPECT_EQ(r["foreignScript"], false);
  std::vector<std::string> blocked;
  for (const auto& v : r["violations"])
    blocked.push_back(v["blocked"].get<std::string>() + " " + v["directive"].get<std::string>());
  EXPECT_THAT(blocked,
              ::testing::Contains(::testing::StartsWith("https://scripts.elsewhere.example/evil.js script-src")));
  EXPECT_THAT(blocked, ::testing::Contains("https://pictures.elsewhere.example/cat.png img-src"));
  const auto context = quarnelith::context::make_application_context();
  EXPECT_EQ(r["policy"], quarnelith::context::complete_policy(context, "/policy.html"));
  // The page learns the news pictures' host from the bridge, and it is the policy's own.
  const auto img =
      std::ranges::find(context.csp, std::string("img-src"), &quarnelith::context::CspDirectives::value_type::first);
  ASSERT_NE(img, context.csp.end());
  const std::vector<std::string>& img_src = img->second;
  ASSERT_EQ(img_src.size(), 3u);
  EXPECT_EQ(r.value("contentFileOrigin", std::string()), img_src[2]);
  EXPECT_THAT(blocked, ::testing::Not(::testing::Contains(::testing::StartsWith(img_src[2] + "/news/probe.jpg"))));

  // The shell's own refusals arrive as texts, answers as JSON values.
  EXPECT_EQ(r["unknownCommand"], (nlohmann::json{{"ok", false}, {"error", "Command no_such_command not found"}}));
  EXPECT_EQ(r["bytesCommand"], (nlohmann::json{{"ok", false}, {"error", "Command no_such_command not found"}}));
  EXPECT_EQ(r["uiReady"], (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(r["outsideOperation"],
            (nlohmann::json{{"ok", false}, {"error", "window operation create_window is not permitted"}}));
  EXPECT_EQ(r["isMaximized"], (nlohmann::json{{"ok", true}, {"value", false}}));
  EXPECT_EQ(r["windowOpen"], true);
  EXPECT_EQ(r["stayed"], true);
  EXPECT_EQ(r["event"], (nlohmann::json{{"rev", 7}, {"text", "quote ' and \" and </script>"}}));
  EXPECT_EQ(r["localStorage"], "kept");
  EXPECT_EQ(r["linkOpen"]["ok"], false);
  // The interceptor's links go by the rule of open_external and are refused with its errors.
  const std::string not_https = "Only https links can be opened.";
  const std::string invalid = "That link is not valid.";
  for (const auto& [link, message] :
       std::vector<std::pair<std::string, std::string>>{{"http://elsewhere.example/", not_https},
                                                        {"mailto:a@elsewhere.example", not_https},
                                                        {"tel:+15550100", not_https},
                                                        {"HTTP:/x", not_https},
                                                        {"https:///nohost", not_https},
                                                        {"https://user:pw@localhost/x", invalid},
                                                        {"not a link", invalid}}) {
    const nlohmann::json& answer = r["linkRefusals"][link];
    EXPECT_EQ(answer["ok"], false) << link;
    EXPECT_EQ(answer["error"]["code"], "invalid_url") << link;
    EXPECT_EQ(answer["error"]["message"], message) << link;
  }

  // The fake install's taskbar requests, as the desktop's launcher entry receives them.
  std::this_thread::sleep_for(300ms);
  ::kill(monitor, SIGTERM);
  ::waitpid(monitor, nullptr, 0);
  const std::string signals = slurp(monitor_log);
  std::size_t updates = 0;
  for (std::size_t at = signals.find("member=Update"); at != std::string::npos;
       at = signals.find("member=Update", at + 1))
    ++updates;
  // The fake install's four, and maybe the launcher's own first one (the emitter clears the entry
  // at start), depending on whether the monitor was listening yet.
  EXPECT_GE(updates, 4u) << signals;
  EXPECT_LE(updates, 5u) << signals;
  EXPECT_THAT(signals, ::testing::HasSubstr("string \"application://dev.veskora.quarnelith.launcher.desktop\""));
  EXPECT_THAT(signals, ::testing::HasSubstr("double 0.42"));
  EXPECT_THAT(signals, ::testing::ContainsRegex("\"urgent\"[[:space:]]+variant[[:space:]]+boolean true"));
}

// Command bodies answer from their own threads, late, twice or not at all, and let go of the
// answer's callback there, after the answer was delivered: the program stays up, each call gets
// one answer, and a snapshot the page cannot take in is reported as not sent.
TEST_F(Window, LateRepeatedAndForgottenAnswersFromOtherThreadsAreSafe) {
  Probe probe(home.path(), "answers");
  const auto report = probe.wait_report(90s);
  ASSERT_TRUE(report && report->is_object())
      << "no report; the program " << (probe.running() ? "still runs" : "has ended") << "\n"
      << probe.err();
  const nlohmann::json once = {{"ok", true}, {"value", 1}};
  const nlohmann::json never = {{"ok", false}, {"error", "the call ended without an answer"}};
  ASSERT_EQ((*report)["rounds"].size(), 6u);
  for (const auto& round : (*report)["rounds"]) EXPECT_EQ(round, (nlohmann::json{once, once, never}));
  EXPECT_TRUE(probe.running()) << probe.err();
  EXPECT_THAT(probe.out(), ::testing::HasSubstr("[WARN][quarnelith_launcher::launcher] cannot emit snapshot: "));
  const std::string window = probe.visible_window();
  ASSERT_FALSE(window.empty());
  desktop_close(window);
  EXPECT_EQ(probe.wait_exit(20s), std::optional<int>(0)) << probe.err();
}

// Each call of the page settles with the answer meant for it: not one under another page's
// token, not one owed to the page's earlier load (whose calls had the same ids), not one for an
// id that waits for nothing. Names and calls too long are refused without being repeated whole,
// texts that are no call are dropped, and an event sent before an answer reaches the page first.
TEST_F(Window, EachCallSettlesWithItsOwnAnswerOnly) {
  Probe probe(home.path(), "calls");
  const auto report = probe.wait_report(60s);
  ASSERT_TRUE(report && report->is_object())
      << "no report; the program " << (probe.running() ? "still runs" : "has ended") << "\n"
      << probe.err();
  const nlohmann::json& r = *report;
  SCOPED_TRACE(r.dump(1));
  const auto refused = [](const std::string& text) { return nlohmann::json{{"ok", false}, {"error", text}}; };
  EXPECT_EQ(r["reloadedId"], 1);
  EXPECT_EQ(r["afterReload"], (nlohmann::json{{"ok", true}, {"value", "for the second page"}}));
  EXPECT_EQ(r["forged"], (nlohmann::json{{"ok", true}, {"value", "from the program"}}));
  EXPECT_EQ(r["longCommand"], refused("Command " + std::string(64, 'x') + "\u2026 (65536 bytes) not found"));
  EXPECT_EQ(r["hugeCall"]["ok"], false);
  EXPECT_THAT(r["hugeCall"]["error"].get<std::string>(),
              ::testing::MatchesRegex("a call of 2097[0-9]{3} bytes is longer than the 1048576 bytes a call may have"));
  EXPECT_EQ(r["hugeCallPosted"], false);
  EXPECT_EQ(r["wideCallPosted"], false);
  ASSERT_TRUE(r["wideCallBytes"].is_number());
  EXPECT_EQ(r["wideCall"], refused("a call of " + std::to_string(r["wideCallBytes"].get<long>()) +
                                   " bytes is longer than the 1048576 bytes a call may have"));
  EXPECT_THAT(r["hugeRaw"]["error"].get<std::string>(),
              ::testing::MatchesRegex("a call of 2097[0-9]{3} bytes is longer than the 1048576 bytes a call may have"));
  EXPECT_EQ(r["longKind"], refused("unknown call kind " + std::string(64, 'k') + "\u2026 (1000 bytes)"));
  EXPECT_EQ(r["longOperation"],
            refused("window operation " + std::string(64, 'w') + "\u2026 (1000 bytes) is not permitted"));
  EXPECT_EQ(r["noName"], refused("a call needs a kind and a name"));
  EXPECT_EQ(r["eventBeforeAnswer"], (nlohmann::json{{"rev", 9}}));
  EXPECT_EQ(r["stillAnswering"], refused("Command no_such_command not found"));
  EXPECT_TRUE(probe.running()) << probe.err();
  screenshot("calls-page");
}

TEST_F(Window, EndingDoesNotWaitForBackgroundWorkMidRequest) {
  Probe probe(home.path(), "index", {{"QUARNELITH_PROBE_BUSY", "1"}});
  ASSERT_TRUE(probe.wait_visible(30s)) << probe.err();
  desktop_close(probe.visible_window());
  ASSERT_TRUE(probe.wait_hidden(10s));
  const double closed = probe.seconds();
  EXPECT_EQ(probe.wait_exit(20s), std::optional<int>(0)) << probe.err();
  // The job still had most of its minute to go; a few seconds allow for a loaded machine.
  EXPECT_LT(probe.seconds() - closed, 5.0);
}

TEST_F(Window, TheLauncherItselfShowsItsEmbeddedPageAndEndsWhenClosed) {
  Probe launcher(home.path(), "", {}, QUARNELITH_LAUNCHER_PATH);
  ASSERT_TRUE(launcher.wait_visible(30s)) << launcher.err();
  std::this_thread::sleep_for(1s);
  screenshot("launcher");
  const std::string window = launcher.visible_window();
  // The desktop file's StartupWMClass: both parts of the class are the identifier.
  EXPECT_THAT(command_output("xprop -id " + window + " WM_CLASS"),
              ::testing::HasSubstr("= \"dev.veskora.quarnelith.launcher\", \"dev.veskora.quarnelith.launcher\""));
  // No context menu: a right click opens no second window of the process.
  command_output("xdotool mousemove --window " + window + " 600 400 click 3 2>/dev/null");
  std::this_thread::sleep_for(700ms);
  const std::string windows = command_output("xdotool search --all --onlyvisible --pid " +
                                             std::to_string(launcher.pid()) + " . 2>/dev/null | wc -l");
  EXPECT_EQ(std::atoi(windows.c_str()), 1) << "a menu or another window opened";
  screenshot("launcher-after-right-click");
  desktop_close(launcher.visible_window());
  EXPECT_EQ(launcher.wait_exit(10s), std::optional<int>(0)) << launcher.err();
}

// The window's _NET_WM_ICON as the X server holds it: each icon is its width, its height and
// that many ARGB pixels, read back here as RGBA rows.
struct ServerIcon {
  int size = 0;
  std::string rgba;
};

std::vector<ServerIcon> window_icons(const std::string& window) {
  std::istringstream text(command_output("xprop -len 16777216 -id " + window + " -notype 32c _NET_WM_ICON"));
  std::vector<unsigned long> values;
  text.ignore(std::numeric_limits<std::streamsize>::max(), '=');
  for (std::string item; std::getline(text, item, ',');) values.push_back(std::stoul(item));
  std::vector<ServerIcon> icons;
  for (std::size_t at = 0; at + 2 <= values.size();) {
    const auto width = values[at], height = values[at + 1];
    at += 2;
    if (width != height || at + width * height > values.size()) break;
    ServerIcon icon{.size = static_cast<int>(width)};
    for (std::size_t i = 0; i < width * height; ++i, ++at) {
      const auto argb = values[at];
      for (int shift : {16, 8, 0, 24}) icon.rgba.push_back(static_cast<char>((argb >> shift) & 0xff));
    }
    icons.push_back(std::move(icon));
  }
  return icons;
}

// A picture of what the desktop gets, for a person to look at beside the screenshots.
void save_icon(const ServerIcon& icon, const std::string& name) {
  const fs::path dir = QUARNELITH_SHOTS_DIR;
  fs::create_directories(dir);
  const fs::path pam = dir / (name + ".pam");
  std::ofstream(pam, std::ios::binary) << "P7\nWIDTH " << icon.size << "\nHEIGHT " << icon.size
                                       << "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n"
                                       << icon.rgba;
  command_output("convert '" + pam.string() + "' '" + (dir / (name + ".png")).string() + "' 2>/dev/null");
  fs::remove(pam);
}

TEST_F(Window, TheLauncherGivesTheDesktopItsIconAtEverySizeXTakes) {
  Probe launcher(home.path(), "", {}, QUARNELITH_LAUNCHER_PATH);
  ASSERT_TRUE(launcher.wait_visible(30s)) << launcher.err();
  const auto icons = window_icons(launcher.visible_window());
  std::vector<int> sizes;
  for (const auto& icon : icons) {
    sizes.push_back(icon.size);
    // The kit's own rows, so the art and not a stand-in of it.
    EXPECT_EQ(icon.rgba, slurp(fs::path(QUARNELITH_SOURCE_DIR) / "ui/kit/out" /
                               ("window-icon-" + std::to_string(icon.size) + ".rgba")))
        << icon.size;
  }
  // Up to 256 pixels: the 512 pixel one is for the icon theme only, since GTK hands X at most
  // 1 MiB of window icon.
  EXPECT_THAT(sizes, ::testing::UnorderedElementsAre(16, 24, 32, 48, 64, 128, 256));
  if (!icons.empty()) save_icon(*std::ranges::max_element(icons, {}, &ServerIcon::size), "launcher-icon-largest");
  desktop_close(launcher.visible_window());
  EXPECT_EQ(launcher.wait_exit(10s), std::optional<int>(0)) << launcher.err();
}

// The viewable windows called like the program, of any process: a program run through a wrapper
// does not have the wrapper's pid.
std::vector<std::string> visible_program_windows() {
  std::istringstream lines(command_output("xdotool search --all --onlyvisible --name '^Quarnelith$' 2>/dev/null"));
  std::vector<std::string> windows;
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) windows.push_back(line);
  return windows;
}

bool is_dialog(const std::string& window) {
  return command_output("xprop -id " + window + " _NET_WM_WINDOW_TYPE 2>/dev/null")
             .find("_NET_WM_WINDOW_TYPE_DIALOG") != std::string::npos;
}

// A set-up that fails, started from the desktop, says why in a dialog as well as on standard
// error, and ends with set-up's status once the dialog is closed; the main window never shows.
// Without a display there is no dialog to wait for: the program ends at once, as before.
TEST_F(Window, ASetUpFailureIsShownInADialogAndEndsTheProgramWhenItIsClosed) {
  std::ofstream(home / "a-file") << "x";
  // A folder of another user that the launcher may only read: root's, for a launcher run as nobody
  // on a session bus of its own (or this user's, made read-only, when the tests do not run as root).
  const bool as_root = ::geteuid() == 0;
  fs::create_directories(home / "locked");
  fs::create_directories(home / "nobody");
  fs::permissions(home.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(home / "locked", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  if (as_root) {
    ASSERT_EQ(::chown((home / "nobody").c_str(), 65534, 65534), 0);
  }
  const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=65534",    "--regid=65534",
                                              "--clear-groups",   "dbus-run-session", "--"};
  struct Row {
    const char* name;
    fs::path root;
    std::string detail;
    bool unprivileged;
  };
  const Row rows[] = {
      {"file-in-the-way", home / "a-file/root",
       "A file operation failed. (io): " + (home / "a-file/root").string() + ": Not a directory (os error 20)", false},
      {"folder-not-writable", home / "locked/root",
       "The launcher is not allowed to write to its folder. (permission_denied): " + (home / "locked/root").string() +
           ": Permission denied (os error 13)",
       as_root},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::map<std::string, std::string> env = {{"QUARNELITH_LAUNCHER_ROOT", row.root.string()}};
    if (row.unprivileged) {
      const fs::path own = home / "nobody";
      env.insert({{"HOME", own.string()},
                  {"XDG_CONFIG_HOME", (own / "config").string()},
                  {"XDG_DATA_HOME", (own / "data").string()},
                  {"XDG_CACHE_HOME", (own / "cache").string()}});
    }
    Probe probe(home.path(), "index", env, QUARNELITH_PROBE_PATH,
                row.unprivileged ? as_nobody : std::vector<std::string>{});
    std::vector<std::string> windows;
    const auto end = Clock::now() + 60s;
    while (windows.empty() && !probe.wait_exit(100ms) && Clock::now() < end) windows = visible_program_windows();
    ASSERT_EQ(windows.size(), 1u) << "no dialog, or the main window shows too; " << probe.err();
    EXPECT_TRUE(is_dialog(windows[0]));
    std::this_thread::sleep_for(500ms);
    screenshot(std::string("setup-failure-") + row.name);
    EXPECT_THAT(probe.err(), ::testing::HasSubstr("error while setting up the launcher: " + row.detail + "\n"));
    EXPECT_TRUE(probe.running()) << "the program did not wait for the dialog";
    desktop_close(windows[0]);
    EXPECT_EQ(probe.wait_exit(20s), std::optional<int>(101)) << probe.err();
    EXPECT_TRUE(visible_program_windows().empty());
  }

  const quarnelith::testing::TempDir run_home{"quarnelith-no-display"};
  Probe headless(
      run_home.path(), "index",
      {{"DISPLAY", ""}, {"GDK_BACKEND", "x11"}, {"QUARNELITH_LAUNCHER_ROOT", (home / "a-file/root").string()}});
  EXPECT_EQ(headless.wait_exit(20s), std::optional<int>(1));
  EXPECT_THAT(headless.err(), ::testing::HasSubstr("Quarnelith failed to start: no display is set\n"));
}

TEST_F(Window, WithoutADisplayTheProgramSaysWhyInItsLogAndOnStandardError) {
  struct Row {
    const char* display;
    const char* reason;
  };
  const Row rows[] = {{":4242", "cannot open display :4242"}, {"", "no display is set"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.display);
    const quarnelith::testing::TempDir run_home{"quarnelith-no-display"};
    Probe probe(run_home.path(), "index", {{"DISPLAY", row.display}, {"GDK_BACKEND", "x11"}});
    EXPECT_EQ(probe.wait_exit(20s), std::optional<int>(1));
    const std::string line = std::string("Quarnelith failed to start: ") + row.reason;
    EXPECT_THAT(probe.err(), ::testing::HasSubstr(line + "\n"));
    EXPECT_THAT(probe.err(), ::testing::Not(::testing::HasSubstr("Gtk-WARNING")));
    EXPECT_THAT(slurp(run_home / "root/logs/launcher.log"),
                ::testing::HasSubstr("[ERROR][quarnelith_launcher] " + line + "\n"));
  }
}

}  // namespace
