// The command router: the one handler the shell hands every page call to. It knows the page's
// commands by their exact names, reads their arguments, runs the short ones inside the call and
// the long ones on threads of their own, and answers every call exactly once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "quarnelith/commands/call.hpp"
#include "quarnelith/error.hpp"
#include "quarnelith/launcher/ports.hpp"
#include "quarnelith/launcher/state.hpp"
#include "quarnelith/runtime/pool.hpp"

namespace quarnelith::commands {

inline constexpr std::string_view kLogTarget = "quarnelith_launcher::commands";

// The body of `launcher_update_install`: installs the downloaded launcher update and restarts
// the program. It returns only when it failed, or with success once the restart is under way
// (the call is then never answered). Runs on a worker thread and may block.
using UpdateInstaller = std::function<Status(const std::shared_ptr<launcher::LauncherState>&)>;

// The installer used until the updater provides its own: there is never anything to install.
Status no_update_installer(const std::shared_ptr<launcher::LauncherState>& state);

class Router {
 public:
  // `shell` reaches the main window (`ui_ready` needs it before set-up is done); `opener` is the
  // desktop's handler for links and folders.
  Router(std::shared_ptr<launcher::ShellPort> shell, std::shared_ptr<launcher::Opener> opener);

  // Set-up registers the launcher state here; until then, calls that need it are rejected.
  void attach(std::shared_ptr<launcher::LauncherState> state);
  void set_update_installer(UpdateInstaller installer);

  std::shared_ptr<launcher::LauncherState> state() const;
  UpdateInstaller update_installer() const;
  launcher::ShellPort& shell() const { return *shell_; }
  launcher::Opener& opener() const { return *opener_; }

  // The threads of the background commands, a few for each command: a burst of calls waits its
  // turn in order instead of starting a thread and a connection for every call, and calls of one
  // command held up by a server that does not answer never hold up another command.
  runtime::ThreadPool& refresh_lane() { return refresh_lane_; }
  runtime::ThreadPool& launch_lane() { return launch_lane_; }
  runtime::ThreadPool& login_lane() { return login_lane_; }
  runtime::ThreadPool& update_lane() { return update_lane_; }

 private:
  const std::shared_ptr<launcher::ShellPort> shell_;
  const std::shared_ptr<launcher::Opener> opener_;
  mutable std::mutex mutex_;
  std::shared_ptr<launcher::LauncherState> state_;
  UpdateInstaller update_installer_ = no_update_installer;
  // Last, so they end first: their destructors run the calls still waiting, which use the above.
  runtime::ThreadPool refresh_lane_{lane_options("cmd-refresh", 4)};
  runtime::ThreadPool launch_lane_{lane_options("cmd-launch", 2)};
  runtime::ThreadPool login_lane_{lane_options("cmd-login", 4)};
  runtime::ThreadPool update_lane_{lane_options("cmd-update", 1)};

  static runtime::PoolOptions lane_options(const char* name, std::size_t threads) {
    return {.name = name, .min_threads = 0, .max_threads = threads, .idle_timeout = std::chrono::seconds(10)};
  }
};

// Takes one call. True when its name is one of the page's commands: the call is then answered,
// now or later, from whichever thread finishes it. False otherwise, without an answer: the shell
// then answers with not_found_answer.
bool invoke_handler(Router& router, Call call);

// ---- Answers ----

Answer null_answer();
Answer value_answer(std::string json);
// The page's error object.
Answer error_answer(const Error& error);
// A plain JSON text: the shell's own rejections.
Answer text_answer(std::string_view text);
// "Command {} not found", with the name as sent.
Answer not_found_answer(std::string_view command);

// The single answer of one call. Dropped without an answer (a body that threw, a pool that
// stopped), it answers with the internal error, so no call is ever left waiting.
class Reply {
 public:
  explicit Reply(Responder respond) : respond_(std::move(respond)) {}
  Reply(Reply&& other) noexcept : respond_(std::exchange(other.respond_, nullptr)) {}
  Reply& operator=(Reply&&) = delete;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void send(Answer answer);
  void send_status(const Status& status) { send(status ? null_answer() : error_answer(status.error())); }
  // The program is restarting: this call is never answered.
  void abandon() { respond_ = nullptr; }

 private:
  Responder respond_;
};

}  // namespace quarnelith::commands
