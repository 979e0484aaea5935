#include "bridge.hpp"

#include <expected>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quarnelith/commands/args.hpp"
#include "quarnelith/commands/bodies.hpp"
#include "quarnelith/commands/router.hpp"
#include "quarnelith/context/assets.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/shell/shell.hpp"
#include "quarnelith/text.hpp"

namespace quarnelith::shell {

namespace {

constexpr std::string_view kTarget = "quarnelith_launcher::shell";
constexpr const char* kChannel = "quarnelith";

// Is this the thread that runs the main loop, the only one that may touch GTK and WebKit?
bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

// Runs `function` with `data` on the main thread: here when this is it, else from the main loop.
// Never on another thread, even one that could take the loop's context while it is not running.
void run_on_main(GSourceFunc function, gpointer data) {
  if (on_main_thread()) function(data);
  else g_idle_add_full(G_PRIORITY_DEFAULT, function, data, nullptr);
}

// The arguments of a page function: named texts and numbers, the only kinds the web view passes
// (a flag goes as 1 or 0). A text must be UTF-8; one that is not goes with its faults replaced
// rather than not at all.
class PageArguments {
 public:
  PageArguments() { g_variant_dict_init(&dict_, nullptr); }
  PageArguments(const PageArguments&) = delete;
  PageArguments& operator=(const PageArguments&) = delete;
  ~PageArguments() {
    if (!ended_) g_variant_dict_clear(&dict_);
  }

  PageArguments& text(const char* key, const std::string& value) {
    GVariant* variant = text::is_valid_utf8(value) ? g_variant_new_string(value.c_str())
                                                   : g_variant_new_string(text::lossy_utf8(value).c_str());
    g_variant_dict_insert_value(&dict_, key, variant);
    return *this;
  }
  PageArguments& number(const char* key, double value) {
    g_variant_dict_insert_value(&dict_, key, g_variant_new_double(value));
    return *this;
  }
  GVariant* end() {
    ended_ = true;
    return g_variant_dict_end(&dict_);
  }

 private:
  GVariantDict dict_;
  bool ended_ = false;
};

// Calls `body` in the page with `arguments`. What the page gives back is let go of at once: the
// program keeps no script value of its own. `failed` hears, on the main thread, why the call did
// not happen or failed in the page.
void call_page(WebKitWebView* view, const char* body, PageArguments& arguments, Bridge::DispatchFailed failed) {
  auto* listener = new Bridge::DispatchFailed(std::move(failed));
  // WebKit copies the arguments into the call and leaves a floating variant floating: owned here,
  // they are released once the call has them, or every answer and event would stay in memory.
  GVariant* const owned = g_variant_ref_sink(arguments.end());
  webkit_web_view_call_async_javascript_function(
      view, body, -1, owned, nullptr, nullptr, nullptr,
      guarded_handler([](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Bridge::DispatchFailed> on_failure(static_cast<Bridge::DispatchFailed*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr) g_object_unref(value);
        if (error == nullptr) return;
        const std::string message = error->message;
        g_error_free(error);
        (*on_failure)(message);
      }),
      listener);
  g_variant_unref(owned);
}

// Does the view still show the app's own page?
bool shows_app_page(WebKitWebView* view) {
  const gchar* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  return uri != nullptr && is_app_uri(uri);
}

// Where the answer of one page call goes. Answered on the main thread, at most once: a second
// answer is dropped. Dropped unanswered (its command let go of it), it answers that the call
// ended without one, so the page's promise does not wait for ever. It is released on the main
// thread too, whichever thread lets go of it last (see `share_pending`).
class PendingCall {
 public:
  PendingCall(std::shared_ptr<const PageLink> link, std::string token, std::uint64_t id)
      : link_(std::move(link)), token_(std::move(token)), id_(id), load_(link_->loads) {}
  ~PendingCall() {
    if (!answered_) guarded_call<void>([this] { answer(commands::text_answer("the call ended without an answer")); });
  }
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  // The answer goes the way events go, so the two keep their order; the page parses its JSON
  // text. Not to a later page, which numbers its calls from 1 again, nor to another document.
  void answer(const commands::Answer& answer) {
    if (answered_) {
      log::debug(kTarget, "a call answered again; the later answer is dropped");
      return;
    }
    answered_ = true;
    if (link_->loads != load_ || !shows_app_page(link_->view)) {
      log::debug(kTarget, "an answer for a page that is gone is dropped");
      return;
    }
    PageArguments arguments;
    arguments.text("token", token_)
        .number("id", static_cast<double>(id_))
        .number("ok", answer.ok ? 1 : 0)
        .text("json", answer.json);
    call_page(link_->view, "window.__QUARNELITH_ANSWER__(token, id, ok, json);", arguments,
              [](std::string_view failure) { log::debug(kTarget, "answer not delivered: {}", failure); });
  }

