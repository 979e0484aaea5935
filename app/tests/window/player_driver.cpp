// The real program, its real page and its real set-up, pointed at loopback servers, for a test
// that plays it as a player would (player_run.cpp). Two things differ from quarnelith-launcher:
//   - the built-in settings come from the environment: QUARNELITH_PLAYER_BASE_URL (content
//     endpoint), QUARNELITH_PLAYER_ALLOWED (allowed hosts), QUARNELITH_PLAYER_KEY (one trusted
//     manifest key, ID:BASE64) and QUARNELITH_PLAYER_CA (the servers' certificate authority);
//   - each line on standard input is a JSON string holding the body of an async script function,
//     run in the page; its value comes back on standard output as "EVAL <n> <json>" (or
//     "EVAL <n> !<error>"), n counting the lines from 1. The test reads the page through it and
//     finds where to click; the clicks and keys themselves go through the window (xdotool). The
//     line {"webViewSetup": true} is answered the same way with how the program set up its web
//     view: {"cacheModel": ..., "pageCache": ..., "backForwardLength": ..., "backItems": ...}.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include "quarnelith/context/context.hpp"
#include "quarnelith/entry/entry.hpp"

namespace {

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

quarnelith::main::BuiltInSettings loopback_settings() {
  quarnelith::main::BuiltInSettings settings;
  settings.content_base_url = variable("QUARNELITH_PLAYER_BASE_URL");
  settings.allowed_hosts = variable("QUARNELITH_PLAYER_ALLOWED");
  const std::string key = variable("QUARNELITH_PLAYER_KEY");
  if (const auto colon = key.find(':'); colon != std::string::npos)
    settings.trusted_keys.push_back({key.substr(0, colon), key.substr(colon + 1)});
  settings.extra_ca_file = variable("QUARNELITH_PLAYER_CA");
  return settings;
}

WebKitWebView* find_web_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  WebKitWebView* found = nullptr;
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) found = find_web_view(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

struct Evaluation {
  int number;
  std::string body;
  bool setup = false;  // the web view's setup rather than a script
};

// The program's web view, in the first window that has one.
WebKitWebView* program_web_view() {
  WebKitWebView* view = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr && view == nullptr; w = w->next) view = find_web_view(GTK_WIDGET(w->data));
  g_list_free(windows);
  return view;
}

std::string web_view_setup(WebKitWebView* view) {
  const auto model = webkit_web_context_get_cache_model(webkit_web_view_get_context(view));
  WebKitBackForwardList* history = webkit_web_view_get_back_forward_list(view);
  GList* back = webkit_back_forward_list_get_back_list(history);
  const nlohmann::json setup = {
      {"cacheModel", model == WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER    ? "document-viewer"
                     : model == WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER ? "document-browser"
                                                                    : "web-browser"},
      {"pageCache", webkit_settings_get_enable_page_cache(webkit_web_view_get_settings(view)) != FALSE},
      {"backForwardLength", webkit_back_forward_list_get_length(history)},
      {"backItems", g_list_length(back)}};
  g_list_free(back);
  return setup.dump();
}

// The page's answer to one script, as one line.
void print_answer(GObject* source, GAsyncResult* result, gpointer data) {
  auto* job = static_cast<Evaluation*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  std::string answer = "EVAL " + std::to_string(job->number) + " ";
  if (value != nullptr) {
    gchar* text = jsc_value_to_string(value);
    answer += text;
    g_free(text);
    g_object_unref(value);
  } else {
    answer += std::string("!") + (error != nullptr ? error->message : "no value");
  }
  if (error != nullptr) g_error_free(error);
  for (char& c : answer)
    if (c == '\n') c = ' ';
  print_line(answer);
  delete job;
}

// On the main thread: runs one script in the page of the first window that has a web view.
gboolean evaluate(gpointer data) {
  auto* job = static_cast<Evaluation*>(data);
  WebKitWebView* view = program_web_view();
  if (view == nullptr || job->setup) {
    print_line("EVAL " + std::to_string(job->number) + " " +
               (view == nullptr ? "!no web view yet" : web_view_setup(view)));
    delete job;
    return G_SOURCE_REMOVE;
  }
  const std::string wrapped = "const value = await (async () => {" + job->body +
                              "\n})(); return JSON.stringify(value === undefined ? null : value);";
  webkit_web_view_call_async_javascript_function(view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                 print_answer, job);
  return G_SOURCE_REMOVE;
}

// Reads scripts until the test closes standard input; the program's end does not wait for it.
void read_scripts() {
  int number = 0;
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    const nlohmann::json body = nlohmann::json::parse(line, nullptr, false);
    ++number;
    const bool setup = body.is_object() && body.value("webViewSetup", false);
    if (!body.is_string() && !setup) {
      print_line("EVAL " + std::to_string(number) + " !not a JSON string");
      continue;
    }
    // Always through the loop, so the page is only touched on the thread that owns it.
    g_idle_add(evaluate, new Evaluation{number, setup ? std::string() : body.get<std::string>(), setup});
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::thread(read_scripts).detach();
  return quarnelith::main::run(argc, argv, quarnelith::context::make_application_context, {}, loopback_settings());
}
