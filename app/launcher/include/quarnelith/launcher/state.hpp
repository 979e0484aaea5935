// The one shared object of the shell: what the page must see and the core does not keep itself
// (the task slot, the selected channel, the configuration in force, the last finished install,
// the error to show, the server status, the launcher's own update, the free disk space and the
// snapshot revision), behind one short-held mutex, and the three wake signals beside it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quarnelith/config.hpp"
#include "quarnelith/error.hpp"
#include "quarnelith/progress.hpp"
#include "quarnelith/remote.hpp"
#include "quarnelith/runtime/cancel.hpp"
#include "quarnelith/runtime/clock.hpp"
#include "quarnelith/runtime/wake.hpp"
#include "quarnelith/semver.hpp"
#include "quarnelith/updater/service.hpp"

namespace quarnelith {
struct Engine;
}

namespace quarnelith::launcher {

class ShellPort;

inline constexpr std::string_view kLogTarget = "quarnelith_launcher::launcher";

// ---- Enumerations of the page's document ----

enum class TaskKind : std::uint8_t { install = 0, update = 1, repair = 2 };
enum class GameStatus : std::uint8_t {
  checking = 0,
  offline = 1,
  maintenance = 2,
  unavailable = 3,
  not_installed = 4,
  update_available = 5,
  update_required = 6,
  paused = 7,
  installing = 8,
  repairing = 9,
  ready = 10,
};
enum class ServerState : std::uint8_t { online = 0, offline = 1, unknown = 2, none = 3 };
enum class SyncSource : std::uint8_t { none = 0, cache = 1, network = 2 };
// The launcher's own update: the updater's record, held in the state and shown by the snapshot.
using LauncherUpdateStatus = updater::UpdateStatus;
using LauncherUpdateState = updater::UpdateState;

// The snake-case texts the page sees ("install", "update_available", ...).
std::string_view task_kind_name(TaskKind kind);
std::string_view task_phase_name(TaskPhase phase);
std::string_view game_status_name(GameStatus status);
std::string_view server_state_name(ServerState state);
std::string_view sync_source_name(SyncSource source);
std::string_view launcher_update_status_name(LauncherUpdateStatus status);
// The phase byte of the progress counters; an unknown value reads as preparing.
TaskPhase phase_of(const InstallProgress& progress);

// True when `a` ranks above `b`: semantic-version precedence, then build metadata.
bool version_above(const semver::Version& a, const semver::Version& b);

// ---- Records ----

// The task slot's record: the running install, update or repair.
struct RunningTask {
  TaskKind kind = TaskKind::install;
  std::string version;
  std::shared_ptr<InstallProgress> progress;
  runtime::CancelToken cancel;
  bool cancelling = false;
  bool discard = false;  // once set, stays set for the life of the task
  // Rate sampling (advanced by every snapshot build).
  runtime::TimePoint last_sample{};
  std::uint64_t prev_download_done = 0;
  std::uint64_t prev_verify_done = 0;
  std::optional<double> download_rate;  // bytes per second, smoothed
  std::optional<double> verify_rate;
  double max_fraction = 0.0;  // highest fraction shown so far: the bar never goes back
};

// The last install, update or repair that finished successfully.
struct LastInstall {
  TaskKind kind = TaskKind::install;
  std::string version;
  std::int64_t at = 0;  // epoch milliseconds
};

// The one error the page shows.
struct SnapshotError {
  std::uint64_t id = 0;  // unique for the process, first id 1
  ErrorKind kind = ErrorKind::Internal;
  std::string code;
  std::string message;
  std::string detail;  // empty: none
  std::string action;  // "install", "update", "repair" or "game"
  bool retryable = false;
  std::int64_t at = 0;  // epoch milliseconds
};

// The configuration in force.
struct HeldConfig {
  std::shared_ptr<const config::ChannelConfig> config;
  std::int64_t fetched_at = 0;  // epoch milliseconds
  remote::ConfigSource source = remote::ConfigSource::Cache;
};

// A held configuration from a fetch result (config, time and source).
HeldConfig held_from(const remote::FetchedConfig& fetched);

// What resuming the paused download of a release's build asks for, in free bytes.
struct ResumeSpace {
  std::string channel;
  util::Sha256 manifest_sha256{};
  std::uint64_t needed = 0;
};

// Every field guarded by the state's lock.
struct LauncherFields {
  ServerState server_state = ServerState::unknown;
  std::optional<std::uint64_t> server_players;
  std::optional<std::string> server_updated_at;  // RFC 3339, as the server sent it
  std::optional<runtime::TimePoint> last_status_fetch;
  LauncherUpdateState launcher_update;
  std::optional<std::uint64_t> disk_free;
  // Measured with disk_free; none when there was no paused download to measure.
  std::optional<ResumeSpace> resume_space;
  std::optional<RunningTask> task;
  std::string channel = "live";
  std::optional<HeldConfig> config;
  bool sync_loading = true;
  bool sync_offline = false;
  std::optional<LastInstall> last_install;
  std::optional<SnapshotError> error;
  std::uint64_t rev = 0;
  std::uint64_t next_error_id = 0;
};

class LauncherState;

// Starts the launcher's own update check after a configuration refresh found it due. The updater
// installs it; until then nothing is started.
using UpdateCheckStarter = std::function<void(const std::shared_ptr<LauncherState>&)>;

// What set-up hands over to build the state.
struct LauncherStateInit {
  std::shared_ptr<Engine> engine;
  std::shared_ptr<ShellPort> shell;
  semver::Version launcher_version;
  std::string channel = "live";
  std::optional<HeldConfig> config;
  std::optional<std::uint64_t> disk_free;
  // Monotonic time of the loops, emitter and rate sampling; null: the engine runtime's clock.
  std::shared_ptr<runtime::Clock> clock;
  // Wall-clock epoch milliseconds; null: util::now_ms.
  std::function<std::int64_t()> wall_clock;
};

class LauncherState {
 public:
  // The fields under the lock, reachable only while the lock is held.
  class Locked {
   public:
    LauncherFields* operator->() const { return fields_; }
    LauncherFields& operator*() const { return *fields_; }
    void unlock() { lock_.unlock(); }

