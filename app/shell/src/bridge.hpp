// The web view of the main window and everything between it and the program: the asset scheme,
// the navigation rules, the script message channel and the window operations of the page.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "quarnelith/commands/call.hpp"
#include "quarnelith/context/context.hpp"

namespace quarnelith::shell {

// Connects a capture-less lambda as a signal handler.
template <class Handler>
gulong connect_signal(gpointer instance, const char* signal, Handler handler, gpointer data) {
  return g_signal_connect(instance, signal, reinterpret_cast<GCallback>(+handler), data);
}

// What the bridge answers for a window operation; `json` is the JSON value or the refusal text.
struct OperationAnswer {
  bool ok = true;
  std::string json = "null";
};

// Is this address on the app's own origin (scheme and host exactly)?
bool is_app_uri(std::string_view uri);

// Links may leave the program only with these schemes.
bool is_external_link(std::string_view uri);

class Bridge {
 public:
  Bridge(const context::ApplicationContext& context, GtkWindow* window, std::function<void(commands::Call)> invoke);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  WebKitWebView* view() const { return view_; }
  void load_start_page();
  // Calls the page's event function with the event name and the payload text as arguments.
  void dispatch(const std::string& event, const std::string& payload_json);

  // The opener for links that leave the page; replaced by tests.
  std::function<std::expected<void, std::string>(const std::string&)> open_link;

 private:
  static void serve(WebKitURISchemeRequest* request, gpointer data);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data);
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data);
  OperationAnswer window_operation(const std::string& name, const std::string& args_json);

  const context::ApplicationContext& context_;
  GtkWindow* window_;
  std::function<void(commands::Call)> invoke_;
  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

}  // namespace quarnelith::shell
