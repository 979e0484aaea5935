// The shell's pieces that need no display: what the opener hands to the desktop, the taskbar
// entry's address, free space, how a request of the page's asset scheme is finished, and how a
// call of the page is read.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bridge.hpp"
#include "quarnelith/context/context.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/shell/shell.hpp"

namespace quarnelith::shell {
namespace {

TEST(Opener, FoldersGoAsFileUrisAddressesAsTheyAre) {
  struct Row {
    const char* target;
    const char* uri;  // nullptr: refused
  };
  const Row rows[] = {
      {"/home/player/.local/share/quarnelith/logs", "file:///home/player/.local/share/quarnelith/logs"},
      {"/data/with space/and#hash", "file:///data/with%20space/and%23hash"},
      {"https://quarnelith.example/news?id=1", "https://quarnelith.example/news?id=1"},
      {"mailto:help@quarnelith.example", "mailto:help@quarnelith.example"},
      {"relative/folder", nullptr},
      {"", nullptr},
      {"no-scheme-here", nullptr},
  };
  for (const Row& row : rows) {
    const auto uri = opener_uri(row.target);
    if (row.uri == nullptr) {
      EXPECT_FALSE(uri.has_value()) << row.target;
    } else {
      ASSERT_TRUE(uri.has_value()) << row.target << ": " << uri.error();
      EXPECT_EQ(*uri, row.uri);
    }
  }
}

TEST(Taskbar, TheEntryIsTheApplicationsDesktopFile) {
  EXPECT_EQ(launcher_entry_uri("dev.veskora.quarnelith.launcher"),
            "application://dev.veskora.quarnelith.launcher.desktop");
}

TEST(FreeSpace, AnswersForAFolderAndNotForNul) {
  const context::ApplicationContext context = context::make_application_context();
  Shell shell(context, {});
  EXPECT_TRUE(shell.free_space_of("/").has_value());
  EXPECT_FALSE(shell.free_space_of("/no/such/folder/anywhere").has_value());
  EXPECT_FALSE(shell.free_space_of(std::string("/tmp\0x", 6)).has_value());
}

TEST(FreeSpace, AvailableBlocksTimesTheFragmentOrElseTheBlockSize) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Row {
    std::uint64_t blocks, fragment, block, bytes;
  };
  const Row rows[] = {
      {1000, 4096, 65536, 4'096'000},
      {1000, 0, 65536, 65'536'000},  // no fragment size reported
      {0, 4096, 4096, 0},
      {kMax / 4096 + 1, 4096, 4096, kMax},
      {kMax, 0, 2, kMax},
      {kMax, 1, 0, kMax},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(available_bytes(row.blocks, row.fragment, row.block), row.bytes)
        << row.blocks << " x " << row.fragment << " (" << row.block << ")";
  }
}

// The status poll that showing the window wakes asks at once whether the window is visible; the
// desktop maps it later.
TEST(MainWindow, CountsAsVisibleOnceItIsAskedToShow) {
  const context::ApplicationContext context = context::make_application_context();
  Shell shell(context, {});
  EXPECT_FALSE(shell.main_window_visible());
  shell.focus_main_window();
  EXPECT_TRUE(shell.main_window_visible());
  EXPECT_FALSE(shell.main_window_minimized());
}

// Serving a page file may throw (out of memory while an entry is decompressed or copied); its
// request is then finished with the failure instead of never, and never twice.
TEST(AssetScheme, EveryRequestIsFinishedOnceWithItsAnswerOrWithWhatWentWrong) {
  using Strings = std::vector<std::string>;
  struct Row {
    const char* name;
    std::function<std::string()> build;
    bool finish_throws;
    Strings finished;  // the answers `finish` got
    Strings failed;    // the texts `fail` got
    Strings logged;    // the shell's error lines
  };
  const Row rows[] = {
      {"answered", [] { return std::string("<!doctype html>"); }, false, {"<!doctype html>"}, {}, {}},
      {"out of memory",
       []() -> std::string { throw std::bad_alloc(); },
       false,
       {},
       {"std::bad_alloc"},
       {"a callback of the window failed: std::bad_alloc"}},
      {"not a standard exception",
       []() -> std::string { throw 7; },
       false,
       {},
       {"unknown exception"},
       {"a callback of the window failed: unknown exception"}},
      {"finishing throws",
       [] { return std::string("body"); },
       true,
       {"body"},
       {},
       {"a callback of the window failed: stream refused"}},
  };
  for (const Row& row : rows) {
    const log::Capture capture;
    Strings finished, failed;
    const auto finish = [&](std::string answer) {
      finished.push_back(std::move(answer));
      if (row.finish_throws) throw std::runtime_error("stream refused");
    };
    const auto fail = [&](const char* what) { failed.emplace_back(what); };
    EXPECT_NO_THROW(finish_once(row.build, finish, fail)) << row.name;
    EXPECT_EQ(finished, row.finished) << row.name;
    EXPECT_EQ(failed, row.failed) << row.name;
    EXPECT_EQ(capture.messages(log::Level::Error, "quarnelith_launcher::shell"), row.logged) << row.name;
  }
}

// A call is read from the bridge script's text; whatever is refused is refused with the token
// and id read so far, so that the page still hears why.
TEST(PageCalls, AreReadFromTheirTextWithTheTokenAndIdEvenWhenRefused) {
  using Id = std::optional<std::uint64_t>;
  using Text = std::optional<std::string>;
  struct Row {
    const char* name;
    std::string text;
    std::string token;
    Id id;
    std::string kind, call_name;
    Text args;
    Text refusal;
  };
  const std::string head = R"({"token":"t0k","id":7,)";
  const std::string over_long = head + R"("kind":"command","name":")" + std::string(kMaxCallText, 'x') + "\"}";
  const Row rows[] = {
      {"a command",
       head + R"("kind":"command","name":"snapshot","args":"{\"a\":1}","bytes":false})",
       "t0k",
       7,
       "command",
       "snapshot",
       R"({"a":1})",
       {}},
      {"bytes instead of arguments",
       head + R"("kind":"command","name":"set_channel","args":null,"bytes":true})",
       "t0k",
       7,
       "command",
       "set_channel",
       {},
       {}},
      {"no arguments", head + R"("kind":"window","name":"minimize"})", "t0k", 7, "window", "minimize", "{}", {}},
      {"no id: no answer wanted",
       R"({"kind":"open","name":"https://a.example/"})",
       "",
       {},
       "open",
       "https://a.example/",
       "{}",
       {}},
      {"an id the page cannot hold",
       R"({"token":"t","id":9007199254740992,"kind":"command","name":"x"})",
       "t",
       {},
       "command",
       "x",
       "{}",
       {}},
      {"a negative id", R"({"token":"t","id":-1,"kind":"command","name":"x"})", "t", {}, "command", "x", "{}", {}},
      {"names inside the arguments",
       head + R"("kind":"command","name":"a","args":{"name":"b","id":1}})",
       "t0k",
       7,
       "command",
       "a",
       "{}",
       {}},
      {"no name", head + R"("kind":"command"})", "t0k", 7, "", "", {}, "a call needs a kind and a name"},
      {"a name that is no text",
       head + R"("kind":"command","name":5})",
       "t0k",
       7,
       "",
       "",
       {},
       "a call needs a kind and a name"},
      {"cut off after the id",
       head + R"("kind":"command","name":"sna)",
       "t0k",
       7,
       "",
       "",
       {},
       "a call must be a JSON object"},
      {"not JSON", "snapshot", "", {}, "", "", {}, "a call must be a JSON object"},
      {"an array",
       R"([{"token":"t","id":1,"kind":"command","name":"x"}])",
       "",
       {},
       "",
       "",
       {},
       "a call must be a JSON object"},
      {"longer than a call may be",
       over_long,
       "t0k",
       7,
       "",
       "",
       {},
       fmt::format("a call of {} bytes is longer than the 1048576 bytes a call may have", over_long.size())},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ReadCall read = read_page_call(row.text);
    EXPECT_EQ(read.call.token, row.token);
    EXPECT_EQ(read.call.id, row.id);
    EXPECT_EQ(read.refusal, row.refusal);
    if (row.refusal) continue;
    EXPECT_EQ(read.call.kind, row.kind);
    EXPECT_EQ(read.call.name, row.call_name);
    EXPECT_EQ(read.call.args, row.args);
  }
}

