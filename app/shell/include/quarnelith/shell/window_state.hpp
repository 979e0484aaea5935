// The main window's kept state (size, position, maximised, full screen) from one run to the
// next, in ".window-state.json" under the desktop's configuration folder for the application.
// Visibility and decorations are never kept: the window always starts hidden and undecorated.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarnelith::shell {

struct WindowState {
  int width = 0, height = 0;  // logical pixels, the restored (not maximised) size
  std::optional<int> x, y;    // the restored position; none: centred
  bool maximized = false;
  bool fullscreen = false;

  bool operator==(const WindowState&) const = default;
};

// Follows the window's events. Size and position are taken only while the window is neither
// maximised, full screen nor minimised, so a maximised window keeps its restored size and place.
class WindowStateTracker {
 public:
  explicit WindowStateTracker(WindowState initial) : state_(initial) {}

  void on_configure(int x, int y, int width, int height);
  void on_state(bool maximized, bool fullscreen, bool minimized);
  const WindowState& state() const { return state_; }

 private:
  WindowState state_;
  bool minimized_ = false;
};

// $XDG_CONFIG_HOME (when absolute) or ~/.config, joined with the identifier and the file name;
// none without a home directory.
std::optional<std::filesystem::path> window_state_file(std::string_view identifier);

std::string window_state_json(const WindowState& state);
// None for a file that is not a kept state (sizes must be positive).
std::optional<WindowState> parse_window_state(std::string_view json);

std::optional<WindowState> load_window_state(const std::filesystem::path& file);
// Written atomically; the folder is created when missing. Failures are logged, never raised.
void save_window_state(const std::filesystem::path& file, const WindowState& state);

// Where a window restored from another screen arrangement goes. Everything is in physical
// pixels: the window's outer size and position, and the monitor's work area and scale factor.
struct FitInput {
  long long width, height, x, y;
  long long area_x, area_y, area_width, area_height;
  double scale;
};
struct FitResult {
  long long min_width, min_height;
  std::optional<std::pair<long long, long long>> size;      // set when the window must shrink
  std::optional<std::pair<long long, long long>> position;  // set when it must be centred
};
FitResult fit_window(const FitInput& input, int min_logical_width = 960, int min_logical_height = 720);

}  // namespace quarnelith::shell
