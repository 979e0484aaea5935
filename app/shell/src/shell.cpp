/*
 * Runs the launcher as a single-instance GTK application with one main window that holds the web
 * view. The first command line creates the window and runs set-up; those of later starts are
 * passed to the running instance. Requests to change the window or reach the page are mostly
 * posted to the main loop, where the window's pointers are tested first, since they are null
 * before the window exists and after it is destroyed. The visible, minimized and focused flags are
 * atomics, so that other threads can read them without posting.
 */
#include "quarnelith/shell/shell.hpp"

#include <sys/statvfs.h>

#include <cstdio>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "bridge.hpp"
#include "quarnelith/launcher/emitter.hpp"
#include "quarnelith/launcher/state.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/shell/window_state.hpp"

namespace quarnelith::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quarnelith_launcher::shell";

// A heap-allocated wrapper, because a GLib callback takes a single data pointer.
struct Job {
  std::function<void()> run;
};

gboolean run_job(gpointer data) {
  // Takes ownership before running, so the job is freed even when it throws. The guard then
  // answers FALSE, which is G_SOURCE_REMOVE, so a job that threw is not run again.
  std::unique_ptr<Job> job(static_cast<Job*>(data));
  job->run();
  return G_SOURCE_REMOVE;
}

// Browser shortcuts the page has no use for: find, caret browsing, developer tools, downloads,
// focus movement, reload, view source, open, print, and zoom.
bool is_browser_shortcut(const GdkEventKey* event) {
  // Drops Caps Lock, Num Lock and the like, which would otherwise count as modifiers.
  const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
  const bool ctrl = (mods & GDK_CONTROL_MASK) != 0, shift = (mods & GDK_SHIFT_MASK) != 0,
             alt = (mods & GDK_MOD1_MASK) != 0;
  // With Shift or Caps Lock a letter arrives in upper case; lowering it lets one case label match
  // both.
  const guint key = gdk_keyval_to_lower(event->keyval);
  // These keys are caught with whatever modifiers are held.
  switch (key) {
    case GDK_KEY_F3:
    case GDK_KEY_F5:
    case GDK_KEY_F6:
    case GDK_KEY_F7:
    case GDK_KEY_F12:
    case GDK_KEY_Reload:
    case GDK_KEY_Refresh:
    case GDK_KEY_Print:
    case GDK_KEY_Back:
    case GDK_KEY_Forward:
    case GDK_KEY_ZoomIn:
    case GDK_KEY_ZoomOut: return true;
    default: break;
  }
  if (alt && !ctrl && (key == GDK_KEY_d || key == GDK_KEY_Left || key == GDK_KEY_Right || key == GDK_KEY_Home))
    return true;
  if (!ctrl) return false;
  // Shift is not tested for this first group, since on many keyboard layouts plus needs it.
  switch (key) {
    case GDK_KEY_f:
    case GDK_KEY_g:
    case GDK_KEY_j:
    case GDK_KEY_r:
    case GDK_KEY_u:
    case GDK_KEY_o:
    case GDK_KEY_p:
    case GDK_KEY_l:
    case GDK_KEY_s:
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_minus:
    case GDK_KEY_0:
    case GDK_KEY_KP_Add:
    case GDK_KEY_KP_Subtract:
    case GDK_KEY_KP_0:
    case GDK_KEY_KP_Equal: return true;
    case GDK_KEY_i:
    case GDK_KEY_c:
    case GDK_KEY_k:
    case GDK_KEY_y: return shift;  // developer tools and downloads; Ctrl+C stays copy
    default: return false;
  }
}

// The dialog of a start that failed: the same text as on standard error, and a button to close.
GtkWidget* start_failure_dialog(std::string_view text) {
  // The view need not end in a null character, and GTK reads a C string. The text goes in through
  // "%s", so a percent sign in it is not taken as a format.
  const std::string message(text);
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Quarnelith");
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  return dialog;
}

}  // namespace

