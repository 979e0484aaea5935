// `qcore shell` as a script drives it: the same flows as the in-process tests, through standard
// input and output, so the harness cannot drift from the router it wraps.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "commands_fixture.hpp"

extern char** environ;

namespace quarnelith::commands_testing {
namespace {

// qcore shell with pipes on its standard input and output.
class ShellProcess {
 public:
  explicit ShellProcess(const std::vector<std::string>& args, const fs::path& err) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // No secret store to reach: sessions go to private files at once.
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("DBUS_SESSION_BUS_ADDRESS=")) env_text.emplace_back(*e);
    }
    env_text.emplace_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus");
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~ShellProcess() {
    close_input();
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ShellProcess(const ShellProcess&) = delete;
  ShellProcess& operator=(const ShellProcess&) = delete;

  bool started() const { return pid_ > 0; }

  // Sends one command line; returns its number.
  std::uint64_t send(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    return ++sent_;
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The first line printed so far or within `limit` that satisfies `wanted`.
  std::optional<json> next(const std::function<bool(const json&)>& wanted, std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t looked = 0;
    while (true) {
      for (; looked < lines_.size(); ++looked) {
        if (wanted(lines_[looked])) return lines_[looked];
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return std::nullopt;
    }
  }
  // The answer to command `number`.
  json answer(std::uint64_t number) {
    auto line = next([&](const json& l) { return l.contains("answer") && l.at("answer") == number; });
    EXPECT_TRUE(line) << "no answer to command " << number;
    return line.value_or(json::object());
  }
  // The exit status, waiting for it at most 90 s.
  int wait_exit() {
    while (read_some(90'000)) {
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::vector<json>& lines() const { return lines_; }

 private:
  // Reads what is there (waiting at most `timeout_ms`); false at the end of the output.
  bool read_some(int timeout_ms) {
    pollfd fd{out_, POLLIN, 0};
    if (::poll(&fd, 1, timeout_ms) <= 0) return true;
    char buffer[65536];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
      const std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      auto parsed = json::parse(line, nullptr, false);
      EXPECT_FALSE(parsed.is_discarded()) << "not a JSON line: " << line;
      if (!parsed.is_discarded()) lines_.push_back(std::move(parsed));
    }
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::uint64_t sent_ = 0;
  std::string pending_;
  std::vector<json> lines_;
};

bool is_snapshot(const json& line) { return line.contains("event") && line.at("event") == "launcher://snapshot"; }

// The fixture's own launcher stays idle over its root; the harness gets a root of its own.
class ShellHarness : public CommandsTest {
 protected:
  testing::TempDir shell_root_{"quarnelith-shell"};
  fs::path build_dir(std::string_view dir) const { return shell_root_ / "builds" / dir; }

  std::vector<std::string> args() const {
    return {QUARNELITH_QCORE_PATH,
            "shell",
            "--root",
            shell_root_.path().string(),
            "--base-url",
            server_.base_url(),
            "--key",
            key_.entry().key_id + ":" + key_.entry().public_key,
            "--allowed",
            "127.0.0.1",
            "--permissive",
            "--ca",
            server_.ca_file().string()};
  }
};

TEST_F(ShellHarness, DrivesTheLauncherThroughJsonLines) {
  const auto published = publish("1.0.0", 1);
  ShellProcess shell(args(), content_.path() / "shell.err");
  ASSERT_TRUE(shell.started());

  // The window shows once the page is ready, and every window call is printed.
  EXPECT_EQ(shell.answer(shell.send(R"({"cmd":"ui_ready"})")), (json{{"answer", 1}, {"ok", nullptr}}));
  EXPECT_TRUE(
      shell.next([](const json& l) { return l.contains("shell") && l.at("shell").at("call") == "focus_main_window"; }));
  EXPECT_EQ(shell.answer(shell.send(R"({"cmd":"refresh"})")).at("ok"), nullptr);

  // The shell's own rejections are plain texts; decoding errors name no value.
  EXPECT_EQ(shell.answer(shell.send(R"({"cmd":"Install"})")).at("error"), "Command Install not found");
  EXPECT_EQ(shell.answer(shell.send(R"({"cmd":"dismiss_error","args":{"id":1e0}})")).at("error"),
            "invalid args `id` for command `dismiss_error`: invalid type: floating point, expected u64");
  EXPECT_EQ(shell.answer(shell.send(R"({"cmd":"dismiss_error","bytes":true})")).at("error"),
            "invalid args `id` for command `dismiss_error`: command dismiss_error expected a value for key id but the "
            "IPC call used a bytes payload");
  EXPECT_TRUE(shell.answer(shell.send("not json")).at("error").get<std::string>().starts_with("qcore shell: "));

  // An install, answered at once, then followed through the pushed snapshots to its end.
  EXPECT_EQ(shell.answer(shell.send(R"({"cmd":"install"})")).at("ok"), nullptr);
  EXPECT_TRUE(shell.next([](const json& l) { return is_snapshot(l) && !l.at("payload").at("task").is_null(); }));
  const auto installed = shell.next([](const json& l) {
    return is_snapshot(l) && l.at("payload").at("task").is_null() && !l.at("payload").at("lastInstall").is_null();
  });
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->at("payload").at("game").at("status"), "ready");

  // A repair of a damaged file.
  const fs::path readme = build_dir("1.0.0_1") / "readme.txt";
  testing::write_file(readme, "damaged");
  EXPECT_EQ(shell.answer(shell.send(R"({"cmd":"repair"})")).at("ok"), nullptr);
  EXPECT_TRUE(shell.next([](const json& l) {
    return is_snapshot(l) && l.at("payload").at("task").is_null() && !l.at("payload").at("lastInstall").is_null() &&
           l.at("payload").at("lastInstall").at("kind") == "repair";
  }));
  EXPECT_EQ(testing::read_file(readme), "Quarnelith sample game\n");

  // Sign-in: the server's code passed through, then a session, then a game that has it.
  answer_sign_in(401, R"({"error":"otp_required"})");
  const json refused =
      shell.answer(shell.send(R"({"cmd":"login","args":{"input":{"username":"ann","password":"pw"}}})"));
  EXPECT_EQ(refused.at("error").at("code"), "otp_required");
  answer_sign_in(200, R"({"account_id":"acc-1","display_name":"Ann","session_token":"tok-harness"})");
  const json signed_in =
      shell.answer(shell.send(R"({"cmd":"login","args":{"input":{"username":"ann","password":"pw","otp":"123456"}}})"));
  EXPECT_EQ(signed_in.at("ok").at("id"), "acc-1");
  const json launched = shell.answer(shell.send(R"({"cmd":"launch"})"));
  ASSERT_TRUE(launched.contains("ok")) << launched.dump();
  EXPECT_EQ(launched.at("ok").at("accountName"), "Ann");
  const fs::path env = shell_root_ / "data" / ("env-" + launched.at("ok").at("id").get<std::string>());
  ASSERT_TRUE(eventually([&] {
    return fs::exists(env) && testing::read_file(env)->find("QUARNELITH_SESSION_TOKEN") != std::string::npos;
  }));
  EXPECT_NE(testing::read_file(env)->find("QUARNELITH_SESSION_TOKEN=tok-harness\n"), std::string::npos);

  // A link goes to the opener as one normalised argument.
  EXPECT_EQ(shell.answer(shell.send(R"({"cmd":"open_external","args":{"url":"HTTPS://Example.com/a b"}})")).at("ok"),
            nullptr);
  EXPECT_TRUE(shell.next([](const json& l) {
    return l.contains("shell") && l.at("shell") == json{{"call", "open"}, {"target", "https://example.com/a%20b"}};
  }));

  // A pause of an update, held up by one chunk.
  const auto update = publish("1.1.0", 2, [] {
    auto files = sample_game();
    files[3].bytes = "Quarnelith sample game, second release\n";
    files[1].bytes[100] ^= 0x11;
    return files;
  }());
  const auto gate = hold(chunk_path_of(update, "data/levels.pak", 0));
  EXPECT_EQ(shell.answer(shell.send(R"({"cmd":"refresh"})")).at("ok"), nullptr);
  EXPECT_EQ(shell.answer(shell.send(R"({"cmd":"install"})")).at("ok"), nullptr);
  ASSERT_TRUE(eventually([&] { return gate->waiting() > 0; }));
  EXPECT_EQ(shell.answer(shell.send(R"({"cmd":"cancel_task","args":{"discard":false}})")).at("ok"), nullptr);
  gate->open();
  EXPECT_TRUE(shell.next([](const json& l) {
    return is_snapshot(l) && l.at("payload").at("task").is_null() && !l.at("payload").at("game").at("resume").is_null();
  }));

  const json snapshot = shell.answer(shell.send(R"({"cmd":"snapshot","bytes":true})"));
  EXPECT_EQ(snapshot.at("ok").at("channel"), "live");

  // The end of the input: the answers due, then exit status 0.
  shell.send(R"({"cmd":"refresh"})");
  shell.close_input();
  EXPECT_EQ(shell.wait_exit(), 0);
  std::size_t answers = 0;
  for (const auto& line : shell.lines()) answers += line.contains("answer") ? 1 : 0;
  EXPECT_EQ(answers, 17u);
  testing::write_file(shell_root_ / "data" / "stop", "");
  const auto pid = launched.at("ok").at("pid").get<pid_t>();
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }, 10s));
}

}  // namespace
}  // namespace quarnelith::commands_testing
