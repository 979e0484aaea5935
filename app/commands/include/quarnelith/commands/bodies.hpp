// The bodies of the page's commands, each a plain function of the launcher state and its
// decoded arguments. The router runs the inline ones on the thread that delivered the call and
// the others on the runtime's workers; tests call them directly too.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quarnelith/accounts.hpp"
#include "quarnelith/commands/args.hpp"
#include "quarnelith/config.hpp"
#include "quarnelith/error.hpp"
#include "quarnelith/instances.hpp"
#include "quarnelith/launcher/ports.hpp"
#include "quarnelith/launcher/state.hpp"
#include "quarnelith/semver.hpp"

namespace quarnelith::commands {

using launcher::LauncherState;

// ---- Inline: short work on the window's thread, no network ----

// The snapshot document, taking the next revision.
std::string snapshot(LauncherState& state);
// Shows and focuses the main window the first time the page (or the fallback) asks; `state` may
// be null before set-up has registered it.
void ui_ready(launcher::ShellPort& shell, LauncherState* state);
// cancel_task's part while a task runs: cancels it, asking for the discard too when `discard` is
// set. False when no task runs: a discard then goes to discard_paused_download.
bool cancel_running_task(LauncherState& state, bool discard);
Status set_channel(LauncherState& state, const std::string& channel);
void dismiss_error(LauncherState& state, std::uint64_t id);
Status select_account(LauncherState& state, const std::optional<std::string>& id);
// Reserves the task slot and starts the install or update on the runtime's workers.
Status install(const std::shared_ptr<LauncherState>& state);
// Reserves the task slot and starts the repair on the runtime's workers.
Status repair(const std::shared_ptr<LauncherState>& state);
Status open_folder(LauncherState& state, launcher::Opener& opener, FolderKind target);
Status open_external(launcher::Opener& opener, const std::string& url);
// The text to open for a link that may leave the program (config::external_link), or the
// invalid_url error that says why not; open_external and the window's link interceptor both
// go through it.
Result<std::string> external_link(std::string_view text);

// ---- Blocking: run off the window's thread ----

// Talks to the secret store, which can wait for as long as its unlock prompt stays open.
Status remove_account(LauncherState& state, const std::string& id);
// cancel_task's discard without a running task: deletes the paused download of the configuration
// in force, its whole staging tree (nothing without a configuration).
Status discard_paused_download(LauncherState& state);
// The configuration fetch, then a forced status fetch; the fetch's outcome.
Status refresh(const std::shared_ptr<LauncherState>& state);
Result<InstanceRecord> launch(const std::shared_ptr<LauncherState>& state);
Result<Account> login(const std::shared_ptr<LauncherState>& state, const accounts::LoginInput& input);

// ---- The long tasks: each ends its task through launcher::finish_task exactly once ----

void install_task(const std::shared_ptr<LauncherState>& state, const std::string& channel,
                  std::shared_ptr<const config::ChannelConfig> config, const launcher::TaskHandles& handles,
                  launcher::TaskKind kind);
void repair_task(const std::shared_ptr<LauncherState>& state, const std::string& channel,
                 const launcher::TaskHandles& handles, std::shared_ptr<const config::ChannelConfig> config);

// ---- Helpers ----

// The configuration asks for a newer launcher than this one (build metadata compared last).
bool launcher_too_old(const config::ChannelConfig& config, const semver::Version& running);

}  // namespace quarnelith::commands