void report_start_failure(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  // GTK is initialised here only if no display is open yet. Without a display, the text on
  // standard error is the whole report.
  if (gdk_display_get_default() == nullptr && !gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* dialog = start_failure_dialog(text);
  // Blocks until the dialog is closed, running a nested main loop meanwhile: other events and
  // posted jobs can be handled before this returns.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

// The form in which the launcher entry signal of set_taskbar_progress names an application: by its
// desktop file, which must therefore be named after the identifier.
std::string launcher_entry_uri(std::string_view identifier) {
  return fmt::format("application://{}.desktop", identifier);
}

// Takes an absolute path or a full URI. A path becomes a file URI with special characters escaped,
// so a space turns into %20. Text without a scheme, such as docs/readme, is refused rather than
// resolved against the working directory.
std::expected<std::string, std::string> opener_uri(const std::string& target) {
  if (target.empty()) return std::unexpected(std::string("nothing to open"));
  if (target.starts_with('/')) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(target.c_str(), nullptr, &error);
    if (uri == nullptr) {
      // The message is copied before g_clear_error frees it.
      std::string text = error ? error->message : "not a file path";
      g_clear_error(&error);
      return std::unexpected(std::move(text));
    }
    std::string out = uri;
    g_free(uri);
    return out;
  }
  if (!g_uri_is_valid(target.c_str(), G_URI_FLAGS_NONE, nullptr))
    return std::unexpected(fmt::format("not an address or an absolute path: {}", target));
  return target;
}

// Success means that the launch was accepted; it does not tell whether the application then showed
// the target.
std::expected<void, std::string> DesktopOpener::open(const std::string& target) {
  auto uri = opener_uri(target);
  if (!uri) return std::unexpected(uri.error());
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri->c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "no application for this address";
    g_clear_error(&error);
    return std::unexpected(std::move(text));
  }
  return {};
}

// The state behind Shell. Apart from the atomics it has no lock and belongs to the main thread.
// The window's signal handlers and the posted jobs hold a plain pointer to it, so it must outlive
// both.
struct Shell::Impl {
  Shell* self = nullptr;
  const context::ApplicationContext* context = nullptr;
  Callbacks callbacks;
  GtkApplication* app = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  bool started = false;  // the first command line has created the window and run set-up
  bool setup_failed = false;
  // Set when set-up fails; run returns it in place of the status of the main loop.
  int exit_status = 0;
  // Empty when there is no place to keep the state; the window then starts from the configured
  // size and nothing is saved.
  std::optional<fs::path> state_file;
  std::unique_ptr<WindowStateTracker> tracker;
  std::unique_ptr<Bridge> bridge;
  // The size last sent to the page. Starting from 0 makes the first real size count as a change.
  int last_width = 0, last_height = 0;

  std::atomic<bool> visible{false}, minimized{false}, focused{false};

  void create_window();
  void restore_geometry();
  void set_icons();
  void set_background();
  void connect_signals();
  void attach_web_view();
  void save_state() {
    if (state_file && tracker) save_window_state(*state_file, tracker->state());
  }
  // The callback runs before this returns, so an event may point to a local variable of its
  // sender, as keep_open does.
  void window_event(const WindowEvent& event) {
    if (callbacks.on_window_event) callbacks.on_window_event(*self, event);
  }
};

Shell::Shell(const context::ApplicationContext& context, Callbacks callbacks)
    : context_(context), impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->context = &context_;
  impl_->callbacks = std::move(callbacks);
}

Shell::~Shell() {
  // Null if run was not called; otherwise this drops the reference that gtk_application_new gave.
  if (impl_->app != nullptr) g_object_unref(impl_->app);
}

void Shell::post(std::function<void()> job) {
  // When the calling thread owns the main context, as a signal handler does, the job runs before
  // post returns; otherwise it is usually queued for the main loop. Callers must not count on it
  // running later.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, guarded<&run_job>, new Job{std::move(job)}, nullptr);
}

