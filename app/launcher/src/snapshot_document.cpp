/*
 * Turns a launcher snapshot into one JSON text. serialize_snapshot opens the outer object and
 * passes a single JsonWriter by reference through one function per section, so the document is
 * built front to back and the order of the calls is the order of the keys. A section function
 * writes one complete value, and its caller must have written the key just before or be inside an
 * array. Absent optional sections become null instead of being left out, which keeps the set of
 * keys the same in every state. The two overloads at the end write one account or one running
 * instance as a document of its own.
 */
#include "quarnelith/launcher/snapshot_document.hpp"

#include "quarnelith/error.hpp"

namespace quarnelith::launcher {
namespace {

// A full snapshot with news and links runs to a few tens of kilobytes.
constexpr std::size_t kSnapshotReserve = 32 * 1024;

// totalBytes can be null while downloadedBytes is a plain number, so a reader may get progress
// with no total and has to check before working out a percentage.
void serialize_update(JsonWriter& out, const LauncherUpdateSummary& update) {
  out.begin_object();
  out.key("status").string(launcher_update_status_name(update.status));
  out.key("required").boolean(update.required);
  out.key("version").string_or_null(update.version);
  out.key("notes").string_or_null(update.notes);
  out.key("downloadedBytes").number(update.downloaded_bytes);
  out.key("totalBytes").number_or_null(update.total_bytes);
  out.key("error").string_or_null(update.error);
  out.end_object();
}

// has_build is passed in because it is kept beside the config in ConfigSummary, not in the
// release.
void serialize_release(JsonWriter& out, const config::Release& release, bool has_build) {
  out.begin_object();
  out.key("version").string(release.version);
  out.key("seq").number(release.seq);
  out.key("publishedAt").string_or_null(release.published_at);
  out.key("required").boolean(release.required);
  out.key("notes").string(release.notes);
  out.key("hasBuild").boolean(has_build);
  out.end_object();
}

// The items keep the order of the vector, and an empty vector gives an empty array, not null.
void serialize_news(JsonWriter& out, const std::vector<config::NewsItem>& news) {
  out.begin_array();
  for (const config::NewsItem& item : news) {
    out.begin_object();
    out.key("id").string(item.id);
    out.key("title").string(item.title);
    out.key("summary").string_or_null(item.summary);
    // The body is an array with one string per paragraph. An item without paragraphs gets an empty
    // array, and the array has to be closed before the next key of the item is written.
    out.key("body").begin_array();
    for (const std::string& paragraph : item.body) out.string(paragraph);
    out.end_array();
    out.key("url").string_or_null(item.url);
    out.key("image").string_or_null(item.image);
    out.key("tag").string_or_null(item.tag);
    out.key("pinned").boolean(item.pinned);
    out.key("featured").boolean(item.featured);
    out.key("publishedAt").string_or_null(item.published_at);
    out.end_object();
  }
  out.end_array();
}

// A semver::Version has to be turned into text first, so string_or_null does not fit here and the
// empty case is written by hand.
void version_or_null(JsonWriter& out, const std::optional<semver::Version>& version) {
  if (version) {
    out.string(version->to_string());
  } else {
    out.null();
  }
}

}  // namespace

void serialize_launcher(JsonWriter& out, const LauncherSummary& launcher) {
  out.begin_object();
  out.key("version").string(launcher.version);
  out.key("platform").string(launcher.platform);
  out.key("supported").boolean(launcher.supported);
  out.key("root").string(launcher.root);
  // The key is written here and its value by the helper, so nothing may be written between these
  // two calls. The same pairing is used for the nested sections below.
  out.key("update");
  serialize_update(out, launcher.update);
  out.end_object();
}

// Only detail may be null in a link; id, label and url are written as strings even when they are
// empty.
void serialize_links(JsonWriter& out, const std::vector<config::Link>& links) {
  out.begin_array();
  for (const config::Link& link : links) {
    out.begin_object();
    out.key("id").string(link.id);
    out.key("label").string(link.label);
    out.key("detail").string_or_null(link.detail);
    out.key("url").string(link.url);
    out.end_object();
  }
  out.end_array();
}

// Two kinds of absence end in the same null: no summary at all, and a summary whose config is not
// set. Both are tested before the dereference below, and the summary has to be tested first
// because the second test reads through it.
void serialize_config(JsonWriter& out, const std::optional<ConfigSummary>& summary) {
  if (!summary || !summary->config) {
    out.null();
    return;
  }
  // Borrowed from the summary, which outlives this call, so the news and links are not copied.
  const config::ChannelConfig& config = *summary->config;
  out.begin_object();
  out.key("maintenance").begin_object();
  out.key("active").boolean(config.maintenance.active);
  out.key("message").string_or_null(config.maintenance.message);
  out.end_object();
  // The login address itself stays out of the document; the reader learns only whether one is set.
  // The test is for presence, so an address that is set but empty still gives true.
  out.key("authEnabled").boolean(config.login_url.has_value());
  out.key("release");
  // A config without a release still carries its maintenance notice, news and links; only this one
  // value becomes null, and has_build is then not written at all.
  if (config.release) {
    serialize_release(out, *config.release, summary->has_build);
  } else {
    out.null();
  }
  out.key("news");
  serialize_news(out, config.news);
  out.key("links");
  serialize_links(out, config.links);
  // The latest and the minimum version are independent of each other, so either may be null while
  // the other is set.
  out.key("latestLauncherVersion");
  version_or_null(out, config.latest_launcher_version);
  out.key("minLauncherVersion");
  version_or_null(out, config.min_launcher_version);
  out.end_object();
}

// The source is written as a word even when there is none, as "none", while a missing fetch time
// is null.
void serialize_sync(JsonWriter& out, const SyncSummary& sync) {
  out.begin_object();
  out.key("loading").boolean(sync.loading);
  out.key("source").string(sync_source_name(sync.source));
  out.key("fetchedAt").number_or_null(sync.fetched_at);
  out.key("offline").boolean(sync.offline);
  out.end_object();
}

// A null player count means that no count is held, which a reader must keep apart from a count of
// 0.
void serialize_server(JsonWriter& out, const ServerSummary& server) {
  out.begin_object();
  out.key("state").string(server_state_name(server.state));
  out.key("players").number_or_null(server.players);
  out.key("updatedAt").string_or_null(server.updated_at);
  out.end_object();
}

// Notes of a target are written as a string in every case, so empty notes come out as an empty
// string, unlike the nullable notes of a launcher update.
void serialize_notes(JsonWriter& out, const std::string& notes) { out.string(notes); }

// installed, target and resume are tested one by one and each may be null without the others. They
// are written as they stand and not compared with status or canPlay, so whoever fills in the
// GameSummary has to make them agree.
void serialize_game(JsonWriter& out, const GameSummary& game) {
  out.begin_object();
  out.key("status").string(game_status_name(game.status));
  out.key("installed");
  if (game.installed) {
    out.begin_object();
    out.key("version").string(game.installed->version);
    out.key("seq").number(game.installed->seq);
    out.key("installedAt").number(game.installed->installed_at);
    out.end_object();
  } else {
    out.null();
  }
  out.key("target");
  if (game.target) {
    const TargetSummary& target = *game.target;
    out.begin_object();
    out.key("version").string(target.version);
    out.key("seq").number(target.seq);
    out.key("required").boolean(target.required);
    out.key("downloadSize").number(target.download_size);
    out.key("installSize").number(target.install_size);
    out.key("notes");
    serialize_notes(out, target.notes);
    out.key("publishedAt").string_or_null(target.published_at);
    out.end_object();
  } else {
    out.null();
  }
  out.key("resume");
  // The resume object carries bytes only, with no fraction; a reader that wants one has to allow
  // for a total of 0.
  if (game.resume) {
    out.begin_object();
    out.key("version").string(game.resume->version);
    out.key("bytesDone").number(game.resume->bytes_done);
    out.key("bytesTotal").number(game.resume->bytes_total);
    out.end_object();
  } else {
    out.null();
  }
  out.key("canPlay").boolean(game.can_play);
  out.end_object();
}

// Both numbers are written or neither is, so a reader never has to compare free space with a
// missing requirement.
void serialize_disk(JsonWriter& out, const std::optional<DiskSummary>& disk) {
  if (!disk) {
    out.null();
    return;
  }
  out.begin_object();
  out.key("freeBytes").number(disk->free_bytes);
  out.key("requiredBytes").number(disk->required_bytes);
  out.end_object();
}

// The remaining time is the only progress figure that may be null; the others in serialize_task
// are plain numbers.
void serialize_eta(JsonWriter& out, const std::optional<double>& eta_secs) { out.number_or_null(eta_secs); }

// Shared by the running task and the last install, so both name a kind with the same words.
void serialize_task_kind(JsonWriter& out, TaskKind kind) { out.string(task_kind_name(kind)); }

// No running task gives null, and that null is how a reader sees that the task slot is free.
void serialize_task(JsonWriter& out, const std::optional<TaskSummary>& task) {
  if (!task) {
    out.null();
    return;
  }
  const TaskProgressSummary& progress = task->progress;
  out.begin_object();
  out.key("kind");
  serialize_task_kind(out, task->kind);
  out.key("phase").string(task_phase_name(task->phase));
  out.key("version").string(task->version);
  out.key("cancelling").boolean(task->cancelling);
  out.key("progress").begin_object();
  out.key("bytesDone").number(progress.bytes_done);
  out.key("bytesTotal").number(progress.bytes_total);
  out.key("downloadDone").number(progress.download_done);
  out.key("downloadTotal").number(progress.download_total);
  out.key("chunksDone").number(progress.chunks_done);
  out.key("chunksTotal").number(progress.chunks_total);
  out.key("speedBps").number(progress.speed_bps);
  out.key("etaSecs");
  serialize_eta(out, progress.eta_secs);
  out.key("fraction").number(progress.fraction);
  // The first call closes progress and the second closes the task; a field added between them
  // would land in the task object.
  out.end_object();
  out.end_object();
}

// Used both for the elements of the instances array and for the single-instance document below, so
// a change to the keys reaches both.
void serialize_running_instance(JsonWriter& out, const RunningInstanceSummary& instance) {
  out.begin_object();
  out.key("id").string(instance.id);
  out.key("pid").number(instance.pid);
  out.key("channel").string(instance.channel);
  out.key("version").string(instance.version);
  out.key("accountId").string_or_null(instance.account_id);
  out.key("accountName").string_or_null(instance.account_name);
  out.key("startedAt").number(instance.started_at);
  out.end_object();
}

// No running games gives an empty array, so a reader can loop over it without a null test.
void serialize_instances(JsonWriter& out, const std::vector<RunningInstanceSummary>& instances) {
  out.begin_array();
  for (const RunningInstanceSummary& instance : instances) serialize_running_instance(out, instance);
  out.end_array();
}

void serialize_account_summary(JsonWriter& out, const AccountSummary& account) {
  out.begin_object();
  out.key("id").string(account.id);
  out.key("displayName").string(account.display_name);
  out.key("lastUsedAt").number(account.last_used_at);
  out.key("expiresAt").string_or_null(account.expires_at);
  out.key("expired").boolean(account.expired);
  out.end_object();
}

// selected is written as it is held and not looked up in accounts, so this function does not
// ensure that it matches an entry of the list.
void serialize_auth(JsonWriter& out, const AuthSummary& auth) {
  out.begin_object();
  out.key("enabled").boolean(auth.enabled);
  out.key("accounts").begin_array();
  for (const AccountSummary& account : auth.accounts) serialize_account_summary(out, account);
  out.end_array();
  out.key("selected").string_or_null(auth.selected);
  out.key("storage").string(storage_json_name(auth.storage));
  out.end_object();
}

// The kind goes through the helper shared with serialize_task, while at is the wall-clock time
// that finish_task recorded on success.
void serialize_last_install(JsonWriter& out, const std::optional<LastInstall>& last_install) {
  if (!last_install) {
    out.null();
    return;
  }
  out.begin_object();
  out.key("kind");
  serialize_task_kind(out, last_install->kind);
  out.key("version").string(last_install->version);
  out.key("at").number(last_install->at);
  out.end_object();
}

// fail_task gives each error a new id, so a reader can tell a second, identical failure from one
// it has already shown.
void serialize_snapshot_error(JsonWriter& out, const std::optional<SnapshotError>& error) {
  if (!error) {
    out.null();
    return;
  }
  out.begin_object();
  out.key("id").number(error->id);
  out.key("kind").string(kind_json_name(error->kind));
  out.key("code").string(error->code);
  out.key("message").string(error->message);
  // The key is plural while the field is not; readers depend on the spelling of the key.
  out.key("details").string(error->detail);
  out.key("action").string(error->action);
  out.key("retryable").boolean(error->retryable);
  out.key("at").number(error->at);
  out.end_object();
}

std::string serialize_snapshot(const LauncherSnapshot& snapshot) {
  JsonWriter out(kSnapshotReserve);
  out.begin_object();
  out.key("rev").number(snapshot.rev);
  out.key("launcher");
  serialize_launcher(out, snapshot.launcher);
  out.key("channel").string(snapshot.channel);
  // The list comes from the constant kChannels and not from the snapshot, so it is the same in
  // every document, whichever channel is current.
  out.key("channels").begin_array();
  for (std::string_view channel : kChannels) out.string(channel);
  out.end_array();
  out.key("config");
  serialize_config(out, snapshot.config);
  out.key("sync");
  serialize_sync(out, snapshot.sync);
  out.key("server");
  serialize_server(out, snapshot.server);
  out.key("game");
  serialize_game(out, snapshot.game);
  out.key("disk");
  serialize_disk(out, snapshot.disk);
  out.key("task");
  serialize_task(out, snapshot.task);
  out.key("instances");
  serialize_instances(out, snapshot.instances);
  out.key("auth");
  serialize_auth(out, snapshot.auth);
  out.key("lastInstall");
  serialize_last_install(out, snapshot.last_install);
  out.key("error");
  serialize_snapshot_error(out, snapshot.error);
  out.end_object();
  // The text is taken from the writer as an rvalue, so this has to stay after the last end_object
  // and out must not be used again.
  return std::move(out).text();
}

// Only the parameter list sets the two overloads apart: the call with a writer goes to the one
// above, so this does not call itself. The result is a bare object without an outer key.
std::string serialize_account_summary(const AccountSummary& account) {
  JsonWriter out;
  serialize_account_summary(out, account);
  return std::move(out).text();
}

// Built like the account overload, with a fresh writer for each call, so nothing carries over from
// one document to the next.
std::string serialize_running_instance(const RunningInstanceSummary& instance) {
  JsonWriter out;
  serialize_running_instance(out, instance);
  return std::move(out).text();
}

}  // namespace quarnelith::launcher