   private:
    friend class LauncherState;
    Locked(std::mutex& mutex, LauncherFields& fields) : lock_(mutex), fields_(&fields) {}
    std::unique_lock<std::mutex> lock_;
    LauncherFields* fields_;
  };

  explicit LauncherState(LauncherStateInit init);
  LauncherState(const LauncherState&) = delete;
  LauncherState& operator=(const LauncherState&) = delete;

  // Hold it only for short reads and writes: never across a wait, a request, a sleep or a
  // file-system call, and never while taking the install state's, the accounts' or the instance
  // registry's lock.
  Locked lock() { return Locked(mutex_, fields_); }

  Engine& engine() const { return *engine_; }
  const std::shared_ptr<Engine>& shared_engine() const { return engine_; }
  ShellPort& shell() const { return *shell_; }
  const semver::Version& launcher_version() const { return launcher_version_; }
  runtime::Clock& clock() const { return *clock_; }
  runtime::TimePoint now() const { return clock_->now(); }
  std::int64_t wall_now_ms() const { return wall_clock_(); }

  void set_update_check_starter(UpdateCheckStarter starter);
  UpdateCheckStarter update_check_starter() const;

  // Woken after every change the page must see.
  runtime::WakeSignal snapshot_changed;
  // Cuts short the configuration refresh loop's wait.
  runtime::WakeSignal config_wake;
  // Cuts short the server status poll's wait.
  runtime::WakeSignal status_wake;

 private:
  const std::shared_ptr<Engine> engine_;
  const std::shared_ptr<ShellPort> shell_;
  const semver::Version launcher_version_;
  const std::shared_ptr<runtime::Clock> clock_;
  const std::function<std::int64_t()> wall_clock_;

  std::mutex mutex_;
  LauncherFields fields_;

  mutable std::mutex starter_mutex_;
  UpdateCheckStarter update_check_starter_;
};

// ---- The task lifecycle ----

// What a started task hands to its engine operation; both are shared with the slot.
struct TaskHandles {
  std::shared_ptr<InstallProgress> progress;
  runtime::CancelToken cancel;
};

// Claims the task slot; `busy` ("A download is already running.") while a task runs. Clears a
// stored install, update or repair error, never a game's.
Result<TaskHandles> begin_task(LauncherState& state, TaskKind kind, std::string version);

// Ends the task whatever it held: re-measures the free space, records a success, discards a
// paused download when a cancelled task asked for it, records any other failure.
void finish_task(LauncherState& state, TaskKind kind, const Result<std::string>& outcome,
                 std::shared_ptr<const config::ChannelConfig> config);

// Records the error for the page with a new id; `action` is a task kind's name or "game". The
// warning it logs shows `logged_details`, when given, in place of the error's detail: for a
// detail that carries outside text as it is for the page (a game's output), in its log form.
void fail_task(LauncherState& state, std::string_view action, const Error& error,
               std::optional<std::string_view> logged_details = std::nullopt);

// The selected channel.
std::string current_channel(LauncherState& state);

// The data root's free space through the shell. Never call it with the lock held.
std::optional<std::uint64_t> measure_free_space(const LauncherState& state);
// What resuming the paused download of the configuration's release asks for, as the engine counts
// it: from the staged copy of its manifest and the staged files' present lengths. None without a
// paused download of it, or without a usable copy (the engine then fetches the manifest again).
// Reads the staged files' metadata: never call it with the lock held.
std::optional<ResumeSpace> measure_resume_space(const Engine& engine, const config::ChannelConfig* config);

// The process-wide once-flag that shows the main window: true only for the first caller.
bool claim_main_window_shown();

}  // namespace quarnelith::launcher
