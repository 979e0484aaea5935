/*
 * Keeps a window's size, position and maximized or fullscreen flags between runs in a small JSON
 * file, and fits a window to a screen area. WindowStateTracker folds window events into one state.
 * save_window_state turns such a state into text and writes it; load_window_state reads the text
 * back and yields nothing unless it holds a usable size. fit_window is separate arithmetic that
 * touches neither the file nor the tracker.
 */
#include "quarnelith/shell/window_state.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "quarnelith/fsutil.hpp"
#include "quarnelith/log.hpp"

namespace quarnelith::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quarnelith_launcher::shell";

// An unset or empty HOME falls back to the user's passwd entry.
std::optional<fs::path> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr && *entry->pw_dir)
    return fs::path(entry->pw_dir);
  return std::nullopt;
}

// Clamps before the cast, because converting a double outside the integer's range is undefined.
// Fractions are cut off: 333 at scale 1.5 is 499.5 and gives 499.
long long clamped_product(int logical, double scale) {
  const double value = std::clamp(static_cast<double>(logical) * scale, 0.0, 4294967295.0);
  return static_cast<long long>(std::trunc(value));
}

}  // namespace

void WindowStateTracker::on_configure(int x, int y, int width, int height) {
  // Keeps the last normal geometry, so leaving the maximized state has a size to return to.
  // on_state must run before the on_configure of the same change, or the maximized size is stored
  // as the normal one.
  if (state_.maximized || state_.fullscreen || minimized_ || width <= 0 || height <= 0) return;
  state_.x = x;
  state_.y = y;
  state_.width = width;
  state_.height = height;
}

void WindowStateTracker::on_state(bool maximized, bool fullscreen, bool minimized) {
  state_.maximized = maximized;
  state_.fullscreen = fullscreen;
  // Held outside state_, so it blocks geometry updates but is not saved.
  minimized_ = minimized;
}

std::optional<fs::path> window_state_file(std::string_view identifier) {
  fs::path base;
  // A relative or empty value is ignored, as the XDG rules ask.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
    base = config;
  } else if (auto home = home_directory()) {
    base = *home / ".config";
  } else {
    return std::nullopt;
  }
  return base / std::string(identifier) / ".window-state.json";
}

std::string window_state_json(const WindowState& state) {
  nlohmann::ordered_json json;
  json["width"] = state.width;
  json["height"] = state.height;
  // An unknown position is written as null, which parse_window_state reads back as no position.
  json["x"] = state.x ? nlohmann::ordered_json(*state.x) : nlohmann::ordered_json();
  json["y"] = state.y ? nlohmann::ordered_json(*state.y) : nlohmann::ordered_json();
  json["maximized"] = state.maximized;
  json["fullscreen"] = state.fullscreen;
  return json.dump(2) + "\n";
}

std::optional<WindowState> parse_window_state(std::string_view text) {
  // With exceptions off, malformed text gives a discarded value, which fails the object check.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto integer = [&](const char* key) -> std::optional<int> {
    const auto it = json.find(key);
    if (it == json.end() || !it->is_number_integer()) return std::nullopt;
    const auto value = it->get<long long>();
    // Checked before the narrowing to int. Negative values pass, since x and y may be negative;
    // sizes are checked again below.
    if (value < -100000 || value > 100000) return std::nullopt;
    return static_cast<int>(value);
  };
  const auto flag = [&](const char* key) {
    const auto it = json.find(key);
    return it != json.end() && it->is_boolean() && it->get<bool>();
  };
  WindowState state;
  const auto width = integer("width"), height = integer("height");
  if (!width || !height || *width <= 0 || *height <= 0) return std::nullopt;
  state.width = *width;
  state.height = *height;
  state.x = integer("x");
  state.y = integer("y");
  // Half a position is useless, so one bad coordinate drops both but keeps the size.
  if (!state.x || !state.y) state.x = state.y = std::nullopt;
  state.maximized = flag("maximized");
  state.fullscreen = flag("fullscreen");
  return state;
}

std::optional<WindowState> load_window_state(const fs::path& file) {
  std::error_code ec;
  // On error file_size returns the largest value, so this comparison rejects that case too.
  if (!fs::is_regular_file(file, ec) || fs::file_size(file, ec) > 64 * 1024) return std::nullopt;
  auto text = fsutil::read_file_limited(file, 64 * 1024);
  if (!text || !*text) return std::nullopt;
  return parse_window_state(**text);
}

void save_window_state(const fs::path& file, const WindowState& state) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (auto written = fsutil::write_atomic(file, window_state_json(state)); !written)
    log::warn(kTarget, "window state not saved: {}", written.error().text());
}

FitResult fit_window(const FitInput& in, int min_logical_width, int min_logical_height) {
  FitResult out;
  out.min_width = std::min(in.area_width, clamped_product(min_logical_width, in.scale));
  out.min_height = std::min(in.area_height, clamped_product(min_logical_height, in.scale));
  const long long w = std::min(in.area_width, in.width), h = std::min(in.area_height, in.height);
  if (in.width > in.area_width || in.height > in.area_height) out.size = {w, h};
  // Uses the already reduced size. In a 1920x1080 area at 0,0, a 2400x800 window at 100,50 shrinks
  // to 1920x800, still crosses the right edge, and is centred at 0,140.
  if (in.x < in.area_x || in.y < in.area_y || in.x + w > in.area_x + in.area_width ||
      in.y + h > in.area_y + in.area_height)
    out.position = {in.area_x + (in.area_width - w) / 2, in.area_y + (in.area_height - h) / 2};
  return out;
}

}  // namespace quarnelith::shell