// Gives up the application's name on the session bus, then runs `then` on the main loop, so that a
// process it starts can become the first instance instead of handing its arguments to this one.
// `then` runs without a bus too, and after a failed release, which is only logged.
void Shell::release_instance_name_then(std::function<void()> then) {
  post([impl = impl_.get(), then = std::move(then)] {
    GDBusConnection* bus = impl->app ? g_application_get_dbus_connection(G_APPLICATION(impl->app)) : nullptr;
    if (bus != nullptr) {
      GError* error = nullptr;
      // The call waits for the reply, which settles the release before `then`. Its result code is
      // not read; only a failed call is reported.
      GVariant* reply =
          g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "ReleaseName", g_variant_new("(s)", impl->context->identity.identifier.c_str()),
                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
      if (reply != nullptr) g_variant_unref(reply);
      if (error != nullptr) {
        log::warn(kTarget, "releasing the single-instance name: {}", error->message);
        g_error_free(error);
      }
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    then();
  });
}

// The order matters: the tracker made in restore_geometry must exist before the signals are
// connected, because their handlers use it unchecked. The bridge comes last, so the resize handler
// has to test for it.
void Shell::Impl::create_window() {
  const auto& settings = context->window;
  window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  // The application keeps running while it has a window, a hidden one too, and the main loop ends
  // once the window is destroyed.
  gtk_window_set_application(window, app);
  gtk_window_set_title(window, settings.title.c_str());
  gtk_window_set_decorated(window, settings.decorations);
  gtk_window_set_resizable(window, settings.resizable);
  gtk_widget_set_name(GTK_WIDGET(window), settings.label.c_str());

  restore_geometry();
  set_icons();
  set_background();
  connect_signals();
  attach_web_view();
}

// The minimum size, then the size, place and state the window had when it was last closed.
void Shell::Impl::restore_geometry() {
  const auto& settings = context->window;
  GdkGeometry hints{};
  hints.min_width = settings.min_width;
  hints.min_height = settings.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);

  WindowState initial{.width = settings.width, .height = settings.height};
  state_file = window_state_file(context->identity.identifier);
  if (state_file) {
    // A saved state replaces the configured size as a whole.
    if (auto kept = load_window_state(*state_file)) initial = *kept;
  }
  // The tracker starts from the state being restored, so closing before any window event writes
  // that same state back.
  tracker = std::make_unique<WindowStateTracker>(initial);
  gtk_window_set_default_size(window, initial.width, initial.height);
  // Both coordinates must be known. This tests that they are present, not their value, so a window
  // at 0, 0 is put back there.
  if (initial.x && initial.y) gtk_window_move(window, *initial.x, *initial.y);
  else gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  // Asked for after the default size, which stays the size the window returns to when it is no
  // longer maximized or fullscreen.
  if (initial.maximized) gtk_window_maximize(window);
  if (initial.fullscreen) gtk_window_fullscreen(window);
}

void Shell::Impl::set_icons() {
  // Every size, so that a panel or a HiDPI launcher grid picks its own rather than scaling one.
  // The pixbufs borrow the program's read-only rows.
  GList* icons = nullptr;
  for (const auto& icon : context->icons) {
    // Four bytes per pixel: an icon of size 32 needs 32 * 32 * 4 = 4096 bytes. One of another
    // length is skipped, as the pixbuf would trust the stated size and could read past the end.
    if (icon.rgba.size() != static_cast<std::size_t>(icon.size) * icon.size * 4) continue;
    icons = g_list_append(icons, gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.size,
                                                          icon.size, icon.size * 4, nullptr, nullptr));
  }
  gtk_window_set_icon_list(window, icons);
  // The window holds its own references to the pixbufs, so the list and ours can go.
  g_list_free_full(icons, g_object_unref);
}

