// qcore shell: the launcher without its window. Set-up's non-window steps, the launcher state,
// its background loops and the command router run as the program runs them, with a window and a
// desktop opener that only print what is asked of them. Commands come as JSON lines on standard
// input; answers, pushed snapshots and window calls go out as JSON lines on standard output.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine_options.hpp"
#include "qcore.hpp"
#include "quarnelith/commands/router.hpp"
#include "quarnelith/engine.hpp"
#include "quarnelith/fsutil.hpp"
#include "quarnelith/json/value.hpp"
#include "quarnelith/launcher/start.hpp"
#include "quarnelith/launcher/state.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/remote.hpp"
#include "quarnelith/text.hpp"

namespace qcore {
namespace {

namespace q = quarnelith;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr auto kAnswerWait = std::chrono::seconds(60);

std::string quoted_json(std::string_view text) {
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Standard output, one whole line at a time whichever thread writes.
class Output {
 public:
  void line(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  void shell_call(const json& call) {
    line(json{{"shell", call}}.dump(-1, ' ', false, json::error_handler_t::replace));
  }

 private:
  std::mutex mutex_;
};

// The main window as a script sees it: hidden until the page asks for it (`ui_ready`), then
// shown, not minimised and focused. Every call is printed.
class PrintingShell final : public q::launcher::ShellPort {
 public:
  explicit PrintingShell(Output& out) : out_(out) {}

  bool main_window_visible() override { return report("main_window_visible", shown()); }
  bool main_window_minimized() override { return report("main_window_minimized", false); }
  bool main_window_focused() override { return report("main_window_focused", shown()); }
  void focus_main_window() override {
    {
      std::lock_guard lock(mutex_);
      shown_ = true;
    }
    out_.shell_call({{"call", "focus_main_window"}});
  }
  void set_taskbar_progress(q::launcher::TaskbarStatus status, std::uint64_t percent) override {
    out_.shell_call({{"call", "set_taskbar_progress"}, {"status", status_name(status)}, {"percent", percent}});
  }
  void request_user_attention() override { out_.shell_call({{"call", "request_user_attention"}}); }
  void emit(std::string_view event, std::string payload_json) override {
    out_.line(fmt::format("{{\"event\":{},\"payload\":{}}}", quoted_json(event), payload_json));
  }
  std::optional<std::uint64_t> free_space_of(const fs::path& path) override {
    const auto free = q::fsutil::free_space(path);
    out_.shell_call({{"call", "free_space_of"},
                     {"path", q::error::path_text(path)},
                     {"result", free ? json(*free) : json(nullptr)}});
    return free;
  }

 private:
  static std::string_view status_name(q::launcher::TaskbarStatus status) {
    switch (status) {
      case q::launcher::TaskbarStatus::none: return "none";
      case q::launcher::TaskbarStatus::normal: return "normal";
      case q::launcher::TaskbarStatus::error: return "error";
    }
    return "none";
  }
  bool shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  bool report(std::string_view call, bool result) {
    out_.shell_call({{"call", call}, {"result", result}});
    return result;
  }

  Output& out_;
  mutable std::mutex mutex_;
  bool shown_ = false;
};

// The desktop's opener: prints its one argument and succeeds.
class PrintingOpener final : public q::launcher::Opener {
 public:
  explicit PrintingOpener(Output& out) : out_(out) {}
  std::expected<void, std::string> open(const std::string& target) override {
    out_.shell_call({{"call", "open"}, {"target", q::text::lossy_utf8(target)}});
    return {};
  }

 private:
  Output& out_;
};

// The answers still due.
class Outstanding {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    {
      std::lock_guard lock(mutex_);
      --count_;
    }
    changed_.notify_all();
  }
  bool wait_all(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
};

// Set-up's steps after the engine, without the window: the saved channel, its cached
// configuration, the free space, then the state with its game-exit handler and background tasks.
// The launcher update check is the updater's and is not started here.
q::Result<std::shared_ptr<q::launcher::LauncherState>> start_launcher(const std::shared_ptr<q::Engine>& engine,
                                                                      const std::shared_ptr<PrintingShell>& shell) {
  auto version = q::semver::parse(engine->launcher_version);
  if (!version) return std::unexpected(q::error::raise("internal", "launcher version: " + version.error()));
  q::log::info("quarnelith_launcher", "Quarnelith launcher {} on {} (data root {})", engine->launcher_version,
               engine->platform_key, q::error::path_text(engine->layout.root));
  q::launcher::LauncherStateInit init;
  init.engine = engine;
  init.shell = shell;
  init.launcher_version = *version;
  init.channel = q::launcher::saved_channel(*engine);
  if (auto cached = q::engine::cached_config_for_channel(*engine, init.channel)) {
    init.config = q::launcher::held_from(*cached);
  }
  init.disk_free = shell->free_space_of(engine->layout.root);
  return q::launcher::start_launcher(std::move(init));
}

// One input line: {"cmd": NAME, "args": {...}}, or {"cmd": NAME, "bytes": true} for a call that
// carries a bytes payload. The arguments go to the router as the exact text of the line.
struct Request {
  std::string name;
  std::optional<std::string> args_json;
};

std::expected<Request, std::string> read_request(std::string_view line) {
  auto parsed = q::json::parse(line);
  if (!parsed) return std::unexpected("not a JSON document: " + parsed.error().text());
  if (parsed->type != q::json::Type::Object) return std::unexpected(std::string("not a JSON object"));
  const q::json::Value* cmd = parsed->find("cmd");
  if (cmd == nullptr || cmd->type != q::json::Type::String) return std::unexpected(std::string("no string \"cmd\""));
  Request request{cmd->string, std::string("{}")};
  if (const q::json::Value* bytes = parsed->find("bytes");
      bytes != nullptr && bytes->type == q::json::Type::Bool && bytes->boolean) {
    request.args_json.reset();
  } else if (const q::json::Value* args = parsed->find("args")) {
    // One line: columns are byte offsets into it.
    request.args_json = std::string(line.substr(args->start.column - 1, args->end.column - args->start.column + 1));
  }
  return request;
}

int run_shell(ArgReader& args) {
  auto options = read_engine_options(args);
  if (!options) return print_error(options.error());
  if (auto done = args.finish(); !done) return print_error(done.error());
  // The opener gets absolute folders, as the program's own data root is.
  options->root = fs::absolute(options->root);
  auto engine = q::engine::load_engine(std::move(*options));
  if (!engine) return print_error(engine.error());

  Output out;
  auto shell = std::make_shared<PrintingShell>(out);
  auto opener = std::make_shared<PrintingOpener>(out);
  auto state = start_launcher(*engine, shell);
  if (!state) return print_error(state.error());
  q::commands::Router router(shell, opener);
  router.attach(*state);

  Outstanding outstanding;
  std::uint64_t count = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.ends_with('\r')) line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    const std::uint64_t number = ++count;
    auto request = read_request(line);
    if (!request) {
      out.line(fmt::format("{{\"answer\":{},\"error\":{}}}", number, quoted_json("qcore shell: " + request.error())));
      continue;
    }
    outstanding.add();
    q::commands::Call call{
        request->name, std::move(request->args_json), [&out, &outstanding, number](q::commands::Answer answer) {
          out.line(fmt::format("{{\"answer\":{},\"{}\":{}}}", number, answer.ok ? "ok" : "error", answer.json));
          outstanding.done();
        }};
    const std::string name = call.name;
    if (!q::commands::invoke_handler(router, std::move(call))) {
      const auto rejected = q::commands::not_found_answer(name);
      out.line(fmt::format("{{\"answer\":{},\"error\":{}}}", number, rejected.json));
      outstanding.done();
    }
  }
  if (!outstanding.wait_all(kAnswerWait)) std::cerr << "qcore shell: answers still due after 60 s\n";
  std::fflush(stdout);
  std::fflush(stderr);
  // The loops and any game's waiter run on: end the process without unwinding under them.
  ::_exit(0);
}

const Registration shell_command("shell", kEngineSynopsis, run_shell);

}  // namespace
}  // namespace qcore
