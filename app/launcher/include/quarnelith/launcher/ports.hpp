// What the launcher's logic needs of the desktop, behind two narrow interfaces: the window
// (ShellPort) and the system opener (Opener). The GTK shell implements both; headless runs and
// tests use recording fakes, so nothing below the shell ever links against GTK.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarnelith::launcher {

// The taskbar entry's progress state, as the desktop's launcher entry shows it.
enum class TaskbarStatus : std::uint8_t { none, normal, error };

// Everything the launcher asks of the main window `main`. Every member may be called from any
// thread; the shell carries window requests to its event-loop thread. Requests are best effort:
// with no main window (not created yet, or closed) they do nothing.
class ShellPort {
 public:
  virtual ~ShellPort() = default;

  // Window facts: shown (not hidden), minimised (iconified), holding the input focus.
  virtual bool main_window_visible() = 0;
  virtual bool main_window_minimized() = 0;
  virtual bool main_window_focused() = 0;

  // Unminimise, show and focus the main window, in that order.
  virtual void focus_main_window() = 0;

  // The taskbar entry's progress; `percent` is ignored for TaskbarStatus::none.
  virtual void set_taskbar_progress(TaskbarStatus status, std::uint64_t percent) = 0;

  // Asks the desktop to draw the player's attention to the window.
  virtual void request_user_attention() = 0;

  // Sends an event with a JSON payload (a complete JSON text) to every web view.
  virtual void emit(std::string_view event, std::string payload_json) = 0;

  // Free bytes for an unprivileged user on the file system holding `path`; none when the query
  // fails or the path holds a NUL byte.
  virtual std::optional<std::uint64_t> free_space_of(const std::filesystem::path& path) = 0;
};

// The desktop's default handler for a URL or a folder path. The target is handed over as one
// argument, never through a shell. The error is the opener's own text.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual std::expected<void, std::string> open(const std::string& target) = 0;
};

}  // namespace quarnelith::launcher
