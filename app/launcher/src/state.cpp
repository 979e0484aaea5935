/*
 * Keeps the launcher's shared state and takes it through an install, update or repair. begin_task
 * claims the single task slot, finish_task empties it and records the outcome, and fail_task
 * stores the error that the snapshot shows. The task functions reach the fields through
 * state.lock() in short blocks and notify snapshot_changed after the lock is released. The two
 * measure functions supply the disk figures kept in the state, and the name functions give enum
 * values their words for the JSON text and the log.
 */
#include "quarnelith/launcher/state.hpp"

#include <algorithm>
#include <atomic>
#include <compare>
#include <utility>

#include "quarnelith/engine.hpp"
#include "quarnelith/install/build.hpp"
#include "quarnelith/install/cleanup.hpp"
#include "quarnelith/install/staging.hpp"
#include "quarnelith/launcher/errors.hpp"
#include "quarnelith/launcher/ports.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/manifest.hpp"
#include "quarnelith/runtime/cancel.hpp"
#include "quarnelith/text.hpp"
#include "quarnelith/util.hpp"

namespace quarnelith::launcher {

// The switch has no default, so a compiler can warn when a new kind is left out; the return after
// it serves only values outside the enum.
std::string_view task_kind_name(TaskKind kind) {
  switch (kind) {
    case TaskKind::install: return "install";
    case TaskKind::update: return "update";
    case TaskKind::repair: return "repair";
  }
  return "install";
}

std::string_view task_phase_name(TaskPhase phase) {
  switch (phase) {
    case TaskPhase::Preparing: return "preparing";
    case TaskPhase::Verifying: return "verifying";
    case TaskPhase::Downloading: return "downloading";
    case TaskPhase::Finalizing: return "finalizing";
  }
  return "preparing";
}

// The enum value is the index, so the names must stay in the order of the enum: value 4 gives
// "not_installed", and a status inserted before it needs its name inserted at the same place.
std::string_view game_status_name(GameStatus status) {
  static constexpr std::string_view kNames[] = {
      "checking",        "offline", "maintenance", "unavailable", "not_installed", "update_available",
      "update_required", "paused",  "installing",  "repairing",   "ready",
  };
  return kNames[static_cast<std::size_t>(status)];
}

std::string_view server_state_name(ServerState state) {
  static constexpr std::string_view kNames[] = {"online", "offline", "unknown", "none"};
  return kNames[static_cast<std::size_t>(state)];
}

std::string_view sync_source_name(SyncSource source) {
  static constexpr std::string_view kNames[] = {"none", "cache", "network"};
  return kNames[static_cast<std::size_t>(source)];
}

std::string_view launcher_update_status_name(LauncherUpdateStatus status) { return updater::status_name(status); }

// The phase is read on its own and orders no other data, so a relaxed load is enough. A number
// above Finalizing is read as Preparing, which keeps the cast within the named phases.
TaskPhase phase_of(const InstallProgress& progress) {
  auto raw = static_cast<std::uint8_t>(progress.phase.load(std::memory_order_relaxed));
  return raw <= static_cast<std::uint8_t>(TaskPhase::Finalizing) ? static_cast<TaskPhase>(raw) : TaskPhase::Preparing;
}

namespace {

// all_of is true for empty text, so the empty test is needed: without it an empty identifier would
// count as a number and size() - 1 below would wrap around.
bool all_digits(std::string_view text) { return !text.empty() && std::ranges::all_of(text, text::is_digit); }

// One build identifier against another: numeric ones by value and before alphanumeric ones,
// alphanumeric ones by their bytes.
std::strong_ordering compare_build_identifier(std::string_view a, std::string_view b) {
  const bool a_numeric = all_digits(a);
  const bool b_numeric = all_digits(b);
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  if (a_numeric) {
    // Drops leading zeros but keeps the last digit: "007" becomes "7", and "000" becomes "0"
    // because the count is capped at 2.
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size() - 1));
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size() - 1));
    // Without leading zeros the longer number is the larger, so "10" is above "9". Nothing is
    // converted to an integer, so long identifiers cannot overflow. Numbers of equal length fall
    // through to the byte comparison, which agrees with their value.
    if (a.size() != b.size()) return a.size() <=> b.size();
  }
  return a.compare(b) <=> 0;
}

}  // namespace

