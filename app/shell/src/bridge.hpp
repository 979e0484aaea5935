// The web view of the main window and everything between it and the program: the asset scheme,
// the navigation rules, the page's calls and their answers, and the window operations of the page.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "quarnelith/commands/call.hpp"
#include "quarnelith/context/context.hpp"
#include "quarnelith/shell/page_call.hpp"

namespace quarnelith::shell {

// Logs the exception being handled: one that a window, web view or main loop callback let out.
void log_escaped_exception() noexcept;

// The text of the exception being handled: what() of a standard exception, else "unknown
// exception". It lives as long as the handler that asks.
const char* escaped_exception_text() noexcept;

// No exception may unwind through GLib's, GTK's or WebKit's C frames. These run a callback's body
// and stop any exception at the boundary: it is logged, and the callback answers its zero value
// (FALSE, nullptr or 0: not handled).
template <class R, class... Args, class Body>
R guarded_call(const Body& body, Args... args) noexcept {
  try {
    return body(args...);
  } catch (...) {
    log_escaped_exception();
  }
  if constexpr (!std::is_void_v<R>) return R{};
}

template <auto Function, class R, class... Args>
R guarded_function(Args... args) noexcept {
  return guarded_call<R, Args...>(Function, args...);
}

template <auto Function, class R, class... Args>
constexpr auto guard_function(R (*)(Args...)) {
  return &guarded_function<Function, R, Args...>;
}

// A function for a C callback slot that runs `Function` behind the guard.
template <auto Function>
inline constexpr auto guarded = guard_function<Function>(Function);

template <class Handler, class R, class... Args>
R guarded_lambda(Args... args) noexcept {
  return guarded_call<R, Args...>(Handler{}, args...);
}

template <class Handler, class R, class... Args>
constexpr auto guard_lambda(R (*)(Args...)) {
  return &guarded_lambda<Handler, R, Args...>;
}

// A capture-less lambda as a function for a C callback slot, behind the guard.
template <class Handler>
constexpr auto guarded_handler(Handler handler) {
  return guard_lambda<Handler>(+handler);
}

// Connects a capture-less lambda as a signal handler, behind the guard.
template <class Handler>
gulong connect_signal(gpointer instance, const char* signal, Handler handler, gpointer data) {
  return g_signal_connect(instance, signal, reinterpret_cast<GCallback>(guarded_handler(handler)), data);
}

// Answers a request that must be finished exactly once. `build` makes the whole answer first;
// `finish` then gets it. When making it throws, the exception is logged and `fail` gets its text
// instead. Should `finish` or `fail` throw, that is only logged: either may have finished the
// request already, so nothing else is tried.
template <class Build, class Finish, class Fail>
void finish_once(const Build& build, const Finish& finish, const Fail& fail) noexcept {
  std::optional<std::invoke_result_t<const Build&>> answer;
  try {
    answer.emplace(build());
  } catch (...) {
    log_escaped_exception();
    try {
      fail(escaped_exception_text());
    } catch (...) {
      log_escaped_exception();
    }
    return;
  }
  try {
    finish(std::move(*answer));
  } catch (...) {
    log_escaped_exception();
  }
}

// What the bridge answers for a window operation; `json` is the JSON value or the refusal text.
struct OperationAnswer {
  bool ok = true;
  std::string json = "null";
};

// How much memory one of WebKit's processes for the page may use (`mib`) and at which fractions of
// it the process starts to give memory back: what it can do without (`conservative`), then all it
// can (`strict`), measured every `poll_seconds`. A limit too close to what the process holds at
// rest makes it collect all the time.
struct MemoryLimit {
  unsigned mib;
  double conservative;
  double strict;
  double poll_seconds;
};
// At rest, and after every dialog of the page was opened and closed, the web process holds 45 to
// 80 MiB of its own and the network process 11 MiB: each starts giving memory back at more than
// half again as much, so neither collects while the page rests, and gives back all it can only well
// above that. WebKit's own interval between measurements: each reads the process's whole memory
// map, and every 10 s already showed in the idle processes' CPU.
inline constexpr MemoryLimit kWebProcessMemory{.mib = 384, .conservative = 0.33, .strict = 0.5, .poll_seconds = 30};
inline constexpr MemoryLimit kNetworkProcessMemory{.mib = 128, .conservative = 0.33, .strict = 0.5, .poll_seconds = 30};

// WebKit's memory pressure settings for a process with this limit; the caller frees them.
WebKitMemoryPressureSettings* new_memory_pressure_settings(const MemoryLimit& limit);
// The web context of the page, one local document of our own: the document-browser cache model
// and the memory limits of its web process; the network process's limits are set for the program.
WebKitWebContext* new_page_web_context();
// The settings of the page's view: no page cache, nothing of a browser's the page does not use.
WebKitSettings* new_page_settings();

// Is this address on the app's own origin (scheme and host exactly)?
bool is_app_uri(std::string_view uri);

// What an answer needs of the bridge, used on the main thread only: the view while there is one,
// and the number of page loads it has committed.
struct PageLink {
  WebKitWebView* view = nullptr;
  std::uint64_t loads = 0;
};

class Bridge {
 public:
  Bridge(const context::ApplicationContext& context, GtkWindow* window, std::function<void(commands::Call)> invoke);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  WebKitWebView* view() const { return view_; }
  void load_start_page();
  // Told, on the main thread, why an event did not reach the page.
  using DispatchFailed = std::function<void(std::string_view)>;
  // Calls the page's event function with the event name and the payload text as arguments.
  // Without `failed`, a failure is only logged at debug.
  void dispatch(const std::string& event, const std::string& payload_json, DispatchFailed failed = {});

  // The opener for links that leave the page; replaced by tests.
  std::function<std::expected<void, std::string>(const std::string&)> open_link;

 private:
  static void serve(WebKitURISchemeRequest* request, gpointer data);
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer data);
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                            gpointer data);
  void take_call(std::string_view text);
  // Where the answer of the call goes; a call without an id gets a responder that drops it.
  commands::Responder responder(const PageCall& call) const;
  OperationAnswer window_operation(const std::string& name, const std::string& args_json);
  commands::Answer open_answer(const std::string& link);

  // What the asset scheme serves from. The web context keeps it, and may outlive the bridge
  // (WebKit offers no way to take a scheme back): the bridge empties it when it goes.
  struct SchemeLink {
    const context::ApplicationContext* context;
  };

  const context::ApplicationContext& context_;
  GtkWindow* window_;
  std::function<void(commands::Call)> invoke_;
  WebKitWebContext* web_context_ = nullptr;
  SchemeLink* scheme_link_ = nullptr;  // owned by the web context
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::shared_ptr<PageLink> link_ = std::make_shared<PageLink>();
  // The handlers that reach the bridge or its link; the view and its content manager may outlive
  // both (the window lets go of the view after its "destroy", a call on its way holds the view).
  gulong message_handler_ = 0;
  gulong policy_handler_ = 0;
  gulong load_handler_ = 0;
};

}  // namespace quarnelith::shell
