// The window shell: one GTK application with the identifier as its D-Bus name (a second start
// hands over and exits 0), the hidden main window `main` with its web view, the page served from
// the asset table under the policy, the page's bridge, and the desktop requests the launcher
// makes through ShellPort. Owned by the main thread; ShellPort members may be called from any.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quarnelith/commands/call.hpp"
#include "quarnelith/context/context.hpp"
#include "quarnelith/error.hpp"
#include "quarnelith/launcher/ports.hpp"

namespace quarnelith::shell {

enum class WindowEventKind { close_requested, focus_changed };

struct WindowEvent {
  std::string_view label;  // "main"
  WindowEventKind kind;
  bool focused = false;       // focus_changed: the window now holds the focus
  bool* keep_open = nullptr;  // close_requested: set to true to keep the window open
};

class Shell;

struct Callbacks {
  // Runs in the first instance only, before the main window exists (the log file goes here); also
  // when the program cannot start at all, so that the log file holds why.
  std::function<void()> on_startup;
  // Every page command, on the main thread; the responder may be called from any thread.
  std::function<void(commands::Call)> invoke;
  std::function<void(Shell&, const WindowEvent&)> on_window_event;
  std::function<void(Shell&, std::vector<std::string> arguments, std::string working_directory)> on_second_instance;
  // Runs once on the main thread when the loop is ready and the hidden main window exists; an
  // error ends the program (its display form on standard error, exit status 101).
  std::function<Status(Shell&)> setup;
};

inline constexpr int kSetupFailedStatus = 101;
inline constexpr int kBuildFailedStatus = 1;

// Says why the program cannot start: on standard error, and, when a display can be opened, in a
// plain message dialog that it waits to be closed. A program started from the desktop menu has
// no terminal that would show its standard error.
void report_start_failure(std::string_view text);

// The taskbar entry's signal on the session bus: the desktop file's URI and the properties.
std::string launcher_entry_uri(std::string_view identifier);

class Shell final : public launcher::ShellPort, public std::enable_shared_from_this<Shell> {
 public:
  Shell(const context::ApplicationContext& context, Callbacks callbacks);
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Builds the application and runs its loop until the main window has closed. The exit status:
  // 0, kSetupFailedStatus, kBuildFailedStatus (with "Quarnelith failed to start: ..." logged and
  // on standard error), or a second start's hand-over status.
  int run(int argc, char** argv);

  const context::ApplicationContext& context() const { return context_; }

  // ShellPort
  bool main_window_visible() override;
  bool main_window_minimized() override;
  bool main_window_focused() override;
  void focus_main_window() override;
  void set_taskbar_progress(launcher::TaskbarStatus status, std::uint64_t percent) override;
  void request_user_attention() override;
  void emit(std::string_view event, std::string payload_json) override;
  std::optional<std::uint64_t> free_space_of(const std::filesystem::path& path) override;

  // Main thread: keeps a restored window inside the usable screen area and sets its minimum
  // size in physical pixels; every failure is ignored.
  void fit_main_window();
  // Asks the desktop to minimise the main window (any thread).
  void minimize_main_window();
  // Runs `job` on the main thread (now when called there).
  void post(std::function<void()> job);
  // On the main thread (any thread may ask): gives up the single-instance name on the session bus,
  // so that a program started next becomes the primary instance, then runs `then` (a restart that
  // replaces this process).
  void release_instance_name_then(std::function<void()> then);

  struct Impl;

 private:
  const context::ApplicationContext& context_;
  std::unique_ptr<Impl> impl_;
};

// Free bytes from a file system's figures: the available blocks times the fragment size (the block
// size when a file system reports no fragment size), the largest count when that overflows.
std::uint64_t available_bytes(std::uint64_t available_blocks, std::uint64_t fragment_size, std::uint64_t block_size);

// The desktop's default handler for a URI; a path that starts with "/" goes as a file URI.
// Handed over in this process through GIO, never through a shell.
class DesktopOpener final : public launcher::Opener {
 public:
  std::expected<void, std::string> open(const std::string& target) override;
};

// The address an opener hands to the desktop: file URIs for absolute paths, the text itself
// otherwise; an error for empty text or a relative path.
std::expected<std::string, std::string> opener_uri(const std::string& target);

}  // namespace quarnelith::shell