// A web context needs GTK with a display; ctest runs these again under scripts/with-display.
class WebKitSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (gtk_init_check(nullptr, nullptr) == FALSE) GTEST_SKIP() << "no display to make a web context on";
  }
};

// The page is one local document that never navigates: WebKit keeps the caches of a few local
// documents for it, not a browser's, and nothing for going back.
TEST_F(WebKitSetup, OneLocalPageKeepsNoBrowserCachesAndNothingForGoingBack) {
  WebKitWebContext* context = new_page_web_context();
  EXPECT_EQ(webkit_web_context_get_cache_model(context), WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  g_object_unref(context);
  WebKitSettings* settings = new_page_settings();
  EXPECT_FALSE(webkit_settings_get_enable_page_cache(settings));
  EXPECT_FALSE(webkit_settings_get_enable_back_forward_navigation_gestures(settings));
  EXPECT_FALSE(webkit_settings_get_enable_developer_extras(settings));
  g_object_unref(settings);
}

// WebKit ignores a threshold that would not lie between its neighbours at the moment it is set:
// whatever the order of the values, the process is given these, and is never killed for its size.
TEST_F(WebKitSetup, EachProcessIsGivenItsWholeMemoryLimit) {
  const MemoryLimit rows[] = {
      kWebProcessMemory,
      kNetworkProcessMemory,
      {.mib = 64, .conservative = 0.1, .strict = 0.2, .poll_seconds = 1},     // both below WebKit's own
      {.mib = 4096, .conservative = 0.7, .strict = 0.9, .poll_seconds = 60},  // both above them
  };
  for (const MemoryLimit& row : rows) {
    SCOPED_TRACE(fmt::format("{} MiB, {} / {} every {} s", row.mib, row.conservative, row.strict, row.poll_seconds));
    WebKitMemoryPressureSettings* settings = new_memory_pressure_settings(row);
    EXPECT_EQ(webkit_memory_pressure_settings_get_memory_limit(settings), row.mib);
    EXPECT_DOUBLE_EQ(webkit_memory_pressure_settings_get_conservative_threshold(settings), row.conservative);
    EXPECT_DOUBLE_EQ(webkit_memory_pressure_settings_get_strict_threshold(settings), row.strict);
    EXPECT_DOUBLE_EQ(webkit_memory_pressure_settings_get_poll_interval(settings), row.poll_seconds);
    EXPECT_DOUBLE_EQ(webkit_memory_pressure_settings_get_kill_threshold(settings), 0.0);
    webkit_memory_pressure_settings_free(settings);
  }
}

// Runs the main loop until `done` holds, for 30 s at most; whether it came to hold.
bool spin_until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    if (g_main_context_iteration(nullptr, FALSE) == FALSE) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// How the last load of a view ended: none yet, or its failure's text ("" when it finished well).
struct LoadEnd {
  std::optional<std::string> failure;
  bool finished = false;
};

void watch_loads(WebKitWebView* view, LoadEnd& end) {
  connect_signal(
      view, "load-failed",
      [](WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) -> gboolean {
        static_cast<LoadEnd*>(data)->failure = error->message;
        return FALSE;
      },
      &end);
  connect_signal(
      view, "load-changed",
      [](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        if (event == WEBKIT_LOAD_FINISHED) static_cast<LoadEnd*>(data)->finished = true;
      },
      &end);
}

// The page's answer to a script, as text; none when the script failed.
std::optional<std::string> run_in_page(WebKitWebView* view, const char* body) {
  struct Result {
    bool done = false;
    std::optional<std::string> text;
  } result;
  webkit_web_view_call_async_javascript_function(
      view, body, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* async, gpointer data) {
        auto* out = static_cast<Result*>(data);
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), async, nullptr);
        if (value != nullptr) {
          gchar* text = jsc_value_to_string(value);
          out->text = text;
          g_free(text);
          g_object_unref(value);
        }
        out->done = true;
      },
      &result);
  if (!spin_until([&] { return result.done; })) return std::nullopt;
  return result.text;
}

