// The commands that do their whole work inside the call: snapshot, ui_ready, cancel_task,
// set_channel, dismiss_error, select_account, remove_account.
#include <string_view>

#include <fmt/format.h>

#include "quarnelith/commands/bodies.hpp"
#include "quarnelith/engine.hpp"
#include "quarnelith/install/cleanup.hpp"
#include "quarnelith/launcher/emitter.hpp"
#include "quarnelith/launcher/errors.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/state.hpp"

namespace quarnelith::commands {

namespace {

bool is_offered_channel(std::string_view channel) { return channel == "live" || channel == "beta"; }

}  // namespace

std::string snapshot(LauncherState& state) { return launcher::snapshot_json(state); }

void ui_ready(launcher::ShellPort& shell, LauncherState* state) {
  if (!launcher::claim_main_window_shown()) return;
  shell.focus_main_window();
  // The status poll only fetches while the window is visible: now it is.
  if (state != nullptr) state->status_wake.notify();
}

bool cancel_running_task(LauncherState& state, bool discard) {
  auto locked = state.lock();
  if (!locked->task) return false;
  // Flags and token in one critical section: the task sees the cancel and the discard together.
  locked->task->cancelling = true;
  if (discard) locked->task->discard = true;
  locked->task->cancel.cancel();
  locked.unlock();
  state.snapshot_changed.notify();
  return true;
}

Status discard_paused_download(LauncherState& state) {
  const auto config = [&] {
    auto locked = state.lock();
    return locked->config ? locked->config->config : nullptr;
  }();
  if (!config) return {};
  if (auto discarded = install::discard_paused_download(state.engine().layout, state.engine().platform_key, *config);
      !discarded)
    return discarded;
  state.snapshot_changed.notify();
  return {};
}

Status set_channel(LauncherState& state, const std::string& channel) {
  if (!is_offered_channel(channel)) return std::unexpected(launcher::errors::unknown_channel(channel));
  if (state.lock()->task) return std::unexpected(launcher::errors::raise("download_in_the_way"));
  if (channel == launcher::current_channel(state)) return {};

  // Persisted first: the saved channel is what the next start selects.
  Engine& engine = state.engine();
  if (auto saved = state::update_state(engine.state, [&](state::StateFile& file) { file.channel = channel; }); !saved) {
    return saved;
  }
  const auto cached = engine::cached_config_for_channel(engine, channel);
  {
    auto locked = state.lock();
    locked->channel = channel;
    locked->config = cached ? std::optional(launcher::held_from(*cached)) : std::nullopt;
    locked->sync_loading = true;
    locked->sync_offline = false;
    locked->server_state = launcher::ServerState::unknown;
    locked->server_players.reset();
    locked->server_updated_at.reset();
    // The next status fetch must not wait out the spacing meant for the old channel.
    locked->last_status_fetch.reset();
  }
  log::info(launcher::kLogTarget, "switched to channel {}", channel);
  state.snapshot_changed.notify();
  state.config_wake.notify();
  return {};
}

void dismiss_error(LauncherState& state, std::uint64_t id) {
  auto locked = state.lock();
  if (!locked->error || locked->error->id != id) return;
  locked->error.reset();
  locked.unlock();
  state.snapshot_changed.notify();
}

Status select_account(LauncherState& state, const std::optional<std::string>& id) {
  if (auto selected = accounts::select_account(*state.engine().accounts, id); !selected) return selected;
  state.snapshot_changed.notify();
  return {};
}

Status remove_account(LauncherState& state, const std::string& id) {
  if (auto removed = accounts::remove_account(*state.engine().accounts, id); !removed) return removed;
  state.snapshot_changed.notify();
  return {};
}

}  // namespace quarnelith::commands
