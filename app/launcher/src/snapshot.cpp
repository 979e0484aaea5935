/*
 * Builds the snapshot of the launcher that the page shows. It notes the channel, configuration and
 * presence of a task, reads the core and the disk without the state's lock, then takes the lock,
 * checks that those reads still apply and combines them with the state's fields. Building is more
 * than a read: it raises the revision and advances the running task's rate samples and highest
 * fraction, so one build affects the next.
 */
#include "quarnelith/launcher/snapshot.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <utility>

#include "quarnelith/engine.hpp"
#include "quarnelith/install/build.hpp"
#include "quarnelith/install/staging.hpp"
#include "quarnelith/runtime/cancel.hpp"
#include "quarnelith/state.hpp"
#include "quarnelith/util.hpp"

namespace quarnelith::launcher {
namespace {

constexpr double kMinSampleSecs = 0.05;
// Time constant of the average: 3 s after a lasting change of speed, the rate has covered about
// 63% of it.
constexpr double kSmoothingSecs = 3.0;
// A verified byte counts as an eighth of a downloaded one in the progress fraction.
constexpr double kVerifyWeight = 0.125;
// In bytes per second. At or below this rate no time is estimated from it, which also rules out a
// division by zero.
constexpr double kMinRateForEta = 1024.0;

// What the build needs to know of the state before its file-system reads, and what it checks
// again under the lock to know those reads still apply.
struct Preview {
  std::string channel;
  std::shared_ptr<const config::ChannelConfig> config;
  bool task_running = false;