// Build identifiers decide only between versions of equal precedence: 1.2.0+10 is above 1.2.0+9,
// and 1.2.0+1 is above 1.2.0 because a list that is a prefix of the other sorts first. Equal
// versions give false.
bool version_above(const semver::Version& a, const semver::Version& b) {
  const std::weak_ordering precedence = a <=> b;
  if (precedence != 0) return precedence > 0;
  const auto ordering = std::lexicographical_compare_three_way(a.build.begin(), a.build.end(), b.build.begin(),
                                                               b.build.end(), compare_build_identifier);
  return ordering > 0;
}

HeldConfig held_from(const remote::FetchedConfig& fetched) {
  return HeldConfig{fetched.config, fetched.fetched_at, fetched.source};
}

// The clock fallback reads engine_ because init.engine has been moved from by then, so engine_
// must be declared before clock_ in the class.
LauncherState::LauncherState(LauncherStateInit init)
    : engine_(std::move(init.engine)),
      shell_(std::move(init.shell)),
      launcher_version_(std::move(init.launcher_version)),
      clock_(init.clock ? std::move(init.clock) : engine::runtime_of(*engine_)->shared_clock()),
      wall_clock_(init.wall_clock ? std::move(init.wall_clock) : std::function<std::int64_t()>(util::now_ms)) {
  fields_.channel = std::move(init.channel);
  fields_.config = std::move(init.config);
  fields_.disk_free = init.disk_free;
  // Measured with the free space set-up measured, before any refresh.
  fields_.resume_space = measure_resume_space(*engine_, fields_.config ? fields_.config->config.get() : nullptr);
}

void LauncherState::set_update_check_starter(UpdateCheckStarter starter) {
  std::lock_guard lock(starter_mutex_);
  update_check_starter_ = std::move(starter);
}

// Returns a copy, so the caller can run the starter without holding the mutex.
UpdateCheckStarter LauncherState::update_check_starter() const {
  std::lock_guard lock(starter_mutex_);
  return update_check_starter_;
}

namespace {

// These words must match task_kind_name, since finish_task passes that name to fail_task as the
// action. An error of a kind missing here would stay when the next task starts.
bool is_task_action(std::string_view action) { return action == "install" || action == "update" || action == "repair"; }

}  // namespace

Result<TaskHandles> begin_task(LauncherState& state, TaskKind kind, std::string version) {
  // Made before the lock: the lock guards only the slot.
  TaskHandles handles{std::make_shared<InstallProgress>(), runtime::CancelToken()};
  const runtime::TimePoint now = state.now();
  {
    auto fields = state.lock();
    // Test and claim happen under one lock, so of two callers only one gets the slot. The other
    // gets the error, and the fields are left as they were.
    if (fields->task) {
      return std::unexpected(errors::raise("download_running"));
    }
    // A new task clears the error left by an earlier task; an error from another action stays.
    if (fields->error && is_task_action(fields->error->action)) fields->error.reset();
    RunningTask& task = fields->task.emplace();
    task.kind = kind;
    task.version = std::move(version);
    // The slot and the returned handles share one progress object, so what is written through the
    // handle shows up in the state.
    task.progress = handles.progress;
    task.cancel = handles.cancel;
    task.last_sample = now;
  }
  log::info(kLogTarget, "{} started", task_kind_name(kind));
  state.snapshot_changed.notify();
  return handles;
}

std::optional<std::uint64_t> measure_free_space(const LauncherState& state) {
  return state.shell().free_space_of(state.engine().layout.root);
}

