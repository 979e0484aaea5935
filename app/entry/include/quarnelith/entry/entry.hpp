// The program's entry and set-up: where the launcher keeps its files, the plug-ins in their
// order, the application context built on its own thread, the set-up steps that run once the
// hidden main window exists, and the show-window rule shared by the page and the fallback.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarnelith/commands/call.hpp"
#include "quarnelith/context/context.hpp"
#include "quarnelith/engine.hpp"
#include "quarnelith/error.hpp"
#include "quarnelith/remote.hpp"
#include "quarnelith/shell/shell.hpp"
#include "quarnelith/updater/updater.hpp"

namespace quarnelith::main {

inline constexpr std::string_view kTarget = "quarnelith_launcher";
inline constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

// The process environment as the data-root rules read it; tests pass their own.
struct Environment {
  std::function<std::optional<std::string>(const char*)> variable;  // none when unset
  std::function<std::optional<std::string>()> password_home;        // the user's home in the password database
  std::filesystem::path working_directory;
  static Environment current();
};

// QUARNELITH_LAUNCHER_ROOT when set and not empty; else the user's data directory (XDG_DATA_HOME
// when absolute, else ~/.local/share) joined with "quarnelith"; none without a home directory.
// The result is made absolute against the starting folder once, here, so that nothing later
// depends on the working directory.
std::optional<std::filesystem::path> resolve_data_root(const Environment& env);
// The user's data directory joined with "quarnelith", without the variable.
std::optional<std::filesystem::path> user_data_root(const Environment& env);

// The process-wide flag that the page's first ui_ready and the 3 s fallback both pass through:
// whoever sets it first shows the window.
bool claim_main_window_shown();

// The launcher's built-in settings (from the build); tests pass their own.
struct BuiltInSettings {
  std::string content_base_url;
  std::string allowed_hosts;                  // comma-separated
  std::vector<trust::KeyEntry> trusted_keys;  // rows before their checks
  std::string platform_key = "linux-x86_64";
  // Certificate authorities trusted besides the system store; empty: the system store only.
  std::string extra_ca_file;
  static BuiltInSettings from_build();
};

// What set-up has built by the time the launcher state is made: everything from the launcher's
// version to the free space of the data root.
struct SetupParts {
  std::shared_ptr<Engine> engine;
  std::string launcher_version;
  std::string channel;
  std::optional<remote::FetchedConfig> config;
  std::optional<std::uint64_t> free_space;
  // The launcher's own update: the context's feed and key over the engine's policy and trust.
  updater::FeedSettings feed;
};

// Set-up up to the launcher state, without the window: version, data root, built-in settings
// and their checks, directories, install state, running games, accounts, clients, engine,
// channel, cached configuration and the update feed's settings. Free space is filled in by the
// caller.
Result<SetupParts> prepare(const context::ApplicationContext& context, const BuiltInSettings& settings,
                           const std::optional<std::filesystem::path>& data_root, const Environment& env);

// The command handler the shell hands every page call to.
using CommandHandler = std::function<void(commands::Call)>;

// What the launcher state hands back to the entry once it exists.
struct LauncherWiring {
  CommandHandler invoke;               // every page command
  std::function<void()> wake_status;   // the status poll's wake-up (fallback, focus gained)
  std::function<bool()> task_running;  // an install, update or repair occupies the task slot
};

// Builds the LauncherState from the parts, registers the game-exit handler, starts the
// background loops, and returns the command router bound to the state with the state's status
// wake-up and task slot.
LauncherWiring wire_launcher(std::shared_ptr<shell::Shell> shell, const SetupParts& parts);

// The whole program: entry to exit status. `extra` lets a test program answer extra commands
// before the handler; it returns false for calls it does not take. A test program may also pass
// built-in settings of its own (its loopback servers); the launcher takes the build's.
int run(int argc, char** argv, context::ApplicationContext (*make_context)(),
        std::function<bool(commands::Call&, shell::Shell&)> extra = {},
        BuiltInSettings settings = BuiltInSettings::from_build());

}  // namespace quarnelith::main