 private:
  std::shared_ptr<const PageLink> link_;
  std::string token_;
  std::uint64_t id_;
  std::uint64_t load_;  // the page load the call came from
  bool answered_ = false;
};

gboolean delete_pending(gpointer data) {
  delete static_cast<PendingCall*>(data);
  return G_SOURCE_REMOVE;
}

// A pending call that any thread may hold and drop: the last owner's release is carried to the
// main thread.
std::shared_ptr<PendingCall> share_pending(std::shared_ptr<const PageLink> link, const PageCall& call) {
  return {new PendingCall(std::move(link), call.token, *call.id),
          [](PendingCall* pending) { run_on_main(guarded<&delete_pending>, pending); }};
}

struct Delivery {
  std::shared_ptr<PendingCall> pending;
  commands::Answer answer;
};

gboolean deliver_answer(gpointer data) {
  std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
  delivery->pending->answer(delivery->answer);
  return G_SOURCE_REMOVE;
}

// A file of the page as the asset scheme sends it, made whole before the request is finished.
struct PageFile {
  std::unique_ptr<std::string> bytes;
  std::string type;
  std::string policy;  // the Content-Security-Policy of an HTML file
};

// The file a request asks for, or why it gets none.
using PageAnswer = std::expected<PageFile, const char*>;

PageAnswer page_answer(const context::ApplicationContext& context, WebKitURISchemeRequest* request) {
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  if (uri == nullptr || !is_app_uri(uri)) return std::unexpected("not the app's origin");
  const gchar* path = webkit_uri_scheme_request_get_path(request);
  auto hit = context.assets->resolve(path ? path : "/");
  std::optional<std::string> bytes = hit ? context::decompress(hit->brotli) : std::nullopt;
  if (!bytes) return std::unexpected("no such file in the page");
  std::string type(context::content_type(hit->path, *bytes));
  std::string policy = type == "text/html" ? context::complete_policy(context, hit->path) : std::string();
  return PageFile{std::make_unique<std::string>(std::move(*bytes)), std::move(type), std::move(policy)};
}

// Finishes the request with the error, which it frees.
void finish_with_error(WebKitURISchemeRequest* request, GError* error) {
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Only C calls from here: the answer is whole, and the request is finished with it.
void finish_with_file(WebKitURISchemeRequest* request, PageFile file) {
  const gsize size = file.bytes->size();
  std::string* owned = file.bytes.release();
  GBytes* body = g_bytes_new_with_free_func(
      owned->data(), owned->size(), +[](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  g_bytes_unref(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, file.type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", file.type.c_str());
  if (file.type == "text/html") soup_message_headers_append(headers, "Content-Security-Policy", file.policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

WebKitMemoryPressureSettings* new_memory_pressure_settings(const MemoryLimit& limit) {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, limit.mib);
  // WebKit refuses a conservative threshold that is not below the strict one at the moment it is
  // set, and a strict one not above the conservative: which goes first depends on its defaults.
  if (limit.conservative < webkit_memory_pressure_settings_get_strict_threshold(settings)) {
    webkit_memory_pressure_settings_set_conservative_threshold(settings, limit.conservative);
    webkit_memory_pressure_settings_set_strict_threshold(settings, limit.strict);
  } else {
    webkit_memory_pressure_settings_set_strict_threshold(settings, limit.strict);
    webkit_memory_pressure_settings_set_conservative_threshold(settings, limit.conservative);
  }
  webkit_memory_pressure_settings_set_poll_interval(settings, limit.poll_seconds);
  return settings;
}

WebKitWebContext* new_page_web_context() {
  // WebKit applies these to every network process started after the call, so before the context.
  WebKitMemoryPressureSettings* network = new_memory_pressure_settings(kNetworkProcessMemory);
  webkit_website_data_manager_set_memory_pressure_settings(network);
  webkit_memory_pressure_settings_free(network);
  WebKitMemoryPressureSettings* web = new_memory_pressure_settings(kWebProcessMemory);
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", web, nullptr));
  webkit_memory_pressure_settings_free(web);
  // One page of our own with its files in memory: a browser's caches, sized for many sites, hold
  // nothing useful here. The document-viewer model would turn WebKit's memory cache off, and every
  // view shown again would load its pictures anew and draw them a frame or more after the rest;
  // this one keeps a picture the page no longer shows, so going back to a view draws it at once.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  return context;
}

WebKitSettings* new_page_settings() {
  WebKitSettings* settings = webkit_settings_new();
  g_object_set(settings, "enable-developer-extras", FALSE, "enable-caret-browsing", FALSE,
               "javascript-can-open-windows-automatically", FALSE, "enable-back-forward-navigation-gestures", FALSE,
               "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
               "enable-html5-local-storage", TRUE, "enable-write-console-messages-to-stdout", FALSE,
               // The page never navigates, so there is no page to keep for going back to.
               "enable-page-cache", FALSE, nullptr);
  return settings;
}

bool is_app_uri(std::string_view uri) {
  const std::string prefix = std::string(context::kAssetOrigin) + "/";
  return uri.starts_with(prefix) || uri == context::kAssetOrigin;
}

const char* escaped_exception_text() noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void log_escaped_exception() noexcept {
  try {
    log::error(kTarget, "a callback of the window failed: {}", escaped_exception_text());
  } catch (...) {
    // Not even the log line could be written; the guard still holds.
  }
}

Bridge::Bridge(const context::ApplicationContext& context, GtkWindow* window,
               std::function<void(commands::Call)> invoke)
    : context_(context), window_(window), invoke_(std::move(invoke)) {
  web_context_ = new_page_web_context();
  const std::string scheme(context::kAssetScheme);
  scheme_link_ = new SchemeLink{&context_};
  webkit_web_context_register_uri_scheme(
      web_context_, scheme.c_str(), guarded<&Bridge::serve>, scheme_link_,
      +[](gpointer link) { delete static_cast<SchemeLink*>(link); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  content_ = webkit_user_content_manager_new();
  for (const auto& source : context_.injected_scripts) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
  }
  // Calls come as texts and their answers go back as events do: no script value of the page is
  // kept past the handler that reads it, and the program makes none of its own.
  webkit_user_content_manager_register_script_message_handler(content_, kChannel);
  message_handler_ =
      g_signal_connect(content_, "script-message-received::quarnelith", G_CALLBACK(guarded<&Bridge::on_message>), this);

  WebKitSettings* settings = new_page_settings();
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                       content_, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_ref_sink(view_);

  const auto& bg = context_.window.background;
  GdkRGBA background{bg.r / 255.0, bg.g / 255.0, bg.b / 255.0, 1.0};
  webkit_web_view_set_background_color(view_, &background);

  policy_handler_ = g_signal_connect(view_, "decide-policy", G_CALLBACK(guarded<&Bridge::on_policy>), this);
  connect_signal(
      view_, "context-menu", []() -> gboolean { return TRUE; }, nullptr);
  connect_signal(
      view_, "create", []() -> GtkWidget* { return nullptr; }, nullptr);
  connect_signal(
      view_, "print", []() -> gboolean { return TRUE; }, nullptr);
  connect_signal(
      view_, "permission-request",
      [](WebKitWebView*, WebKitPermissionRequest* request) -> gboolean {
        webkit_permission_request_deny(request);
        return TRUE;
      },
      nullptr);
  // Back and forward mouse buttons would leave the page's own history.
  connect_signal(
      view_, "button-press-event",
      [](GtkWidget*, GdkEventButton* event) -> gboolean { return event->button == 8 || event->button == 9; }, nullptr);
  // A file dragged from the desktop onto the window does nothing.
  gtk_drag_dest_unset(GTK_WIDGET(view_));
  // Each page load numbers its calls from 1: the answers of an earlier load must not reach it.
  link_->view = view_;
  load_handler_ = connect_signal(
      view_, "load-changed",
      [](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        if (event == WEBKIT_LOAD_COMMITTED) ++static_cast<PageLink*>(data)->loads;
      },
      link_.get());

  open_link = [](const std::string& uri) { return DesktopOpener().open(uri); };
}

Bridge::~Bridge() {
  link_->view = nullptr;  // calls still waiting for their answers now have nowhere to go
  if (view_ != nullptr) {
    g_signal_handler_disconnect(view_, policy_handler_);
    g_signal_handler_disconnect(view_, load_handler_);
    g_object_unref(view_);
  }
  if (content_ != nullptr) {
    g_signal_handler_disconnect(content_, message_handler_);
    webkit_user_content_manager_unregister_script_message_handler(content_, kChannel);
    g_object_unref(content_);
  }
  if (scheme_link_ != nullptr) scheme_link_->context = nullptr;
  if (web_context_ != nullptr) g_object_unref(web_context_);
}

void Bridge::load_start_page() {
  const std::string uri = std::string(context::kAssetOrigin) + context_.window.start_path;
  webkit_web_view_load_uri(view_, uri.c_str());
}

void Bridge::dispatch(const std::string& event, const std::string& payload_json, DispatchFailed failed) {
  if (!shows_app_page(view_)) {
    if (failed) failed("the web view does not show the launcher's page");
    return;
  }
  if (!failed) failed = [](std::string_view failure) { log::debug(kTarget, "event not delivered: {}", failure); };
  PageArguments arguments;
  arguments.text("event", event).text("payload", payload_json);
  call_page(view_, "if (window.__QUARNELITH_DISPATCH__) window.__QUARNELITH_DISPATCH__(event, payload);", arguments,
            std::move(failed));
}

void Bridge::serve(WebKitURISchemeRequest* request, gpointer data) {
  const context::ApplicationContext* context = static_cast<SchemeLink*>(data)->context;
  if (context == nullptr) {
    finish_with_error(request, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the launcher's window is gone"));
    return;
  }
  finish_once([&] { return page_answer(*context, request); },
              [request](PageAnswer answer) {
                if (answer) finish_with_file(request, std::move(*answer));
                else finish_with_error(request, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, answer.error()));
              },
              [request](const char* what) {
                finish_with_error(
                    request, g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "the page file could not be served: %s", what));
              });
}

gboolean Bridge::on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && is_app_uri(uri)) webkit_policy_decision_use(decision);
      else webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: webkit_policy_decision_ignore(decision); return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // The page has no frames; only its own main document is shown.
      const gchar* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
      if (webkit_response_policy_decision_is_main_frame_main_resource(response) && uri != nullptr && is_app_uri(uri))
        webkit_policy_decision_use(decision);
      else webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    default: webkit_policy_decision_ignore(decision); return TRUE;
  }
}

void Bridge::on_message(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer data) {
  // The text is read while the message lives; nothing of the message is kept.
  JSCValue* value = webkit_javascript_result_get_js_value(message);
  if (value == nullptr || !jsc_value_is_string(value)) {
    log::debug(kTarget, "a page message that is no text is dropped");
    return;
  }
  const std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_string(value), &g_free);
  static_cast<Bridge*>(data)->take_call(text ? std::string_view(text.get()) : std::string_view());
}

commands::Responder Bridge::responder(const PageCall& call) const {
  if (!call.id) return [](commands::Answer) {};
  // Any thread may answer, late or more than once, and drop this callback: the answer and the
  // release both happen on the main thread.
  return [pending = share_pending(link_, call)](commands::Answer answer) {
    run_on_main(guarded<&deliver_answer>, new Delivery{pending, std::move(answer)});
  };
}

void Bridge::take_call(std::string_view text) {
  ReadCall read = read_page_call(text);
  const commands::Responder respond = responder(read.call);
  // Only the app's own page in the main window reaches the program.
  if (!shows_app_page(view_) || context_.window.label != "main")
    return respond(commands::text_answer("calls are accepted only from the launcher's own page"));
  if (read.refusal) return respond(commands::text_answer(*read.refusal));
  PageCall& call = read.call;
  if (call.kind == "command") {
    commands::Call command{.name = std::move(call.name), .args_json = std::move(call.args), .respond = respond};
    if (invoke_) invoke_(std::move(command));
    else respond(commands::not_found_answer(command.name));
    return;
  }
  if (call.kind == "window") {
    const OperationAnswer answer = window_operation(call.name, call.args.value_or("{}"));
    return respond({.ok = answer.ok, .json = answer.json});
  }
  if (call.kind == "open") return respond(open_answer(call.name));
  respond(commands::text_answer(fmt::format("unknown call kind {}", commands::echoed_name(call.kind))));
}

// The same rule as the page's open_external, answered with the same error.
commands::Answer Bridge::open_answer(const std::string& link) {
  const auto checked = commands::external_link(link);
  if (!checked) return commands::error_answer(checked.error());
  auto opened = open_link(*checked);
  return opened ? commands::null_answer() : commands::text_answer(opened.error());
}

OperationAnswer Bridge::window_operation(const std::string& name, const std::string& args_json) {
  const auto operation = context::permitted_window_operation(name);
  if (!operation)
    return {
        .ok = false,
        .json = commands::text_answer(fmt::format("window operation {} is not permitted", commands::echoed_name(name)))
                    .json};
  GtkWindow* window = window_;
  switch (*operation) {
    case context::WindowOperation::listen:
    case context::WindowOperation::unlisten: {
      const auto args = nlohmann::json::parse(args_json, nullptr, false);
      if (!args.is_object() || !args.contains("event") || !args["event"].is_string())
        return {.ok = false, .json = commands::text_answer("missing required key event").json};
      return {};
    }
    case context::WindowOperation::minimize: gtk_window_iconify(window); return {};
    case context::WindowOperation::toggle_maximize:
    case context::WindowOperation::internal_toggle_maximize:
      if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
      else if (gtk_window_get_resizable(window)) gtk_window_maximize(window);
      return {};
    case context::WindowOperation::is_maximized:
      return {.ok = true, .json = gtk_window_is_maximized(window) ? "true" : "false"};
    case context::WindowOperation::close: gtk_window_close(window); return {};
    case context::WindowOperation::start_dragging: {
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      int x = 0, y = 0;
      if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
      return {};
    }
  }
  return {};
}

}  // namespace quarnelith::shell