// The window lets go of the view only after its "destroy", which ends the bridge, and a call on
// its way to the page holds the view as well: what the page does with such a view, post a call or
// load a page, reaches nothing of the bridge that is gone.
TEST_F(WebKitSetup, AViewThatOutlivesItsBridgeReachesNothingOfIt) {
  const context::ApplicationContext context = context::make_application_context();
  int calls = 0;
  auto bridge = std::make_unique<Bridge>(context, nullptr, [&calls](commands::Call) { ++calls; });
  WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_ref(bridge->view()));
  LoadEnd load;
  watch_loads(view, load);
  bridge->load_start_page();
  ASSERT_TRUE(spin_until([&] { return load.finished; }));
  ASSERT_EQ(load.failure, std::nullopt);
  const char* post = R"js(
    const channel = window.webkit?.messageHandlers?.quarnelith;
    if (channel) channel.postMessage('{"token": "t", "id": 1, "kind": "command", "name": "snapshot"}');
    return channel ? 'posted' : 'no channel';)js";
  ASSERT_EQ(run_in_page(view, post), "posted");
  ASSERT_TRUE(spin_until([&] { return calls == 1; }));

  bridge.reset();
  EXPECT_EQ(run_in_page(view, post), "no channel");
  load = {};
  webkit_web_view_reload(view);
  ASSERT_TRUE(spin_until([&] { return load.finished; }));
  EXPECT_EQ(load.failure, "the launcher's window is gone");
  EXPECT_EQ(calls, 1);
  g_object_unref(view);
}

}  // namespace
}  // namespace quarnelith::shell