  // The configuration is compared by address, so a refetched one counts as a change even with
  // equal contents. The preview shares ownership of the old object, so its address cannot be
  // reused in the meantime.
  bool same_as(const LauncherFields& fields) const {
    const config::ChannelConfig* held = fields.config ? fields.config->config.get() : nullptr;
    return fields.channel == channel && held == config.get() && fields.task.has_value() == task_running;
  }
};

// Everything read from the core and the disk, before the state's lock is taken.
struct Outside {
  std::optional<state::BuildRecord> installed;  // only when its directory exists
  std::optional<install::StagingInfo> staging;  // the release's marker, read only with no task
  std::vector<AccountSummary> accounts;
  std::optional<std::string> selected_account;
  SessionStorage storage = SessionStorage::Keychain;
  std::vector<RunningInstanceSummary> instances;
};

Preview preview(LauncherState& state) {
  auto fields = state.lock();
  return Preview{fields->channel, fields->config ? fields->config->config : nullptr, fields->task.has_value()};
}

// The result points into `config` and is valid only while that is held. It is null without a
// configuration, without a release, or when the release has no build for the platform.
const config::PlatformBuild* platform_build_of(const config::ChannelConfig* config, std::string_view platform) {
  if (!config || !config->release) return nullptr;
  auto found = config->release->platforms.find(std::string(platform));
  return found == config->release->platforms.end() ? nullptr : &found->second;
}

std::optional<state::BuildRecord> installed_with_directory(const Engine& engine, const state::StateFile& file,
                                                           const std::string& channel) {
  auto entry = file.channels.find(channel);
  if (entry == file.channels.end() || !entry->second.installed) return std::nullopt;
  std::error_code error;
  // A recorded build whose directory is gone counts as not installed. With the error_code overload
  // a failed check ends the same way instead of throwing.
  if (!std::filesystem::is_directory(engine.layout.builds / entry->second.installed->dir, error)) return std::nullopt;
  return entry->second.installed;
}

void read_accounts(const Engine& engine, std::int64_t now_ms, Outside& out) {
  if (!engine.accounts) return;
  const AccountsFile file = accounts::list_accounts(*engine.accounts);
  out.selected_account = file.selected;
  out.accounts.reserve(file.accounts.size());
  for (const Account& account : file.accounts) {
    out.accounts.push_back(summarize_account(account, now_ms));
    // One account kept in a file is enough to report file storage for the whole list.
    if (account.storage == SessionStorage::File) out.storage = SessionStorage::File;
  }
}

Outside read_outside(LauncherState& state, const Preview& view) {
  const Engine& engine = state.engine();
  Outside out;
  // One core lock at a time, none of them with the state's lock.
  const state::StateFile install_state = state::clone_state(engine.state);
  read_accounts(engine, state.wall_now_ms(), out);
  if (engine.instances) {
    for (const InstanceRecord& record : instances::list_instances(*engine.instances)) {
      out.instances.push_back(summarize_instance(record));
    }
  }
  out.installed = installed_with_directory(engine, install_state, view.channel);
  const config::PlatformBuild* build = platform_build_of(view.config.get(), engine.platform_key);
  // summarize_game offers no resume while a task runs, so the marker would go unused then. The
  // directory is named after the release's version and sequence number, so files staged under
  // another name are not found.
  if (!view.task_running && build) {
    const config::Release& release = *view.config->release;
    out.staging =
        install::read_staging_info(engine.layout.staging / install::build_dir_name(release.version, release.seq));
  }
  return out;
}

// Smoothed rates from the counters' movement since the last sample; builds closer together than
// 50 ms keep the old rates.
void sample_rates(RunningTask& task, std::uint64_t downloaded, std::uint64_t verified, runtime::TimePoint now) {
  // A clock that stands still or runs backwards gives 0 and leaves the sample as it was.
  const double dt = now > task.last_sample ? std::chrono::duration<double>(now - task.last_sample).count() : 0.0;
  // Returning before the previous counters are updated loses nothing: the next accepted sample
  // covers the movement of the skipped builds.
  if (dt < kMinSampleSecs) return;
  // The weight grows with the gap, about 0.15 after 0.5 s and 0.63 after 3 s, so uneven build
  // times do not distort the smoothing. With the former, a rate of 1000 and a new reading of 3000
  // give about 1307.
  const double weight = 1.0 - std::exp(-dt / kSmoothingSecs);
  auto smooth = [&](std::optional<double>& rate, std::uint64_t value, std::uint64_t previous) {
    // A counter still at zero leaves its rate empty, so the average does not start from 0 and
    // climb slowly.
    if (value == 0) return;
    // A counter that went back counts as no movement; the unsigned subtraction would wrap to a
    // huge value.
    const double delta = value > previous ? static_cast<double>(value - previous) : 0.0;
    const double instant = delta / dt;
    rate = rate ? *rate + (instant - *rate) * weight : instant;
  };
  smooth(task.download_rate, downloaded, task.prev_download_done);
  smooth(task.verify_rate, verified, task.prev_verify_done);
  task.last_sample = now;
  task.prev_download_done = downloaded;
  task.prev_verify_done = verified;
}

std::optional<double> remaining_secs(TaskPhase phase, const RunningTask& task, std::uint64_t downloaded,
                                     std::uint64_t download_total, double download_left, double verify_left) {
  switch (phase) {
    case TaskPhase::Preparing: return std::nullopt;
    case TaskPhase::Verifying:
      // The verify rate says nothing about bytes still to be downloaded, so an estimate is given
      // only once the download is complete.
      if (downloaded >= download_total && task.verify_rate && *task.verify_rate > kMinRateForEta) {
        return verify_left / *task.verify_rate;
      }
      return std::nullopt;
    case TaskPhase::Downloading:
      // With 10 MiB left at 1 MiB per second this gives 10 seconds. Without a usable rate the time
      // is unknown while bytes are missing, and 0 once none are.
      if (task.download_rate && *task.download_rate > kMinRateForEta) return download_left / *task.download_rate;
      if (downloaded < download_total) return std::nullopt;
      return 0.0;
    case TaskPhase::Finalizing: return 0.0;
  }
  return std::nullopt;
}

// Called under the state's lock because it changes the task. The counters are loaded one by one
// while the work may go on, so they need not belong to the same moment.
TaskSummary summarize_task(RunningTask& task, runtime::TimePoint now) {
  const InstallProgress& progress = *task.progress;
  TaskSummary summary;
  summary.kind = task.kind;
  summary.version = task.version;
  summary.cancelling = task.cancelling;
  summary.phase = phase_of(progress);
  TaskProgressSummary& shown = summary.progress;
  shown.bytes_done = progress.bytes_done.load(std::memory_order_relaxed);
  shown.bytes_total = progress.bytes_total.load(std::memory_order_relaxed);
  shown.download_done = progress.download_done.load(std::memory_order_relaxed);
  shown.download_total = progress.download_total.load(std::memory_order_relaxed);
  shown.chunks_done = progress.chunks_done.load(std::memory_order_relaxed);
  shown.chunks_total = progress.chunks_total.load(std::memory_order_relaxed);
  const std::uint64_t verified = progress.verify_done.load(std::memory_order_relaxed);
  const std::uint64_t verify_total = progress.verify_total.load(std::memory_order_relaxed);

  // Takes the counters before they are capped, so bytes beyond a total still count towards the
  // speed.
  sample_rates(task, shown.download_done, verified, now);

  // Counters may run past their totals (a total set late, a retried chunk): they count as done.
  const std::uint64_t downloaded = std::min(shown.download_done, shown.download_total);
  const std::uint64_t verified_capped = std::min(verified, verify_total);
  const double download_left = static_cast<double>(shown.download_total - downloaded);
  const double verify_left = static_cast<double>(verify_total - verified_capped);
  if (summary.phase == TaskPhase::Finalizing) {
    task.max_fraction = 1.0;
  } else {
    // With 400 of 800 bytes downloaded and 0 of 800 verified, the weight is 800 + 100 = 900 and
    // the fraction 400 / 900, about 0.44.
    const double weight = static_cast<double>(shown.download_total) + static_cast<double>(verify_total) * kVerifyWeight;
    const double fraction =
        weight > 0
            ? std::min(1.0, (static_cast<double>(downloaded) + static_cast<double>(verified_capped) * kVerifyWeight) /
                                weight)
            : 0.0;
    // The bar never moves back: if a total grows and the fraction falls from 0.5 to 0.25, 0.5
    // stays on show until it is passed.
    if (!std::isnan(fraction)) task.max_fraction = std::max(task.max_fraction, fraction);
  }
  shown.fraction = task.max_fraction;
  shown.eta_secs =
      remaining_secs(summary.phase, task, shown.download_done, shown.download_total, download_left, verify_left);
  shown.speed_bps = summary.phase == TaskPhase::Downloading ? task.download_rate.value_or(0.0) : 0.0;
  return summary;
}

// The order of the tests decides which status wins when several apply. A task comes first, and
// each kind other than a repair is shown as installing.
GameStatus game_status(const std::optional<RunningTask>& task, bool config_held, bool sync_loading, bool sync_offline,
                       bool installed, bool update_available, bool resume, bool required, bool maintenance,
                       bool platform_build) {
  if (task) return task->kind == TaskKind::repair ? GameStatus::repairing : GameStatus::installing;
  if (!config_held && !installed) {
    if (sync_loading) return GameStatus::checking;
    // Without a configuration the server was either not reached, or it answered that it
    // publishes nothing for this channel: then nothing can be offered here.
    return sync_offline ? GameStatus::offline : GameStatus::unavailable;
  }
  if (installed) {
    // A paused download comes before a required update, since resuming it is the way to that
    // update. Maintenance hides an optional update but not a paused or required one.
    if (update_available && resume) return GameStatus::paused;
    if (update_available && required) return GameStatus::update_required;
    if (maintenance) return GameStatus::maintenance;
    if (update_available) return GameStatus::update_available;
    return GameStatus::ready;
  }
  // Reached only with a configuration held: the server publishes a channel, but no build of it for
  // this platform.
  if (!platform_build) return GameStatus::unavailable;
  return resume ? GameStatus::paused : GameStatus::not_installed;
}

// The game panel, the disk figures and the configuration summary, from the state's fields and
// what was read outside the lock.
void summarize_game(const Engine& engine, const LauncherFields& fields, const Outside& outside, bool too_old,
                    LauncherSnapshot& snapshot) {
  const config::ChannelConfig* config = fields.config ? fields.config->config.get() : nullptr;
  const config::PlatformBuild* build = platform_build_of(config, engine.platform_key);
  // Set only when the platform has a build, so code that has checked `release` may use `build`
  // too.
  const config::Release* release = build ? &*config->release : nullptr;
  const bool installed = outside.installed.has_value();
  const bool maintenance = config && config->maintenance.active;

  bool resume = false;
  if (!fields.task && build && outside.staging) {
    // The hash ties the staged files to this exact manifest; files staged for different contents
    // are not offered for resuming.
    resume = outside.staging->channel == fields.channel && outside.staging->manifest_sha256 == build->manifest_sha256;
  }
  // Only a higher sequence number is an update: with 7 installed, a release numbered 7 or 6 is not
  // offered.
  const bool update_available = installed && release && outside.installed->seq < release->seq;
  const bool download_needed = installed ? update_available : build != nullptr;

  GameSummary& game = snapshot.game;
  game.status = game_status(fields.task, config != nullptr, fields.sync_loading, fields.sync_offline, installed,
                            update_available, resume, release && release->required, maintenance, build != nullptr);
  // `update_available` implies a release, so the dereference is valid. Playing stays possible
  // while an update installs, but not during a repair.
  game.can_play = installed && !maintenance && !too_old && !(update_available && release->required) &&
                  !(fields.task && fields.task->kind == TaskKind::repair);
  if (installed) {
    const state::BuildRecord& record = *outside.installed;
    game.installed = InstalledSummary{record.version, record.seq, record.installed_at};
  }
  if (release) {
    game.target = TargetSummary{release->version,    release->seq,   release->required,    build->download_size,
                                build->install_size, release->notes, release->published_at};
  }
  if (resume) {
    game.resume = ResumeSummary{outside.staging->version, outside.staging->bytes_done, outside.staging->bytes_total};
  }
  if (fields.disk_free) {
    // What the engine will ask for before it stages the build, a paused download's staged files
    // not counted again: the page warns exactly when the install would be refused for space.
    std::uint64_t required = 0;
    if (download_needed && build) {
      const std::optional<ResumeSpace>& staged = fields.resume_space;
      // The measurement was stored by an earlier refresh and may belong to another channel or
      // manifest. Unless both match, the full space for the build is asked for.
      const bool staged_applies =
          resume && staged && staged->channel == fields.channel && staged->manifest_sha256 == build->manifest_sha256;
      required = staged_applies ? staged->needed : install::space_needed(build->install_size);
    }
    snapshot.disk = DiskSummary{*fields.disk_free, required};
  }
  if (config) snapshot.config = ConfigSummary{fields.config->config, build != nullptr};
}

void summarize_state(LauncherState& state, LauncherFields& fields, Outside& outside, LauncherSnapshot& snapshot) {
  const Engine& engine = state.engine();
  // Raised under the lock, so a snapshot built later has a higher number and the two can be told
  // apart by age.
  snapshot.rev = ++fields.rev;
  snapshot.channel = fields.channel;
  const config::ChannelConfig* config = fields.config ? fields.config->config.get() : nullptr;
  const bool too_old =
      config && config->min_launcher_version && version_above(*config->min_launcher_version, state.launcher_version());

  summarize_game(engine, fields, outside, too_old, snapshot);
  if (fields.task) snapshot.task = summarize_task(*fields.task, state.now());

  snapshot.auth.enabled = config && config->login_url.has_value();
  const LauncherUpdateState& update = fields.launcher_update;
  snapshot.launcher.update = LauncherUpdateSummary{
      update.status, too_old, update.version, update.notes, update.downloaded_bytes, update.total_bytes, update.error};
  snapshot.sync = SyncSummary{
      .loading = fields.sync_loading,
      .source = !fields.config                                           ? SyncSource::none
                : fields.config->source == remote::ConfigSource::Network ? SyncSource::network
                                                                         : SyncSource::cache,
      .fetched_at = fields.config ? std::optional<std::int64_t>(fields.config->fetched_at) : std::nullopt,
      .offline = fields.sync_offline,
  };
  snapshot.server = ServerSummary{fields.server_state, fields.server_players, fields.server_updated_at};
  snapshot.last_install = fields.last_install;
  snapshot.error = fields.error;
}

}  // namespace

AccountSummary summarize_account(const Account& account, std::int64_t now_ms) {
  bool expired = false;
  if (account.expires_at) {
    // An account with no expiry, or one that cannot be parsed, is not reported as expired. An
    // expiry equal to the current time already counts as expired.
    if (auto at = util::rfc3339_to_ms(*account.expires_at)) expired = *at <= now_ms;
  }
  return AccountSummary{account.id, account.display_name, account.last_used_at, account.expires_at, expired};
}

RunningInstanceSummary summarize_instance(const InstanceRecord& record) {
  return RunningInstanceSummary{
      .id = record.id,
      .pid = static_cast<std::int32_t>(record.pid),
      .channel = record.channel,
      .version = record.version,
      .account_id = record.account_id,
      .account_name = record.account_name,
      .started_at = record.started_at,
  };
}

LauncherSnapshot build_snapshot(LauncherState& state) {
  const Engine& engine = state.engine();
  LauncherSnapshot snapshot;
  snapshot.launcher.version = state.launcher_version().to_string();
  snapshot.launcher.platform = engine.platform_key;
  snapshot.launcher.supported = true;
  snapshot.launcher.root = error::path_text(engine.layout.root);

  // The reads outside the lock depend on the channel, the configuration and whether a task runs;
  // when one of them changed before the lock was taken again, they are read once more. A state
  // that keeps changing is shown as last read: the next build follows the change anyway.
  constexpr int kAttempts = 3;
  Preview view = preview(state);
  for (int attempt = 1;; ++attempt) {
    Outside outside = read_outside(state, view);
    auto fields = state.lock();
    // The first two attempts may be repeated; the third is used even if the state has changed
    // again, which bounds the loop.
    if (attempt < kAttempts && !view.same_as(*fields)) {
      // Taken under the same lock that revealed the difference. Leaving the iteration releases
      // that lock before the slow reads start again.
      view = Preview{fields->channel, fields->config ? fields->config->config : nullptr, fields->task.has_value()};
      continue;
    }
    summarize_state(state, *fields, outside, snapshot);
    // What remains only moves data that belongs to this call, so other threads need not wait for
    // it.
    fields.unlock();
    snapshot.instances = std::move(outside.instances);
    snapshot.auth.accounts = std::move(outside.accounts);
    snapshot.auth.selected = std::move(outside.selected_account);
    snapshot.auth.storage = outside.storage;
    return snapshot;
  }
}

}  // namespace quarnelith::launcher
