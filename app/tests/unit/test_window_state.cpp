// The kept window state and the fitting of a restored window to the screen.
#include <gtest/gtest.h>

#include <cstdlib>

#include "quarnelith/shell/window_state.hpp"
#include "quarnelith/testing/temp_dir.hpp"

namespace quarnelith::shell {
namespace {

// Checks how a window's size, place and mode survive from one run to the next, and how a restored
// window is fitted to the screen. A tracker takes in the desktop's geometry and state events and
// keeps only the geometry of the plain window; its state is written to a JSON file and read back,
// and text that gives no usable size yields nothing. The fitting is plain arithmetic on a table of
// numbers, so no display is needed. Order matters in the tracker tests: each geometry is judged by
// the state reported before it.
TEST(WindowState, AMaximisedWindowKeepsItsRestoredSizeAndPlaceAcrossARun) {
  testing::TempDir dir;
  // Nothing here creates the application's folder, so the save has to.
  const auto file = dir / "dev.veskora.quarnelith.launcher" / ".window-state.json";
  WindowStateTracker tracker({.width = 1200, .height = 800});
  tracker.on_configure(40, 30, 1300, 850);
  tracker.on_state(/*maximized=*/true, false, false);
  tracker.on_configure(0, 0, 1600, 1000);  // the maximised geometry is not the restored one
  // Minimising a maximised window must not clear its maximised flag: the loaded state below still
  // has it.
  tracker.on_state(true, false, /*minimized=*/true);
  tracker.on_configure(0, 0, 160, 100);
  save_window_state(file, tracker.state());

  const auto loaded = load_window_state(file);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded,
            (WindowState{.width = 1300, .height = 850, .x = 40, .y = 30, .maximized = true, .fullscreen = false}));
}

TEST(WindowState, FullScreenAndMinimisedGeometriesAreNotKept) {
  WindowStateTracker tracker({.width = 1200, .height = 800});
  tracker.on_state(false, /*fullscreen=*/true, false);
  tracker.on_configure(0, 0, 1600, 1000);
  tracker.on_state(false, false, /*minimized=*/true);
  tracker.on_configure(5, 5, 10, 10);
  // Back to a plain window, but no new geometry has come yet, so the state must still be the
  // initial 1200 x 800 without a position.
  tracker.on_state(false, false, false);
  EXPECT_EQ(tracker.state(), (WindowState{.width = 1200, .height = 800}));
  tracker.on_configure(7, 8, 1000, 740);
  EXPECT_EQ(tracker.state(), (WindowState{.width = 1000, .height = 740, .x = 7, .y = 8}));
}

TEST(WindowState, DamagedOrStrangeFilesAreNotRestored) {
  struct Row {
    const char* json;
    bool restored;
  };
  const Row rows[] = {
      {R"({"width":1000,"height":740,"x":1,"y":2,"maximized":false,"fullscreen":false})", true},
      {R"({"width":1000,"height":740})", true},  // no position: centred
      {R"({"width":0,"height":740})", false},
      {R"({"width":-5,"height":740})", false},
      {R"({"width":"1000","height":740})", false},
      {R"({"width":1000000000,"height":740})", false},
      {R"([1000, 740])", false},
      {"not json", false},
      {"", false},
  };
  for (const Row& row : rows) EXPECT_EQ(parse_window_state(row.json).has_value(), row.restored) << row.json;
  // A position needs both coordinates: with x alone, x is dropped too, while the size is still
  // restored.
  const auto no_position = parse_window_state(R"({"width":1000,"height":740,"x":3})");
  ASSERT_TRUE(no_position);
  EXPECT_FALSE(no_position->x || no_position->y);
}

TEST(WindowState, FileUnderTheConfigurationFolder) {
  const char* saved_config = std::getenv("XDG_CONFIG_HOME");
  const char* saved_home = std::getenv("HOME");
  // Copied before the first setenv, which may invalidate what getenv returned. Afterwards the
  // pointers serve only to tell an unset variable from an empty one.
  const std::string config = saved_config ? saved_config : "", home = saved_home ? saved_home : "";
  setenv("HOME", "/home/player", 1);
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(window_state_file("app.id"), std::filesystem::path("/cfg/app.id/.window-state.json"));
  // A relative XDG_CONFIG_HOME is ignored, and the folder falls back to .config under HOME.
  setenv("XDG_CONFIG_HOME", "relative", 1);
  EXPECT_EQ(window_state_file("app.id"), std::filesystem::path("/home/player/.config/app.id/.window-state.json"));
  if (saved_config) setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  else unsetenv("XDG_CONFIG_HOME");
  if (saved_home) setenv("HOME", home.c_str(), 1);
  else unsetenv("HOME");
}

TEST(FitWindow, Table) {
  struct Row {
    const char* name;
    FitInput in;
    FitResult out;
  };
  using P = std::pair<long long, long long>;
  // Inputs are the window's width, height, x and y, the work area's x, y, width and height, then
  // the scale. The minimum is 960 x 720 times the scale, capped at the area: scale 2 gives 1920 x
  // 1440, but 1800 x 1200 in the small area. Centring adds half the spare room to the area's
  // origin: 1600 + (1920 - 1200) / 2 = 1960. An empty size or position means that it stays as it
  // is.
  const Row rows[] = {
      {"fits: only the minimum", {1200, 800, 200, 100, 0, 0, 1600, 1000, 1.0}, {960, 720, std::nullopt, std::nullopt}},
      {"larger than the work area: shrunk and centred",
       {2000, 1400, 0, 0, 0, 30, 1600, 970, 1.0},
       {960, 720, P{1600, 970}, P{0, 30}}},
      {"partly off the work area: centred, same size",
       {1200, 800, 900, 500, 0, 0, 1600, 1000, 1.0},
       {960, 720, std::nullopt, P{200, 100}}},
      {"left of a second monitor's area",
       {1200, 800, 1500, 0, 1600, 0, 1920, 1080, 1.0},
       {960, 720, std::nullopt, P{1960, 140}}},
      {"scale 2, small work area: the minimum is the area",
       {1800, 1200, 0, 0, 0, 0, 1800, 1200, 2.0},
       {1800, 1200, std::nullopt, std::nullopt}},
      {"scale 2, large work area", {2400, 1600, 0, 0, 0, 0, 3840, 2160, 2.0}, {1920, 1440, std::nullopt, std::nullopt}},
      {"odd halves round toward zero", {1201, 801, -1, 0, 0, 0, 1600, 1000, 1.0}, {960, 720, std::nullopt, P{199, 99}}},
      {"fractional scale truncates",
       {1200, 800, 0, 0, 0, 0, 3000, 2000, 1.25},
       {1200, 900, std::nullopt, std::nullopt}},
  };
  for (const Row& row : rows) {
    const FitResult got = fit_window(row.in);
    EXPECT_EQ(got.min_width, row.out.min_width) << row.name;
    EXPECT_EQ(got.min_height, row.out.min_height) << row.name;
    EXPECT_EQ(got.size, row.out.size) << row.name;
    EXPECT_EQ(got.position, row.out.position) << row.name;
  }
}

}  // namespace
}  // namespace quarnelith::shell