void Shell::Impl::set_background() {
  const auto& settings = context->window;
  GtkCssProvider* css = gtk_css_provider_new();
  // Two hex digits per channel, with doubled braces for literal ones: 16, 32, 255 gives #1020ff.
  const std::string rule = fmt::format("window {{ background-color: #{:02x}{:02x}{:02x}; }}", settings.background.r,
                                       settings.background.g, settings.background.b);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  // Added to the style context of this one widget, so the rule does not reach other windows such
  // as dialogs.
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

void Shell::Impl::connect_signals() {
  // The handler runs before GTK passes the key to the focused web view; TRUE ends the event here,
  // so the view does not see the shortcut.
  connect_signal(
      window, "key-press-event",
      [](GtkWidget*, GdkEventKey* event, gpointer) -> gboolean { return is_browser_shortcut(event); }, nullptr);
  // The callback may set keep_open through the pointer. TRUE then stops GTK from destroying the
  // window, and nothing is saved.
  connect_signal(
      window, "delete-event",
      [](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        auto* impl = static_cast<Impl*>(data);
        bool keep_open = false;
        impl->window_event(
            {.label = impl->context->window.label, .kind = WindowEventKind::close_requested, .keep_open = &keep_open});
        if (!keep_open) impl->save_state();
        return keep_open;
      },
      this);
  // Also reached when the window is destroyed without a close request, hence a second save.
  // Clearing the bridge and the pointers turns jobs that are still queued into no-ops.
  connect_signal(
      window, "destroy",
      [](GtkWidget*, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        impl->save_state();
        impl->bridge.reset();
        impl->window = nullptr;
        impl->view = nullptr;
        impl->visible = false;
        impl->focused = false;
      },
      this);
  connect_signal(
      window, "configure-event",
      [](GtkWidget* widget, GdkEventConfigure*, gpointer data) -> gboolean {
        auto* impl = static_cast<Impl*>(data);
        int x = 0, y = 0, width = 0, height = 0;
        // GTK's own position and size are read rather than the event's, because they are the
        // values that gtk_window_move and the default size take back on the next start.
        gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
        gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
        impl->tracker->on_configure(x, y, width, height);
        // A plain move arrives here as well and is not sent to the page. The last size is recorded
        // only when there is a bridge, so a change that came before it is still sent with the next
        // event.
        if ((width != impl->last_width || height != impl->last_height) && impl->bridge) {
          impl->last_width = width;
          impl->last_height = height;
          impl->bridge->dispatch("window://resized", fmt::format(R"({{"width":{},"height":{}}})", width, height));
        }
        return FALSE;
      },
      this);
  // The minimized flag follows the window system here, so it is also right when the user or the
  // desktop minimizes or restores the window.
  connect_signal(
      window, "window-state-event",
      [](GtkWidget*, GdkEventWindowState* event, gpointer data) -> gboolean {
        auto* impl = static_cast<Impl*>(data);
        const auto state = event->new_window_state;
        impl->minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        impl->tracker->on_state((state & GDK_WINDOW_STATE_MAXIMIZED) != 0, (state & GDK_WINDOW_STATE_FULLSCREEN) != 0,
                                (state & GDK_WINDOW_STATE_ICONIFIED) != 0);
        return FALSE;
      },
      this);
  connect_signal(
      window, "map-event",
      [](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        static_cast<Impl*>(data)->visible = true;
        return FALSE;
      },
      this);
  connect_signal(
      window, "unmap-event",
      [](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        static_cast<Impl*>(data)->visible = false;
        return FALSE;
      },
      this);
  connect_signal(
      window, "notify::is-active",
      [](GObject* object, GParamSpec*, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        const bool active = gtk_window_is_active(GTK_WINDOW(object));
        // exchange stores the new value and returns the old one, so a notification without a real
        // change raises no second event.
        if (active == impl->focused.exchange(active)) return;
        // Clears the hint that request_user_attention may have set.
        if (active) gtk_window_set_urgency_hint(GTK_WINDOW(object), FALSE);
        impl->window_event(
            {.label = impl->context->window.label, .kind = WindowEventKind::focus_changed, .focused = active});
      },
      this);
}

// Makes the bridge, puts its view into the window and starts loading the page while the window is
// still hidden.
void Shell::Impl::attach_web_view() {
  bridge = std::make_unique<Bridge>(*context, window, callbacks.invoke);
  view = bridge->view();
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));  // the window itself stays hidden
  bridge->load_start_page();
}

