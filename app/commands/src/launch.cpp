// `launch`, behind "Play now": the launcher's own checks, then the engine's pre-launch step on the
// pool for blocking work; `login`, behind the sign-in dialog.
#include <utility>

#include "quarnelith/commands/bodies.hpp"
#include "quarnelith/engine.hpp"
#include "quarnelith/launcher/errors.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/state.hpp"

namespace quarnelith::commands {

namespace {

// The pre-launch step's result, wrapped so that a failure of the worker itself stays apart from
// the step's own errors.
struct Started {
  Result<InstanceRecord> record;
};

// A required release newer than the installed build.
bool update_required(const Engine& engine, const std::string& channel, const config::ChannelConfig& config) {
  const auto offered = config::platform_build(engine.platform_key, config);
  if (!offered || !offered->release.required) return false;
  const auto installed = state::installed_build(engine.state, channel);
  return installed && installed->seq < offered->release.seq;
}

}  // namespace

Result<InstanceRecord> launch(const std::shared_ptr<LauncherState>& state) {
  std::shared_ptr<const config::ChannelConfig> config;
  std::string channel;
  {
    auto locked = state->lock();
    if (locked->config) config = locked->config->config;
    if (config && launcher_too_old(*config, state->launcher_version())) {
      return std::unexpected(launcher::errors::raise("launcher_update_required"));
    }
    // An install or update in progress does not stop a game that is already installed.
    if (locked->task && locked->task->kind == launcher::TaskKind::repair) {
      return std::unexpected(launcher::errors::raise("repair_running"));
    }
    channel = locked->channel;
  }
  Engine& engine = state->engine();
  if (config && update_required(engine, channel, *config)) {
    return std::unexpected(launcher::errors::raise("update_required"));
  }

  auto job = engine::runtime_of(engine)->blocking().submit(
      [state, channel, config] { return Started{engine::launch_blocking(state->engine(), channel, config)}; });
  auto joined = job.join();
  if (!joined) {
    std::string failure = joined.error().details;
    if (constexpr std::string_view prefix = "worker failed: "; failure.starts_with(prefix)) {
      failure.erase(0, prefix.size());
    }
    return std::unexpected(error::raise("internal", "launch worker failed: " + failure));
  }
  auto started = std::move(joined->record);
  if (!started) return started;
  log::info(launcher::kLogTarget, "launched instance {} ({} {})", started->id, started->channel, started->version);
  state->snapshot_changed.notify();
  return started;
}

Result<Account> login(const std::shared_ptr<LauncherState>& state, const accounts::LoginInput& input) {
  std::optional<std::string> login_url;
  {
    auto locked = state->lock();
    if (locked->config) login_url = locked->config->config->login_url;
  }
  if (!login_url) return std::unexpected(launcher::errors::raise("auth_disabled"));
  Engine& engine = state->engine();
  auto account = accounts::sign_in(input, *login_url, engine.general_client, *engine.accounts);
  // A refused sign-in changes nothing the page shows.
  if (account) state->snapshot_changed.notify();
  return account;
}

}  // namespace quarnelith::commands
