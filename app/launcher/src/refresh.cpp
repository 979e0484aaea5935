#include "quarnelith/launcher/refresh.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "quarnelith/engine.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/remote.hpp"
#include "quarnelith/runtime/cancel.hpp"

namespace quarnelith::launcher {
namespace {

Result<remote::FetchedConfig> guarded_fetch(const Engine& engine, const std::string& channel) {
  auto fetch = [&] { return remote::fetch_config(engine::config_endpoint(engine), channel); };
  try {
    return fetch();
  } catch (const std::exception& failure) {
    return std::unexpected(error::raise("internal", fmt::format("config refresh: {}", failure.what())));
  } catch (...) {
    return std::unexpected(error::raise("internal", "config refresh: unknown failure"));
  }
}

// Marks the refresh as running when it is for the selected channel, and tells the page at once:
// it must see every change of the state, a refresh that ends within a frame included.
void mark_loading(LauncherState& state, const std::string& channel) {
  {
    auto fields = state.lock();
    if (fields->channel != channel || fields->sync_loading) return;
    fields->sync_loading = true;
  }
  state.snapshot_changed.notify();
}

void start_update_check_when_due(const std::shared_ptr<LauncherState>& state) {
  const runtime::TimePoint now = state->now();
  bool due = false;
  {
    auto fields = state->lock();
    due = launcher_update_check_due(*fields, state->launcher_version(), now);
  }
  if (!due) return;
  UpdateCheckStarter starter = state->update_check_starter();
  if (!starter) return;
  try {
    starter(state);
  } catch (const std::exception& failure) {
    log::warn(kLogTarget, "launcher update check: {}", failure.what());
  }
}

}  // namespace

bool launcher_update_check_due(const LauncherFields& fields, const semver::Version& running, runtime::TimePoint now) {
  if (!fields.config || !fields.config->config) return false;
  const config::ChannelConfig& config = *fields.config->config;
  const bool newer = (config.latest_launcher_version && version_above(*config.latest_launcher_version, running)) ||
                     (config.min_launcher_version && version_above(*config.min_launcher_version, running));
  const LauncherUpdateState& update = fields.launcher_update;
  const bool idle = update.status == LauncherUpdateStatus::idle || update.status == LauncherUpdateStatus::up_to_date ||
                    update.status == LauncherUpdateStatus::error;
  const bool spaced = !update.last_check_at || now - *update.last_check_at >= kUpdateCheckSpacing;
  return newer && idle && spaced;
}

Status refresh_config(const std::shared_ptr<LauncherState>& state, const std::string& channel) {
  mark_loading(*state, channel);
  Result<remote::FetchedConfig> fetched = guarded_fetch(state->engine(), channel);
  const std::optional<std::uint64_t> disk_free = measure_free_space(*state);
  // Of the configuration held once this refresh is done: the fetched one, else the one before.
  std::shared_ptr<const config::ChannelConfig> next = fetched ? fetched->config : nullptr;
  if (!fetched && fetched.error().code != "unknown_channel") {
    auto fields = state->lock();
    if (fields->config) next = fields->config->config;
  }
  std::optional<ResumeSpace> resume_space = measure_resume_space(state->engine(), next.get());
  {
    auto fields = state->lock();
    // The user picked another channel meanwhile: this outcome is of no use to anyone.
    if (fields->channel != channel) return {};
    fields->sync_loading = false;
    fields->disk_free = disk_free;
    fields->resume_space = std::move(resume_space);
    if (fetched) {
      fields->config = held_from(*fetched);
      fields->sync_offline = fetched->source == remote::ConfigSource::Cache;
    } else if (fetched.error().code == "unknown_channel") {
      // The server answered: it publishes no such channel. That is no reason to call it
      // unreachable; there is just no configuration to hold.
      fields->sync_offline = false;
      fields->config.reset();
    } else {
      fields->sync_offline = true;
    }
  }
  const Error* problem = nullptr;
  if (!fetched) {
    problem = &fetched.error();
  } else if (fetched->fallback_error) {
    problem = &*fetched->fallback_error;
  }
  if (problem) log::info(kLogTarget, "config refresh for {}: {}", channel, problem->text());
  state->snapshot_changed.notify();
  state->status_wake.notify();
  start_update_check_when_due(state);

  if (problem) return std::unexpected(*problem);
  if (fetched->source == remote::ConfigSource::Cache) {
    // A cache result always carries why the network failed; this only keeps the contract.
    return std::unexpected(error::raise("offline"));
  }
  return {};
}

}  // namespace quarnelith::launcher