int Shell::run(int argc, char** argv) {
  const auto& identity = context_.identity;
  // Set before GTK is initialised, which takes the program name from here.
  g_set_prgname(identity.identifier.c_str());
  g_set_application_name(identity.product_name.c_str());
  // With this flag the first start and later ones both arrive as "command-line" in the first
  // instance.
  impl_->app = gtk_application_new(identity.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);

  // Building failed: the error goes to the log, its file too, to standard error, and to a dialog
  // when the display is there.
  const auto failed_to_start = [this](std::string_view reason) {
    const std::string text = fmt::format("Quarnelith failed to start: {}", reason);
    // Both failures come before the usual call of on_startup further down, so it is made here and
    // still runs once.
    if (impl_->callbacks.on_startup) impl_->callbacks.on_startup();
    log::error("quarnelith_launcher", "{}", text);
    report_start_failure(text);
    return kBuildFailedStatus;
  };
  // The display first: registering as the first instance starts GTK, which ends the process with
  // a warning of its own when it cannot open a display.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return failed_to_start(display != nullptr && *display != '\0' ? fmt::format("cannot open display {}", display)
                                                                  : std::string("no display is set"));
  }
  GError* error = nullptr;
  // Registered by hand, so that it is known whether another instance runs before on_startup is
  // called or a window is made.
  if (!g_application_register(G_APPLICATION(impl_->app), nullptr, &error)) {
    const std::string reason = error ? error->message : "no application";
    g_clear_error(&error);
    return failed_to_start(reason);
  }
  // A second start leaves before on_startup.
  if (g_application_get_is_remote(G_APPLICATION(impl_->app))) {
    // The running instance gets the arguments and the working directory; this one ends.
    return g_application_run(G_APPLICATION(impl_->app), argc, argv);
  }
  // The program name and the window's class (both parts of WM_CLASS) are the identifier: the
  // desktop joins the window to the entry of the desktop file of that name, whose StartupWMClass
  // says the same. GDK's initialisation sets the class to the name with a capital first letter,
  // so the class is set after it, before any window exists.
  gdk_set_program_class(identity.identifier.c_str());
  if (impl_->callbacks.on_startup) impl_->callbacks.on_startup();

  connect_signal(
      impl_->app, "command-line",
      [](GApplication*, GApplicationCommandLine* line, gpointer data) -> int {
        auto* impl = static_cast<Impl*>(data);
        if (!impl->started) {
          // Set before the work, so that a later command line does not create a second window even
          // if creating the first one threw.
          impl->started = true;
          impl->create_window();
          if (impl->callbacks.setup) {
            if (auto done = impl->callbacks.setup(*impl->self); !done) {
              impl->exit_status = kSetupFailedStatus;
              // Must be set before the failure is reported: the dialog's nested main loop can
              // deliver the command line of a second start, which then returns early.
              impl->setup_failed = true;
              report_start_failure(fmt::format("error while setting up the launcher: {}", done.error().text()));
              g_application_quit(G_APPLICATION(impl->app));
            }
          }
          return 0;
        }
        // The launcher that could not set itself up has no window to raise: a second
        // start leaves the dialog that says why to speak for it.
        if (impl->setup_failed) return 0;
        std::vector<std::string> arguments;
        int count = 0;
        gchar** argv_list = g_application_command_line_get_arguments(line, &count);
        // The strings are copied before the array is freed. The first is the program name, as in
        // argv.
        for (int i = 0; i < count; ++i) arguments.emplace_back(argv_list[i]);
        g_strfreev(argv_list);
        const gchar* cwd = g_application_command_line_get_cwd(line);
        if (impl->callbacks.on_second_instance)
          impl->callbacks.on_second_instance(*impl->self, std::move(arguments), cwd ? cwd : "");
        return 0;
      },
      impl_.get());
  const int status = g_application_run(G_APPLICATION(impl_->app), argc, argv);
  // The handler answers 0 even when set-up failed, so the main loop's status alone would look like
  // success.
  return impl_->exit_status != 0 ? impl_->exit_status : status;
}

bool Shell::main_window_visible() { return impl_->visible.load(); }
bool Shell::main_window_minimized() { return impl_->minimized.load(); }
bool Shell::main_window_focused() { return impl_->focused.load(); }

void Shell::focus_main_window() {
  // The window counts as shown once it is asked to show: the status poll this request wakes must
  // not find it still hidden because the desktop has not mapped it yet.
  impl_->visible = true;
  impl_->minimized = false;
  post([impl = impl_.get()] {
    if (impl->window == nullptr) return;
    gtk_window_deiconify(impl->window);
    gtk_widget_show(GTK_WIDGET(impl->window));
    gtk_window_present(impl->window);
  });
}

// The minimized flag is not touched here; it changes when the window system reports the new state.
void Shell::minimize_main_window() {
  post([impl = impl_.get()] {
    if (impl->window != nullptr) gtk_window_iconify(impl->window);
  });
}

void Shell::request_user_attention() {
  post([impl = impl_.get()] {
    // An active window is skipped: the hint is cleared when focus arrives, and a window that
    // already has it would keep the hint.
    if (impl->window != nullptr && !gtk_window_is_active(impl->window)) gtk_window_set_urgency_hint(impl->window, TRUE);
  });
}

// Broadcasts the progress as a launcher entry signal on the session bus, for docks that listen to
// it. Progress is a mere extra, so a missing bus or a failed send is logged at debug.
void Shell::set_taskbar_progress(launcher::TaskbarStatus status, std::uint64_t percent) {
  post([impl = impl_.get(), status, percent] {
    if (impl->window == nullptr) return;
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(impl->app));
    if (bus == nullptr) {
      log::debug(kTarget, "taskbar progress: {}", "no session bus");
      return;
    }
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    const bool shown = status != launcher::TaskbarStatus::none;
    if (shown) {
      // Capped before the division: 42 gives 0.42 and 250 gives 1.0. For `none` the value is left
      // out and progress-visible is false, which hides the bar.
      const double fraction = static_cast<double>(std::min<std::uint64_t>(percent, 100)) / 100.0;
      g_variant_builder_add(&properties, "{sv}", "progress", g_variant_new_double(fraction));
    }
    g_variant_builder_add(&properties, "{sv}", "progress-visible", g_variant_new_boolean(shown));
    g_variant_builder_add(&properties, "{sv}", "urgent",
                          g_variant_new_boolean(status == launcher::TaskbarStatus::error));
    const std::string uri = launcher_entry_uri(impl->context->identity.identifier);
    GError* error = nullptr;
    if (!g_dbus_connection_emit_signal(bus, nullptr, "/com/canonical/unity/launcherentry/quarnelith",
                                       "com.canonical.Unity.LauncherEntry", "Update",
                                       g_variant_new("(sa{sv})", uri.c_str(), &properties), &error)) {
      log::debug(kTarget, "taskbar progress: {}", error ? error->message : "signal not sent");
      g_clear_error(&error);
    }
  });
}

