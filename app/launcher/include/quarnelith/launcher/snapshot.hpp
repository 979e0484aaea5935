// The whole picture of the launcher that the page renders, built from the shared state and what
// the core keeps (install state, accounts, running games, the marker of a paused download).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarnelith/accounts.hpp"
#include "quarnelith/config.hpp"
#include "quarnelith/instances.hpp"
#include "quarnelith/launcher/state.hpp"
#include "quarnelith/progress.hpp"

namespace quarnelith::launcher {

struct LauncherUpdateSummary {
  LauncherUpdateStatus status = LauncherUpdateStatus::idle;
  bool required = false;  // the configuration's minimum launcher version is above ours
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::string> error;
};

struct LauncherSummary {
  std::string version;
  std::string platform;
  bool supported = true;
  std::string root;  // valid UTF-8: ill-formed bytes of the path replaced
  LauncherUpdateSummary update;
};

// The configuration in force; the document's `config` object is written from it.
struct ConfigSummary {
  std::shared_ptr<const config::ChannelConfig> config;
  bool has_build = false;  // its release offers a build for this platform
};

struct SyncSummary {
  bool loading = false;
  SyncSource source = SyncSource::none;
  std::optional<std::int64_t> fetched_at;
  bool offline = false;
};

struct ServerSummary {
  ServerState state = ServerState::unknown;
  std::optional<std::uint64_t> players;
  std::optional<std::string> updated_at;
};

struct InstalledSummary {
  std::string version;
  std::uint64_t seq = 0;
  std::int64_t installed_at = 0;
};

struct TargetSummary {
  std::string version;
  std::uint64_t seq = 0;
  bool required = false;
  std::uint64_t download_size = 0;
  std::uint64_t install_size = 0;
  std::string notes;
  std::optional<std::string> published_at;
};

struct ResumeSummary {
  std::string version;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
};

struct GameSummary {
  GameStatus status = GameStatus::checking;
  std::optional<InstalledSummary> installed;
  std::optional<TargetSummary> target;
  std::optional<ResumeSummary> resume;
  bool can_play = false;
};

struct DiskSummary {
  std::uint64_t free_bytes = 0;
  std::uint64_t required_bytes = 0;
};

struct TaskProgressSummary {
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t download_done = 0;
  std::uint64_t download_total = 0;
  std::uint64_t chunks_done = 0;
  std::uint64_t chunks_total = 0;
  double speed_bps = 0.0;
  std::optional<double> eta_secs;
  double fraction = 0.0;
};

struct TaskSummary {
  TaskKind kind = TaskKind::install;
  TaskPhase phase = TaskPhase::Preparing;
  std::string version;
  bool cancelling = false;
  TaskProgressSummary progress;
};

// One stored account as the page sees it; also the whole answer of `login`.
struct AccountSummary {
  std::string id;
  std::string display_name;
  std::int64_t last_used_at = 0;
  std::optional<std::string> expires_at;
  bool expired = false;
};

struct AuthSummary {
  bool enabled = false;
  std::vector<AccountSummary> accounts;
  std::optional<std::string> selected;
  SessionStorage storage = SessionStorage::Keychain;
};

// One running game as the page sees it; also the whole answer of `launch`.
struct RunningInstanceSummary {
  std::string id;
  std::int32_t pid = 0;
  std::string channel;
  std::string version;
  std::optional<std::string> account_id;
  std::optional<std::string> account_name;
  std::int64_t started_at = 0;
};

struct LauncherSnapshot {
  std::uint64_t rev = 0;
  LauncherSummary launcher;
  std::string channel;
  std::optional<ConfigSummary> config;
  SyncSummary sync;
  ServerSummary server;
  GameSummary game;
  std::optional<DiskSummary> disk;
  std::optional<TaskSummary> task;
  std::vector<RunningInstanceSummary> instances;
  AuthSummary auth;
  std::optional<LastInstall> last_install;
  std::optional<SnapshotError> error;
};

// The channels the page offers, in this order.
inline constexpr std::string_view kChannels[] = {"live", "beta"};

// Raises `rev` and advances the running task's rate samples and fraction; cannot fail. The core's
// locks and every file-system read are taken before the state's lock, one at a time.
LauncherSnapshot build_snapshot(LauncherState& state);

// `expired`: the expiry parses as RFC 3339 and lies at or before `now_ms`.
AccountSummary summarize_account(const Account& account, std::int64_t now_ms);
RunningInstanceSummary summarize_instance(const InstanceRecord& record);

}  // namespace quarnelith::launcher
