#include "bridge.hpp"

#include <expected>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quarnelith/commands/bodies.hpp"
#include "quarnelith/context/assets.hpp"
#include "quarnelith/error_json.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/shell/shell.hpp"

namespace quarnelith::shell {

namespace {

constexpr std::string_view kTarget = "quarnelith_launcher::shell";
constexpr const char* kChannel = "quarnelith";

std::string json_text(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

// Is this the thread that runs the main loop, the only one that may touch GTK and WebKit?
bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

// Runs `function` with `data` on the main thread: here when this is it, else from the main loop.
// Never on another thread, even one that could take the loop's context while it is not running.
void run_on_main(GSourceFunc function, gpointer data) {
  if (on_main_thread()) function(data);
  else g_idle_add_full(G_PRIORITY_DEFAULT, function, data, nullptr);
}

// The script context the answers are made in: one for the whole run, made and used on the main
// thread only and never released. Each page message comes in a context of its own, whose engine
// is torn down when its last reference goes; a reply that kept it until a late answer tore an
// engine down long after its message and crashed in it, so nothing of a message's context is
// kept beyond its handler.
JSCContext* answer_context() {
  static JSCContext* const context = jsc_context_new();
  return context;
}

// The reply channel of one page call. Answered on the main thread, at most once: a second
// answer is dropped. Its WebKit object is released on the main thread too, whichever thread lets
// go of it last (see `share_pending`).
struct PendingReply {
  WebKitScriptMessageReply* reply;
  bool answered = false;
  explicit PendingReply(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}
  ~PendingReply() {
    // A call that nobody answered (its command dropped it) still gets an answer, so the page's
    // promise does not wait for ever.
    if (!answered) webkit_script_message_reply_return_error_message(reply, "the call ended without an answer");
    webkit_script_message_reply_unref(reply);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // The bridge script turns {ok, value} into a resolution and {ok: false, error} into a rejection
  // with the error value itself, so error objects arrive as objects and texts as texts.
  void answer(const commands::Answer& answer) {
    if (answered) {
      log::debug(kTarget, "a call answered again; the later answer is dropped");
      return;
    }
    answered = true;
    const std::string envelope = answer.ok ? fmt::format(R"({{"ok":true,"value":{}}})", answer.json)
                                           : fmt::format(R"({{"ok":false,"error":{}}})", answer.json);
    JSCValue* value = jsc_value_new_from_json(answer_context(), envelope.c_str());
    if (value == nullptr) {
      webkit_script_message_reply_return_error_message(reply, "the program gave an answer that is not JSON");
      return;
    }
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

gboolean delete_pending(gpointer data) {
  delete static_cast<PendingReply*>(data);
  return G_SOURCE_REMOVE;
}

// A pending reply that any thread may hold and drop: the last owner's release is carried to the
// main thread.
std::shared_ptr<PendingReply> share_pending(WebKitScriptMessageReply* reply) {
  return {new PendingReply(reply), [](PendingReply* pending) { run_on_main(guarded<&delete_pending>, pending); }};
}

struct Delivery {
  std::shared_ptr<PendingReply> pending;
  commands::Answer answer;
};

gboolean deliver_answer(gpointer data) {
  std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
  delivery->pending->answer(delivery->answer);
  return G_SOURCE_REMOVE;
}

std::optional<std::string> string_property(JSCValue* object, const char* key) {
  JSCValue* value = jsc_value_object_get_property(object, key);
  std::optional<std::string> out;
  if (value != nullptr && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    out = text;
    g_free(text);
  }
  if (value != nullptr) g_object_unref(value);
  return out;
}

bool bool_property(JSCValue* object, const char* key) {
  JSCValue* value = jsc_value_object_get_property(object, key);
  const bool out = value != nullptr && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  if (value != nullptr) g_object_unref(value);
  return out;
}

void refuse(WebKitScriptMessageReply* reply, std::string_view text) {
  PendingReply(reply).answer({.ok = false, .json = json_text(text)});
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
  GBytes* body = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                            +[](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  g_bytes_unref(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, file.type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", file.type.c_str());
  if (file.type == "text/html")
    soup_message_headers_append(headers, "Content-Security-Policy", file.policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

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

Bridge::Bridge(const context::ApplicationContext& context, GtkWindow* window, std::function<void(commands::Call)> invoke)
    : context_(context), window_(window), invoke_(std::move(invoke)) {
  web_context_ = webkit_web_context_new();
  // One page of our own with its files in memory: a browser's caches, sized for many sites, hold
  // nothing useful here. Unlike the document-viewer model, this one keeps a picture the page no
  // longer shows, so going back to a view draws its pictures at once.
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  const std::string scheme(context::kAssetScheme);
  webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), guarded<&Bridge::serve>, this, nullptr);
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
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kChannel, nullptr);
  g_signal_connect(content_, "script-message-with-reply-received::quarnelith", G_CALLBACK(guarded<&Bridge::on_message>), this);

  WebKitSettings* settings = webkit_settings_new();
  g_object_set(settings, "enable-developer-extras", FALSE, "enable-caret-browsing", FALSE,
               "javascript-can-open-windows-automatically", FALSE, "enable-back-forward-navigation-gestures", FALSE,
               "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
               "enable-html5-local-storage", TRUE, "enable-write-console-messages-to-stdout", FALSE,
               // The page never navigates, so there is no page to keep for going back to.
               "enable-page-cache", FALSE, nullptr);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                       content_, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_ref_sink(view_);

  const auto& bg = context_.window.background;
  GdkRGBA background{bg.r / 255.0, bg.g / 255.0, bg.b / 255.0, 1.0};
  webkit_web_view_set_background_color(view_, &background);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(guarded<&Bridge::on_policy>), this);
  connect_signal(view_, "context-menu", []() -> gboolean { return TRUE; }, nullptr);
  connect_signal(view_, "create", []() -> GtkWidget* { return nullptr; }, nullptr);
  connect_signal(view_, "print", []() -> gboolean { return TRUE; }, nullptr);
  connect_signal(view_, "permission-request", [](WebKitWebView*, WebKitPermissionRequest* request) -> gboolean {
                     webkit_permission_request_deny(request);
                     return TRUE;
                   }, nullptr);
  // Back and forward mouse buttons would leave the page's own history.
  connect_signal(view_, "button-press-event", [](GtkWidget*, GdkEventButton* event) -> gboolean {
                     return event->button == 8 || event->button == 9;
                   }, nullptr);
  // A file dragged from the desktop onto the window does nothing.
  gtk_drag_dest_unset(GTK_WIDGET(view_));

  open_link = [](const std::string& uri) { return DesktopOpener().open(uri); };
}

Bridge::~Bridge() {
  if (view_ != nullptr) g_object_unref(view_);
  if (content_ != nullptr) g_object_unref(content_);
  if (web_context_ != nullptr) g_object_unref(web_context_);
}

void Bridge::load_start_page() {
  const std::string uri = std::string(context::kAssetOrigin) + context_.window.start_path;
  webkit_web_view_load_uri(view_, uri.c_str());
}

void Bridge::dispatch(const std::string& event, const std::string& payload_json, DispatchFailed failed) {
  const gchar* uri = webkit_web_view_get_uri(view_);
  if (uri == nullptr || !is_app_uri(uri)) {
    if (failed) failed("the web view does not show the launcher's page");
    return;
  }
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert(&arguments, "event", "s", event.c_str());
  g_variant_dict_insert(&arguments, "payload", "s", payload_json.c_str());
  webkit_web_view_call_async_javascript_function(
      view_, "if (window.__QUARNELITH_DISPATCH__) window.__QUARNELITH_DISPATCH__(event, payload);", -1,
      g_variant_dict_end(&arguments), nullptr, nullptr, nullptr,
      guarded_handler([](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<DispatchFailed> on_failure(static_cast<DispatchFailed*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr) g_object_unref(value);
        if (error == nullptr) return;
        const std::string message = error->message;
        g_error_free(error);
        if (*on_failure) (*on_failure)(message);
        else log::debug(kTarget, "event not delivered: {}", message);
      }),
      new DispatchFailed(std::move(failed)));
}

void Bridge::serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& context = static_cast<Bridge*>(data)->context_;
  finish_once([&] { return page_answer(context, request); },
              [request](PageAnswer answer) {
                if (answer) finish_with_file(request, std::move(*answer));
                else finish_with_error(request, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, answer.error()));
              },
              [request](const char* what) {
                finish_with_error(request, g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED,
                                                       "the page file could not be served: %s", what));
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
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // The page has no frames; only its own main document is shown.
      const gchar* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
      if (webkit_response_policy_decision_is_main_frame_main_resource(response) && uri != nullptr && is_app_uri(uri))
        webkit_policy_decision_use(decision);
      else webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    default:
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<Bridge*>(data);
  // Only the app's own page in the main window reaches the program.
  const gchar* page = webkit_web_view_get_uri(self->view_);
  if (page == nullptr || !is_app_uri(page) || self->context_.window.label != "main") {
    refuse(reply, "calls are accepted only from the launcher's own page");
    return TRUE;
  }
  if (!jsc_value_is_object(message)) {
    refuse(reply, "a call must be an object");
    return TRUE;
  }
  const auto kind = string_property(message, "kind");
  const auto name = string_property(message, "name");
  if (!kind || !name) {
    refuse(reply, "a call needs a kind and a name");
    return TRUE;
  }
  if (*kind == "command") {
    auto pending = share_pending(reply);
    commands::Call call;
    call.name = *name;
    if (!bool_property(message, "bytes")) call.args_json = string_property(message, "args").value_or("{}");
    // Any thread may answer, late or more than once, and drop this callback: the answer and the
    // release both happen on the main thread.
    call.respond = [pending = std::move(pending)](commands::Answer answer) {
      run_on_main(guarded<&deliver_answer>, new Delivery{pending, std::move(answer)});
    };
    if (self->invoke_) self->invoke_(std::move(call));
    else call.respond({.ok = false, .json = json_text(fmt::format("Command {} not found", *name))});
    return TRUE;
  }
  if (*kind == "window") {
    const OperationAnswer answer = self->window_operation(*name, string_property(message, "args").value_or("{}"));
    PendingReply(reply).answer({.ok = answer.ok, .json = answer.json});
    return TRUE;
  }
  if (*kind == "open") {
    // The same rule as the page's open_external, answered with the same error.
    const auto link = commands::external_link(*name);
    if (!link) {
      PendingReply(reply)
          .answer({.ok = false, .json = error::to_page_json(link.error()).dump()});
      return TRUE;
    }
    auto opened = self->open_link(*link);
    PendingReply(reply)
        .answer(opened ? commands::Answer{.ok = true, .json = "null"}
                       : commands::Answer{.ok = false, .json = json_text(opened.error())});
    return TRUE;
  }
  refuse(reply, fmt::format("unknown call kind {}", *kind));
  return TRUE;
}

OperationAnswer Bridge::window_operation(const std::string& name, const std::string& args_json) {
  if (!context::window_operation_permitted(name))
    return {.ok = false, .json = json_text(fmt::format("window operation {} is not permitted", name))};
  GtkWindow* window = window_;
  if (name == "listen" || name == "unlisten") {
    const auto args = nlohmann::json::parse(args_json, nullptr, false);
    if (!args.is_object() || !args.contains("event") || !args["event"].is_string())
      return {.ok = false, .json = json_text("missing required key event")};
    return {};
  }
  if (name == "minimize") gtk_window_iconify(window);
  else if (name == "toggle_maximize" || name == "internal_toggle_maximize") {
    if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
    else if (gtk_window_get_resizable(window)) gtk_window_maximize(window);
  } else if (name == "is_maximized") {
    return {.ok = true, .json = gtk_window_is_maximized(window) ? "true" : "false"};
  } else if (name == "close") {
    gtk_window_close(window);
  } else if (name == "start_dragging") {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    int x = 0, y = 0;
    if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
  }
  return {};
}

}  // namespace quarnelith::shell
