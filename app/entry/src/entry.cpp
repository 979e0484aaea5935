/*
 * Runs the launcher from process start to exit. run reads the environment, builds the context on a
 * separate thread and gives the shell a set of callbacks that work on one static Program. The
 * shell's set-up callback calls prepare for the engine and its settings, then wire_launcher for
 * the state, loops and command router, and stores both results for the later callbacks. Page calls
 * may arrive while that happens, so the command handler is exchanged under a mutex. The process
 * ends through _exit, with background threads still running.
 */
#include "quarnelith/entry/entry.hpp"

#include <pthread.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "quarnelith/build_config.hpp"
#include "quarnelith/commands/router.hpp"
#include "quarnelith/config.hpp"
#include "quarnelith/instances.hpp"
#include "quarnelith/launcher/self_update.hpp"
#include "quarnelith/launcher/start.hpp"
#include "quarnelith/launcher/state.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/runtime/memory.hpp"
#include "quarnelith/semver.hpp"
#include "quarnelith/shell/logging.hpp"
#include "quarnelith/state.hpp"
#include "quarnelith/text.hpp"
#include "quarnelith/trust.hpp"
#include "quarnelith/updater/service.hpp"
#include "quarnelith/url.hpp"

namespace quarnelith::main {

namespace fs = std::filesystem;

namespace {

// For failures that leave nothing to return to. _exit runs no destructors or exit handlers, so the
// logs and stderr are flushed by hand first.
[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "fatal error: %s\n", text.c_str());
  shell::flush_logs();
  std::fflush(stderr);
  _exit(101);
}

fs::path made_absolute(const fs::path& path, const Environment& env) {
  return path.is_absolute() ? path : env.working_directory / path;
}

// The built-in key rows that pass their checks, each failing row logged once here, handed on as
// rows: the engine checks what it is given again, and only these can pass.
Result<std::vector<trust::KeyEntry>> surviving_keys(std::span<const trust::KeyEntry> rows) {
  // The keys come back decoded, but the engine takes rows, so each one is encoded to base64 again.
  auto keys = trust::load_trusted_keys(rows);
  if (!keys) return std::unexpected(std::move(keys.error()));
  std::vector<trust::KeyEntry> kept;
  for (const trust::TrustedKey& key : *keys) kept.push_back({key.key_id, trust::encode_base64(key.public_key)});
  return kept;
}

Status check_content_url(std::string_view configured) {
  // The trimming serves this check and its messages only: the result is a bare status, and the
  // caller's setting stays as configured.
  std::string copy(text::trim_white_space(configured));
  while (copy.ends_with('/')) copy.pop_back();
  auto parsed = url::parse(copy);
  if (!parsed) return std::unexpected(error::raise("internal", fmt::format("CDN URL {}: {}", copy, parsed.error())));
  if (parsed->scheme != "https" || parsed->host.empty())
    return std::unexpected(error::raise("internal", fmt::format("CDN URL {} must be https", copy)));
  return {};
}

// Builds the context on a thread of its own with a large stack and waits for it.
const context::ApplicationContext& build_context(context::ApplicationContext (*make_context)()) {
  // Carries the function into the thread, and the context or the failure text out of it.
  struct Job {
    context::ApplicationContext (*make)();
    std::optional<context::ApplicationContext> result;
    std::string failure;
  };
  // Static because the returned reference points into it and must hold until the process ends. It
  // is initialised once, so a second call would run the first call's function again: call this
  // once.
  static Job job{make_context, std::nullopt, {}};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // std::thread offers no way to set a stack size, hence the pthread calls. The size is 8 × 1024 ×
  // 1024 bytes, 8 MiB.
  pthread_attr_setstacksize(&attributes, kContextStackSize);
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attributes,
      +[](void* data) -> void* {
        auto* j = static_cast<Job*>(data);
        // An exception leaving the thread's function would end the process without a report, so it
        // is turned into text for the waiting thread.
        try {
          j->result = j->make();
        } catch (const std::exception& e) {
          j->failure = e.what();
        } catch (...) {
          j->failure = "unknown failure";
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (started != 0)
    fatal(fmt::format("cannot start the thread that builds the application context: {}", std::strerror(started)));
  // The join makes the thread's writes to job visible here, so job needs no lock.
  pthread_join(thread, nullptr);
  if (!job.result) {
    shell::report_start_failure(fmt::format("failed to build the application context: {}", job.failure));
    _exit(101);
  }
  return *job.result;
}

// The body of the fallback thread: shows the window after 3 s unless the page came first.
void show_window_fallback(std::shared_ptr<shell::Shell> shell, std::function<void()> wake_status) {
  std::this_thread::sleep_for(std::chrono::seconds(3));  // steady clock; resumes after signals
  // The claim both tests and sets the flag, so the page and this thread cannot both show the
  // window.
  if (!claim_main_window_shown()) return;
  shell->focus_main_window();
  if (wake_status) wake_status();
}

// The restart into an installed update: the shell lets go of the single-instance name on its main
// thread, then the process is replaced. Should the exec fail, the old program runs on.
launcher::Restarter restarter(const std::shared_ptr<shell::Shell>& shell) {
  // Holds the shell weakly, so a stored restarter does not keep it alive. If the shell is gone,
  // the failure callback is told at once.
  return [weak = std::weak_ptr<shell::Shell>(shell)](const fs::path& executable, launcher::RestartFailed failed) {
    auto held = weak.lock();
    if (!held) return failed(updater::Failure{"the window is gone"});
    held->release_instance_name_then(
        [executable, failed = std::move(failed)] { failed(updater::restart_into(executable)); });
  };
}

// The program's state between the callbacks: set by set-up on the main thread, read there.
struct Program {
  BuiltInSettings settings;
  std::optional<fs::path> data_root;
  Environment env;
  std::weak_ptr<shell::Shell> shell;
  std::optional<SetupParts> parts;
  LauncherWiring wiring;
  std::mutex mutex;  // guards wiring.invoke against a call racing set-up
  // The children the process had when this program began in it: what the program it replaced
  // (a restart into an update) started.
  std::vector<int> inherited_children;

  void invoke(commands::Call call) {
    CommandHandler handler;
    {
      // The handler is copied under the lock and called after it is released, so a slow command
      // holds up neither set-up nor other calls. Before set-up has finished the handler is empty
      // and the call gets the not-found answer.
      std::lock_guard lock(mutex);
      handler = wiring.invoke;
    }
    if (handler) return handler(std::move(call));
    call.respond(commands::not_found_answer(call.name));
  }
};

void on_window_event(Program& program, shell::Shell& shell, const shell::WindowEvent& event) {
  // Without parts there is no engine to ask, so events that come before set-up is done are
  // ignored.
  if (event.label != "main" || !program.parts) return;
  if (event.kind == shell::WindowEventKind::focus_changed) {
    if (event.focused && program.wiring.wake_status) program.wiring.wake_status();
    return;
  }
  // Every event other than a focus change is handled as a request to close. With no task and no
  // registered game, keep_open is left alone and the window may close; with either, the window
  // stays and is minimized.
  const bool task = program.wiring.task_running && program.wiring.task_running();
  if (!task && instances::registry_is_empty(*program.parts->engine->instances)) return;
  *event.keep_open = true;
  shell.minimize_main_window();
}

Status setup(Program& program, const context::ApplicationContext& context, shell::Shell& shell) {
  auto parts = prepare(context, program.settings, program.data_root, program.env);
  if (!parts) return std::unexpected(std::move(parts.error()));
  // Must come before wire_launcher, which copies the free space into the launcher state.
  parts->free_space = shell.free_space_of(parts->engine->layout.root);
  auto shared = program.shell.lock();
  LauncherWiring wiring = wire_launcher(shared, *parts);
  {
    std::lock_guard lock(program.mutex);
    program.wiring = std::move(wiring);
  }
  // Moved only now because wire_launcher reads the parts. Window events test parts first, so once
  // they get past that test the wiring is in place too.
  program.parts = std::move(*parts);
  instances::reap_inherited_helpers(*program.parts->engine->instances, std::move(program.inherited_children));
  shell.fit_main_window();
  try {
    // The thread gets its own copies of the shell pointer and the wake-up, since it outlives this
    // call. Nothing joins it.
    std::thread(show_window_fallback, shared, program.wiring.wake_status).detach();
  } catch (const std::system_error& e) {
    fatal(fmt::format("cannot start the show-window fallback thread: {}", e.what()));
  }
  return {};
}

}  // namespace

Environment Environment::current() {
  Environment env;
  env.variable = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  env.password_home = []() -> std::optional<std::string> {
    // getpwuid returns storage that later calls may overwrite, so the folder is copied into a
    // string.
    const passwd* entry = getpwuid(getuid());
    if (entry == nullptr || entry->pw_dir == nullptr || *entry->pw_dir == '\0') return std::nullopt;
    return std::string(entry->pw_dir);
  };
  std::error_code ec;
  // The error_code form does not throw; on failure the path is empty.
  env.working_directory = fs::current_path(ec);
  return env;
}

std::optional<fs::path> user_data_root(const Environment& env) {
  // A relative or empty XDG_DATA_HOME fails the "/" test and is passed over, not made absolute.
  // HOME differs: a relative value is joined to the working directory.
  if (auto xdg = env.variable("XDG_DATA_HOME"); xdg && xdg->starts_with('/')) return fs::path(*xdg) / "quarnelith";
  std::optional<std::string> home = env.variable("HOME");
  if (!home || home->empty()) home = env.password_home();
  if (!home || home->empty()) return std::nullopt;
  return made_absolute(fs::path(*home) / ".local/share" / "quarnelith", env);
}

std::optional<fs::path> resolve_data_root(const Environment& env) {
  // The variable names the root itself, so no "quarnelith" is added: "data" with working directory
  // /srv gives /srv/data.
  if (auto root = env.variable("QUARNELITH_LAUNCHER_ROOT"); root && !root->empty())
    return made_absolute(fs::path(*root), env);
  return user_data_root(env);
}

// Forwards to the launcher library so that code there and the fallback thread share one flag.
bool claim_main_window_shown() { return launcher::claim_main_window_shown(); }

BuiltInSettings BuiltInSettings::from_build() {
  return {.content_base_url = build_config::content_base_url,
          .allowed_hosts = build_config::allowed_hosts,
          .trusted_keys = trust::builtin_manifest_keys(),
          .platform_key = build_config::platform_key,
          .extra_ca_file = build_config::extra_ca_file};
}

Result<SetupParts> prepare(const context::ApplicationContext& context, const BuiltInSettings& settings,
                           const std::optional<fs::path>& data_root, const Environment& env) {
  auto version = semver::parse(context.identity.version);
  if (!version)
    return std::unexpected(
        error::raise("internal", fmt::format("launcher version {}: {}", context.identity.version, version.error())));
  // A root passed in wins; the environment is consulted only when there is none.
  std::optional<fs::path> root = data_root ? data_root : user_data_root(env);
  if (!root) return std::unexpected(error::raise("internal", "no per-user data directory on this system"));

  const std::vector<std::string> allowed = config::parse_allowed_hosts(settings.allowed_hosts);
  // The keys are checked before the URL, but a bad URL is reported first: a key failure waits in
  // keys until the URL has passed.
  auto keys = surviving_keys(settings.trusted_keys);
  if (auto checked = check_content_url(settings.content_base_url); !checked) return std::unexpected(checked.error());
  if (!keys) return std::unexpected(std::move(keys.error()));

  http::ClientOptions client_options;
  if (!settings.extra_ca_file.empty()) client_options.extra_ca_file = fs::path(settings.extra_ca_file);
  // Copies the certificate file out of client_options, so it has to be built before load_engine
  // takes those options by move. Only the first endpoint is used, and an empty list gives an empty
  // string.
  const launcher::FeedSource feed{
      .endpoint = context.update.endpoints.empty() ? std::string() : context.update.endpoints.front(),
      .public_key = context.update.public_key,
      .extra_ca_file = client_options.extra_ca_file};
  auto engine = engine::load_engine({.root = *root,
                                     .content_base_url = settings.content_base_url,
                                     .launcher_version = context.identity.version,
                                     .allowed_hosts = allowed,
                                     .permissive = false,
                                     .keys = std::move(*keys),
                                     .client_options = std::move(client_options)});
  if (!engine) return std::unexpected(std::move(engine.error()));

  log::info(kTarget, "Quarnelith launcher {} on {} (data root {})", context.identity.version, settings.platform_key,
            error::path_text(*root));

  SetupParts parts;
  parts.engine = std::move(*engine);
  parts.launcher_version = context.identity.version;
  // The channel comes first because the cached configuration is looked up by it.
  parts.channel = launcher::saved_channel(*parts.engine);
  parts.config = engine::cached_config_for_channel(*parts.engine, parts.channel);
  parts.feed = launcher::feed_settings_of(*parts.engine, feed);
  return parts;
}

LauncherWiring wire_launcher(std::shared_ptr<shell::Shell> shell, const SetupParts& parts) {
  // prepare() has checked the version already.
  auto version = semver::parse(parts.launcher_version);
  // A missing cached configuration leaves init.config unset, so the launcher starts without one.
  launcher::LauncherStateInit init;
  init.engine = parts.engine;
  init.shell = shell;
  init.launcher_version = version ? *version : semver::Version{};
  init.channel = parts.channel;
  if (parts.config) init.config = launcher::held_from(*parts.config);
  init.disk_free = parts.free_space;
  auto state = launcher::start_launcher(std::move(init));

  // One host is shared by the state, the check loop and the router's installer. It needs the
  // started state, and it is attached to that state before the loop begins.
  auto update_host = std::make_shared<launcher::LauncherUpdateHost>(state, parts.feed, restarter(shell));
  launcher::attach_update_host(*state, update_host);
  launcher::start_update_check_loop(update_host);

  auto router = std::make_shared<commands::Router>(shell, std::make_shared<shell::DesktopOpener>());
  router->attach(state);
  router->set_update_installer([update_host](const std::shared_ptr<launcher::LauncherState>&) {
    return updater::install_launcher_update(*update_host);
  });
  // The wake-up and the task query hold the state weakly: once it is gone, the first does nothing
  // and the second answers false.
  std::weak_ptr<launcher::LauncherState> weak = state;
  return {.invoke =
              [router](commands::Call call) {
                // The call is moved into the handler, so its name and responder are copied first;
                // both are needed when the handler does not take it.
                const std::string name = call.name;
                commands::Responder respond = call.respond;
                if (!commands::invoke_handler(*router, std::move(call))) respond(commands::not_found_answer(name));
              },
          .wake_status =
              [weak] {
                if (auto s = weak.lock()) s->status_wake.notify();
              },
          .task_running =
              [weak] {
                auto s = weak.lock();
                return s && s->lock()->task.has_value();
              }};
}

int run(int argc, char** argv, context::ApplicationContext (*make_context)(),
        std::function<bool(commands::Call&, shell::Shell&)> extra, BuiltInSettings settings) {
  runtime::limit_allocator_arenas();
  // Static so that the callbacks can use it without capturing it, and so that detached threads
  // never see it destroyed before the process ends.
  static Program program;
  // First, before this program starts any process of its own.
  program.inherited_children = instances::child_processes();
  program.settings = std::move(settings);
  program.env = Environment::current();
  program.data_root = resolve_data_root(program.env);
  shell::configure_logging();
  const context::ApplicationContext& context = build_context(make_context);

  shell::Callbacks callbacks;
  // Without a data root no log file is added here; the missing root is dealt with later, in
  // prepare.
  callbacks.on_startup = [] {
    if (program.data_root) shell::add_log_file(*program.data_root / "logs");
  };
  // The extra handler sees the call first, by reference. When it returns false, the same call goes
  // on to the launcher's own handler.
  callbacks.invoke = [extra](commands::Call call) {
    if (extra) {
      if (auto s = program.shell.lock(); s && extra(call, *s)) return;
    }
    program.invoke(std::move(call));
  };
  callbacks.on_window_event = [](shell::Shell& s, const shell::WindowEvent& event) {
    on_window_event(program, s, event);
  };
  callbacks.on_second_instance = [](shell::Shell& s, std::vector<std::string>, std::string) { s.focus_main_window(); };
  // Capturing the context by reference works because it lives in build_context's static job.
  callbacks.setup = [&context](shell::Shell& s) { return setup(program, context, s); };

  auto shell = std::make_shared<shell::Shell>(context, std::move(callbacks));
  // Has to be set before the shell runs: set-up and the extra handler reach the shell through this
  // weak pointer.
  program.shell = shell;
  const int status = shell->run(argc, argv);
  // Background loops may be mid-request: nothing waits for them. The log is written unbuffered.
  shell::flush_logs();
  std::fflush(stderr);
  // Returning would run static destructors, Program's among them, while detached threads may still
  // be using that data.
  _exit(status);
}

}  // namespace quarnelith::main
