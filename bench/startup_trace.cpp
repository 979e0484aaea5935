// A preload library for bench/window: it stamps the launcher's start-up steps as they pass through
// GTK, GIO and WebKit, without a change to the program. Each step is one line "NANOSECONDS STEP
// [DETAIL]" (wall clock, so the bench can subtract its own start time) appended to the file named
// by BENCH_STARTUP_TRACE. Every wrapper calls the real function, found with RTLD_NEXT.
//   LD_PRELOAD=libstartup_trace.so BENCH_STARTUP_TRACE=FILE quarnelith-launcher
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

int trace_fd() {
  static const int fd = [] {
    const char* path = std::getenv("BENCH_STARTUP_TRACE");
    return path ? ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
  }();
  return fd;
}

// WebKit's helper processes inherit the preload; their steps are named after the process.
const char* process_prefix() {
  static const char* const prefix = [] {
    const char* name = program_invocation_short_name;
    if (std::strcmp(name, "WebKitWebProcess") == 0) return "web:";
    if (std::strcmp(name, "WebKitNetworkProcess") == 0) return "network:";
    return "";
  }();
  return prefix;
}

void stamp(const char* step, const char* detail = nullptr) {
  const int fd = trace_fd();
  if (fd < 0) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  char line[512];
  const int n = std::snprintf(line, sizeof line, "%lld %s%s%s%s\n",
                              static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec, process_prefix(), step,
                              detail ? " " : "", detail ? detail : "");
  if (n > 0) (void)!::write(fd, line, static_cast<size_t>(n < static_cast<int>(sizeof line) ? n : sizeof line - 1));
}

// Steps whose later repetitions are noise.
void stamp_once(std::atomic<bool>& done, const char* step, const char* detail = nullptr) {
  if (!done.exchange(true)) stamp(step, detail);
}

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  switch (event) {
    case WEBKIT_LOAD_STARTED: stamp("page-load-started"); break;
    case WEBKIT_LOAD_COMMITTED: stamp("page-committed"); break;
    case WEBKIT_LOAD_FINISHED: stamp("page-loaded"); break;
    default: break;
  }
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer) {
  static std::atomic<bool> done{false};
  stamp_once(done, "window-mapped");
  return FALSE;
}

}  // namespace