// Gives a value only if the staged download belongs to exactly this release: there must be a build
// for this platform, and the staging record must match in channel and manifest digest. Any
// mismatch or unreadable manifest means nothing to resume.
std::optional<ResumeSpace> measure_resume_space(const Engine& engine, const config::ChannelConfig* config) {
  if (!config || !config->release) return std::nullopt;
  const config::Release& release = *config->release;
  const auto build = release.platforms.find(engine.platform_key);
  if (build == release.platforms.end()) return std::nullopt;
  const util::Sha256& digest = build->second.manifest_sha256;
  const std::string name = install::build_dir_name(release.version, release.seq);
  const auto record = install::read_staging_info(engine.layout.staging / name);
  if (!record || record->channel != config->channel || record->manifest_sha256 != digest) return std::nullopt;
  // A staging directory keeps its manifest where a build does.
  const auto stored = manifest::load_installed_manifest(engine.layout.staging, name, digest, engine.trusted_keys);
  if (!stored) return std::nullopt;
  return ResumeSpace{config->channel, digest,
                     install::staged_space_needed(engine.layout.staging / name, (*stored)->payload)};
}

void finish_task(LauncherState& state, TaskKind kind, const Result<std::string>& outcome,
                 std::shared_ptr<const config::ChannelConfig> config) {
  // The file-system queries run before the lock, so the lock is never held across them.
  const std::optional<std::uint64_t> disk_free = measure_free_space(state);
  std::optional<ResumeSpace> resume_space = measure_resume_space(state.engine(), config.get());
  bool discard = false;
  {
    auto fields = state.lock();
    // Read before the reset below, which destroys the task that holds the flag.
    if (fields->task) discard = fields->task->discard;
    fields->task.reset();
    fields->disk_free = disk_free;
    fields->resume_space = std::move(resume_space);
  }
  const std::string_view name = task_kind_name(kind);
  if (outcome) {
    log::info(kLogTarget, "{} of {} finished", name, *outcome);
    const std::int64_t at = state.wall_now_ms();
    {
      auto fields = state.lock();
      fields->last_install = LastInstall{kind, *outcome, at};
    }
    if (!state.shell().main_window_focused()) state.shell().request_user_attention();
  } else if (outcome.error().kind == ErrorKind::Cancelled) {
    log::info(kLogTarget, "{} cancelled", name);
    // A plain cancel leaves the staged files in place for a later resume; they are removed only if
    // the task was marked for discarding. A failed removal is logged and does not turn the cancel
    // into an error.
    if (discard && config) {
      if (auto discarded =
              install::discard_paused_download(state.engine().layout, state.engine().platform_key, *config);
          !discarded) {
        log::warn(kLogTarget, "could not discard the paused download: {}", discarded.error().text());
      }
    }
  } else {
    fail_task(state, name, outcome.error());
    state.shell().set_taskbar_progress(TaskbarStatus::error, 100);
  }
  state.snapshot_changed.notify();
}

// logged_details goes to the log line only; the stored error keeps its own details.
void fail_task(LauncherState& state, std::string_view action, const Error& error,
               std::optional<std::string_view> logged_details) {
  log::warn(kLogTarget, "{} failed: {}", action,
            logged_details ? error::with_detail_str(error, *logged_details).text() : error.text());
  const std::int64_t at = state.wall_now_ms();
  {
    auto fields = state.lock();
    // Counted up under the lock, so ids rise and do not repeat. The state holds one error, and a
    // new one replaces the last.
    const std::uint64_t id = ++fields->next_error_id;
    fields->error = SnapshotError{
        .id = id,
        .kind = error.kind,
        .code = error.code,
        .message = error.message,
        .detail = error.details,
        .action = std::string(action),
        .retryable = error.retryable,
        .at = at,
    };
  }
  state.snapshot_changed.notify();
}

// The temporary lock lives until the returned string has been copied.
std::string current_channel(LauncherState& state) { return state.lock()->channel; }

// exchange returns the previous value, so the first call in the process gets true and every later
// one false, even when threads race.
bool claim_main_window_shown() {
  static std::atomic<bool> shown{false};
  return !shown.exchange(true, std::memory_order_acq_rel);
}

}  // namespace quarnelith::launcher