void Shell::emit(std::string_view event, std::string payload_json) {
  // The event name is copied, since the caller's view may be gone when the job runs. The failure
  // handler holds a copy of its own, as it may be called after the job has ended.
  post([impl = impl_.get(), event = std::string(event), payload = std::move(payload_json)] {
    if (!impl->bridge) return;  // no window: no page to send it to, and nothing failed
    impl->bridge->dispatch(event, payload, [event](std::string_view failure) {
      if (event == launcher::kSnapshotEvent) log::warn(launcher::kLogTarget, "cannot emit snapshot: {}", failure);
      else log::warn(launcher::kLogTarget, "cannot emit {}: {}", event, failure);
    });
  });
}

// The block count is in units of the fragment size; the block size stands in when that is 0. 1000
// blocks of 4096 give 4096000 bytes. A product beyond 64 bits becomes the largest value instead of
// wrapping to a small one.
std::uint64_t available_bytes(std::uint64_t available_blocks, std::uint64_t fragment_size, std::uint64_t block_size) {
  const std::uint64_t unit = fragment_size != 0 ? fragment_size : block_size;
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(available_blocks, unit, &bytes)) return std::numeric_limits<std::uint64_t>::max();
  return bytes;
}

std::optional<std::uint64_t> Shell::free_space_of(const fs::path& path) {
  // c_str() would end at an embedded null character, and statvfs would answer for a different,
  // shorter path.
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
  // f_bavail counts the blocks open to ordinary users, without those reserved for root.
  return available_bytes(info.f_bavail, info.f_frsize, info.f_bsize);
}

// Fits the window into the work area of its monitor. It uses GTK directly without posting, so it
// must be called on the main thread. A maximized window is left alone.
void Shell::fit_main_window() {
  GtkWindow* window = impl_->window;
  if (window == nullptr || gtk_window_is_maximized(window)) return;
  // A window that has not been shown has no GdkWindow yet; realizing it makes one, which the
  // monitor lookup needs.
  gtk_widget_realize(GTK_WIDGET(window));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  GdkMonitor* monitor = surface ? gdk_display_get_monitor_at_window(display, surface) : nullptr;
  // The primary monitor is the fallback and may be missing as well; then the window stays as it
  // is.
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(window, &x, &y);
  gtk_window_get_size(window, &width, &height);
  // GTK counts in logical pixels and fit_window gets them multiplied by the scale: at scale 2 a
  // width of 1280 goes in as 2560, and a result of 2560 comes back as 1280. The factor 1LL makes
  // the products 64-bit.
  const FitResult fit = fit_window({.width = 1LL * width * scale,
                                    .height = 1LL * height * scale,
                                    .x = 1LL * x * scale,
                                    .y = 1LL * y * scale,
                                    .area_x = 1LL * area.x * scale,
                                    .area_y = 1LL * area.y * scale,
                                    .area_width = 1LL * area.width * scale,
                                    .area_height = 1LL * area.height * scale,
                                    .scale = static_cast<double>(scale)},
                                   context_.window.min_width, context_.window.min_height);
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(fit.min_width / scale);
  hints.min_height = static_cast<int>(fit.min_height / scale);
  // The new minimum is set before the resize, because GTK holds a requested size to the hints in
  // force.
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  // Size and position are separate and optional: whichever is absent stays unchanged.
  if (fit.size)
    gtk_window_resize(window, static_cast<int>(fit.size->first / scale), static_cast<int>(fit.size->second / scale));
  if (fit.position)
    gtk_window_move(window, static_cast<int>(fit.position->first / scale),
                    static_cast<int>(fit.position->second / scale));
}

}  // namespace quarnelith::shell