extern "C" {

// The dynamic loader has mapped and relocated every library when libc's start runs; the libraries'
// constructors come between it and main.
using MainFn = int (*)(int, char**, char**);
static MainFn real_main = nullptr;
static int traced_main(int argc, char** argv, char** envp) {
  stamp("main");
  return real_main(argc, argv, envp);
}
int __libc_start_main(MainFn main, int argc, char** argv, void (*init)(), void (*fini)(), void (*rtld_fini)(),
                      void* stack_end) {
  stamp("libc-start");
  real_main = main;
  using Start = int (*)(MainFn, int, char**, void (*)(), void (*)(), void (*)(), void*);
  return real<Start>("__libc_start_main")(traced_main, argc, argv, init, fini, rtld_fini, stack_end);
}

void g_set_prgname(const gchar* name) {
  stamp("shell-run");
  real<void (*)(const gchar*)>("g_set_prgname")(name);
}

gboolean g_application_register(GApplication* app, GCancellable* cancellable, GError** error) {
  const gboolean ok = real<decltype(&g_application_register)>("g_application_register")(app, cancellable, error);
  stamp("instance-name-taken");
  return ok;
}

gboolean gtk_init_check(int* argc, char*** argv) {
  const gboolean ok = real<decltype(&gtk_init_check)>("gtk_init_check")(argc, argv);
  stamp("display-opened");
  return ok;
}

WebKitWebContext* webkit_web_context_new(void) {
  stamp("web-context-new");
  return real<decltype(&webkit_web_context_new)>("webkit_web_context_new")();
}

void gtk_window_set_title(GtkWindow* window, const gchar* title) {
  static std::atomic<bool> done{false};
  if (!done.exchange(true)) {
    stamp("window-created");
    g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
  }
  real<decltype(&gtk_window_set_title)>("gtk_window_set_title")(window, title);
}

void webkit_web_view_load_uri(WebKitWebView* view, const gchar* uri) {
  stamp("load-uri", uri);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  real<decltype(&webkit_web_view_load_uri)>("webkit_web_view_load_uri")(view, uri);
}

GSubprocess* g_subprocess_launcher_spawnv(GSubprocessLauncher* launcher, const gchar* const* argv, GError** error) {
  const char* program = argv && argv[0] ? std::strrchr(argv[0], '/') : nullptr;
  stamp("spawn", program ? program + 1 : (argv && argv[0] ? argv[0] : "?"));
  GSubprocess* made =
      real<decltype(&g_subprocess_launcher_spawnv)>("g_subprocess_launcher_spawnv")(launcher, argv, error);
  stamp("spawned", program ? program + 1 : (argv && argv[0] ? argv[0] : "?"));
  return made;
}

// The asset scheme's handler asks for the path first and finishes with the response last, so the
// two stamps bracket one asset's lookup and decompression.
const gchar* webkit_uri_scheme_request_get_path(WebKitURISchemeRequest* request) {
  const gchar* path =
      real<decltype(&webkit_uri_scheme_request_get_path)>("webkit_uri_scheme_request_get_path")(request);
  stamp("asset-asked", path);
  return path;
}

void webkit_uri_scheme_request_finish_with_response(WebKitURISchemeRequest* request,
                                                    WebKitURISchemeResponse* response) {
  stamp("asset-answered",
        real<decltype(&webkit_uri_scheme_request_get_path)>("webkit_uri_scheme_request_get_path")(request));
  real<decltype(&webkit_uri_scheme_request_finish_with_response)>("webkit_uri_scheme_request_finish_with_response")(
      request, response);
}

void gtk_window_set_geometry_hints(GtkWindow* window, GtkWidget* widget, GdkGeometry* geometry, GdkWindowHints mask) {
  static std::atomic<int> calls{0};
  // The second minimum size is the one set-up's window fitting sets, near its end.
  if (calls.fetch_add(1) == 1) stamp("setup-fitted-window");
  real<decltype(&gtk_window_set_geometry_hints)>("gtk_window_set_geometry_hints")(window, widget, geometry, mask);
}

// Every answer to the page is stamped with its number: the first is the page's first call (its
// snapshot subscription), the ones after it show the round trips until ui_ready.
void stamp_answer() {
  static std::atomic<int> answers{0};
  const int n = answers.fetch_add(1) + 1;
  if (n == 1) stamp("first-command-answered");
  char number[16];
  std::snprintf(number, sizeof number, "%d", n);
  if (n <= 8) stamp("answered", number);
}

// Answers go to the page as events do, through a call of the bridge script's own function.
void webkit_web_view_call_async_javascript_function(WebKitWebView* view, const gchar* body, gssize length,
                                                    GVariant* arguments, const gchar* world, const gchar* source,
                                                    GCancellable* cancellable, GAsyncReadyCallback callback,
                                                    gpointer data) {
  if (body != nullptr && std::strstr(body, "__QUARNELITH_ANSWER__") != nullptr) stamp_answer();
  else stamp("event-pushed");
  real<decltype(&webkit_web_view_call_async_javascript_function)>("webkit_web_view_call_async_javascript_function")(
      view, body, length, arguments, world, source, cancellable, callback, data);
}

// The shell reads each call's text out of its message once, as the call arrives: the arrival is
// stamped, numbered as the answers are.
JSCValue* webkit_javascript_result_get_js_value(WebKitJavascriptResult* result) {
  static std::atomic<int> calls{0};
  const int n = calls.fetch_add(1) + 1;
  if (n <= 8) {
    char number[16];
    std::snprintf(number, sizeof number, "%d", n);
    stamp("asked", number);
  }
  return real<decltype(&webkit_javascript_result_get_js_value)>("webkit_javascript_result_get_js_value")(result);
}

// Each library loaded at run time, with how long its loading took (the caller seen by the loader
// is this library then, which matters only to a name without a slash found through the caller's
// run path: WebKit, GIO and Mesa load theirs by full path or by soname).
void* dlopen(const char* file, int mode) {
  const char* name = file ? std::strrchr(file, '/') : nullptr;
  stamp("dlopen", name ? name + 1 : (file ? file : "(self)"));
  void* handle = real<void* (*)(const char*, int)>("dlopen")(file, mode);
  stamp("dlopened", name ? name + 1 : (file ? file : "(self)"));
  return handle;
}

void gtk_window_present(GtkWindow* window) {
  static std::atomic<bool> done{false};
  stamp_once(done, "show-requested");
  real<decltype(&gtk_window_present)>("gtk_window_present")(window);
}

}  // extern "C"
