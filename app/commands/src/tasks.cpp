// The commands that start the launcher's network work: install and repair reserve the task slot
// and hand the long operation to the engine on the runtime's workers; refresh fetches the
// configuration and the server status and answers when both have ended.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>

#include "quarnelith/commands/bodies.hpp"
#include "quarnelith/commands/router.hpp"
#include "quarnelith/engine.hpp"
#include "quarnelith/launcher/errors.hpp"
#include "quarnelith/launcher/refresh.hpp"
#include "quarnelith/launcher/server_status.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/state.hpp"

namespace quarnelith::commands {

namespace {

namespace fs = std::filesystem;
using launcher::TaskKind;

bool is_build_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The engine's outcome, or the internal error for an operation that threw: the task must end
// through finish_task whatever happens inside it.
template <class F>
auto guarded(F&& operation) -> decltype(operation()) {
  try {
    return operation();
  } catch (const std::exception& e) {
    return std::unexpected(error::worker_failed(e.what()));
  } catch (...) {
    return std::unexpected(error::worker_failed("unknown exception"));
  }
}

// Starts the task on the workers. A pool that has stopped cannot run it, so the task ends at
// once instead of holding the slot for ever.
template <class Task>
void start_task(const std::shared_ptr<LauncherState>& state, TaskKind kind,
                std::shared_ptr<const config::ChannelConfig> config, Task task) {
  if (engine::runtime_of(state->engine())->workers().post(std::move(task))) return;
  launcher::finish_task(*state, kind, std::unexpected(error::worker_failed("the pool has stopped")), std::move(config));
}

}  // namespace

bool launcher_too_old(const config::ChannelConfig& config, const semver::Version& running) {
  return config.min_launcher_version && launcher::version_above(*config.min_launcher_version, running);
}

Status install(const std::shared_ptr<LauncherState>& state) {
  Engine& engine = state->engine();
  auto locked = state->lock();
  if (locked->task) return std::unexpected(launcher::errors::raise("download_running"));
  if (!locked->config) return std::unexpected(error::raise("offline", "no configuration available"));
  const auto config = locked->config->config;
  if (launcher_too_old(*config, state->launcher_version()))
    return std::unexpected(launcher::errors::raise("launcher_update_required"));
  const auto offered = config::platform_build(engine.platform_key, *config);
  if (!offered) return std::unexpected(error::raise("no_build"));

  // Lock order: the launcher state's, then the install state's inside installed_build.
  TaskKind kind = TaskKind::install;
  if (const auto installed = state::installed_build(engine.state, locked->channel);
      installed && is_build_folder(engine.layout.builds / installed->dir)) {
    if (installed->seq >= offered->release.seq) return {};  // current already: nothing to start
    kind = TaskKind::update;
  }
  const std::string channel = locked->channel;
  std::string version = offered->release.version;
  locked.unlock();

  auto handles = launcher::begin_task(*state, kind, std::move(version));
  if (!handles) return std::unexpected(handles.error());
  start_task(state, kind, config, [state, channel, config, handles = *handles, kind] {
    install_task(state, channel, config, handles, kind);
  });
  return {};
}

Status repair(const std::shared_ptr<LauncherState>& state) {
  Engine& engine = state->engine();
  auto locked = state->lock();
  if (locked->task) return std::unexpected(launcher::errors::raise("download_running"));
  const auto installed = state::installed_build(engine.state, locked->channel);
  if (!installed) return std::unexpected(error::raise("not_installed"));
  const std::string channel = locked->channel;
  // Without a configuration the repair starts all the same; the engine then reports that it
  // needs a connection, as the task's error.
  auto config = locked->config ? locked->config->config : nullptr;
  locked.unlock();

  auto handles = launcher::begin_task(*state, TaskKind::repair, installed->version);
  if (!handles) return std::unexpected(handles.error());
  start_task(state, TaskKind::repair, config,
             [state, channel, config, handles = *handles] { repair_task(state, channel, handles, config); });
  return {};
}

void install_task(const std::shared_ptr<LauncherState>& state, const std::string& channel,
                  std::shared_ptr<const config::ChannelConfig> config, const launcher::TaskHandles& handles,
                  TaskKind kind) {
  const Result<std::string> outcome = guarded(
      [&] { return engine::install_or_update(state->engine(), channel, config, handles.progress, handles.cancel); });
  launcher::finish_task(*state, kind, outcome, std::move(config));
}

void repair_task(const std::shared_ptr<LauncherState>& state, const std::string& channel,
                 const launcher::TaskHandles& handles, std::shared_ptr<const config::ChannelConfig> config) {
  const auto report =
      guarded([&] { return engine::repair(state->engine(), channel, config, handles.progress, handles.cancel); });
  const Result<std::string> outcome =
      report ? Result<std::string>(report->record.version) : std::unexpected(report.error());
  launcher::finish_task(*state, TaskKind::repair, outcome, std::move(config));
}

Status refresh(const std::shared_ptr<LauncherState>& state) {
  const std::string channel = launcher::current_channel(*state);
  const Status fetched = launcher::refresh_config(state, channel);
  // The answer waits for the status fetch too, whatever the configuration fetch gave.
  if (auto status = launcher::fetch_server_status(*state, true); !status) {
    log::debug(kLogTarget, "server status: {}", status.error().text());
  }
  return fetched;
}

}  // namespace quarnelith::commands
