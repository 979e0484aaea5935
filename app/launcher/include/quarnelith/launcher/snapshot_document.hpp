// The snapshot document the page receives: compact JSON, camel-case keys in a fixed order, every
// key always written (a missing value is null), enumerations as their snake-case texts.
#pragma once

#include <optional>
#include <string>

#include "quarnelith/launcher/json_writer.hpp"
#include "quarnelith/launcher/snapshot.hpp"

namespace quarnelith::launcher {

// The whole document as JSON text.
std::string serialize_snapshot(const LauncherSnapshot& snapshot);

// One writer per object of the document; each writes one value (null for an absent object).
void serialize_launcher(JsonWriter& out, const LauncherSummary& launcher);
void serialize_config(JsonWriter& out, const std::optional<ConfigSummary>& config);
void serialize_links(JsonWriter& out, const std::vector<config::Link>& links);
void serialize_sync(JsonWriter& out, const SyncSummary& sync);
void serialize_server(JsonWriter& out, const ServerSummary& server);
void serialize_game(JsonWriter& out, const GameSummary& game);
void serialize_notes(JsonWriter& out, const std::string& notes);
void serialize_disk(JsonWriter& out, const std::optional<DiskSummary>& disk);
void serialize_task(JsonWriter& out, const std::optional<TaskSummary>& task);
void serialize_eta(JsonWriter& out, const std::optional<double>& eta_secs);
void serialize_instances(JsonWriter& out, const std::vector<RunningInstanceSummary>& instances);
void serialize_running_instance(JsonWriter& out, const RunningInstanceSummary& instance);
void serialize_auth(JsonWriter& out, const AuthSummary& auth);
void serialize_account_summary(JsonWriter& out, const AccountSummary& account);
void serialize_last_install(JsonWriter& out, const std::optional<LastInstall>& last_install);
void serialize_snapshot_error(JsonWriter& out, const std::optional<SnapshotError>& error);
void serialize_task_kind(JsonWriter& out, TaskKind kind);

// The answers of `login` and `launch`: one object alone, as JSON text.
std::string serialize_account_summary(const AccountSummary& account);
std::string serialize_running_instance(const RunningInstanceSummary& instance);

}  // namespace quarnelith::launcher
