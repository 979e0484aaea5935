/*
 * Keeps a JSON state file with an install id and the build records of each channel, and reads the
 * marker files found in build directories. Reading goes through field tables that pair each key
 * with a member and a converter; writing sets the same keys by hand. Start-up loads the state file
 * or, when that yields no state with a valid install id, makes a new one and recovers the channels
 * from the markers. Later changes run under the store's mutex and are saved before the copy in
 * memory is replaced, so a failed save leaves that copy as it was.
 */
#include "quarnelith/json/record.hpp"
#include "quarnelith/json/write.hpp"
#include "quarnelith/state.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "quarnelith/fsutil.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/text.hpp"

namespace quarnelith::state {
namespace {

constexpr std::string_view kLogTarget = "quarnelith_core::state";

// The engine joins `dir` under `builds`, so anything but a single ordinary component ("..",
// "a/b", an empty name) would point it outside its own directory.
bool is_single_component(std::string_view name) {
  // A NUL is refused because system calls take C strings and would end the path there.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

json::Parsed<std::string> read_dir_name(const json::Value& value) {
  auto name = json::read_string(value);
  if (!name) return name;
  if (!is_single_component(*name)) {
    return std::unexpected(json::value_error(value, "invalid build directory name " + text::quoted(*name)));
  }
  return name;
}

// These keys must match the ones serialize_build_record writes. All six are required, so a key
// renamed on one side only would make saved records unreadable.
std::vector<json::Field<BuildRecord>> make_build_record_fields(bool check_dir) {
  using json::Presence;
  return {
      json::field("dir", Presence::Required, &BuildRecord::dir, check_dir ? &read_dir_name : &json::read_string),
      json::field("channel", Presence::Required, &BuildRecord::channel, &json::read_string),
      json::field("version", Presence::Required, &BuildRecord::version, &json::read_string),
      json::field("seq", Presence::Required, &BuildRecord::seq, &json::read_u64),
      json::field("manifest_sha256", Presence::Required, &BuildRecord::manifest_sha256, &deserialize_sha256_hex),
      json::field("installed_at", Presence::Required, &BuildRecord::installed_at, &json::read_i64),
  };
}

// Records inside `state.json` name the directory the engine will use. A marker's `dir` is never
// used as a path (readers replace it with the directory the marker was found in), so a marker
// is not refused for it.
const std::vector<json::Field<BuildRecord>>& state_build_record_fields() {
  // Built once, on the first call, and kept until exit, so the returned reference stays valid.
  static const auto fields = make_build_record_fields(true);
  return fields;
}

const std::vector<json::Field<BuildRecord>>& marker_fields() {
  static const auto fields = make_build_record_fields(false);
  return fields;
}

json::Parsed<BuildRecord> read_state_build_record(const json::Value& value) {
  return json::read_record<BuildRecord>(value, "struct BuildRecord", state_build_record_fields());
}

json::Parsed<ChannelState> read_channel_state(const json::Value& value) {
  static const std::vector<json::Field<ChannelState>> fields = {
      json::optional_field("installed", &ChannelState::installed, &read_state_build_record),
      json::optional_field("previous", &ChannelState::previous, &read_state_build_record),
      json::field("max_seq", json::Presence::Defaulted, &ChannelState::max_seq, &json::read_u64),
  };
  return json::read_record<ChannelState>(value, "struct ChannelState", fields);
}

json::Parsed<std::map<std::string, ChannelState>> read_channels(const json::Value& value) {
  return json::read_map<ChannelState>(value, &read_channel_state);
}

// install_id is the only required key, and here any string will do for it; load_state and
// reload_state check its form after parsing.
const std::vector<json::Field<StateFile>>& state_fields() {
  using json::Presence;
  static const std::vector<json::Field<StateFile>> fields = {
      json::field("schema", Presence::Defaulted, &StateFile::schema, &json::read_u32),
      json::field("install_id", Presence::Required, &StateFile::install_id, &json::read_string),
      json::optional_field("channel", &StateFile::channel, &json::read_string),
      json::field("channels", Presence::Defaulted, &StateFile::channels, &read_channels),
  };
  return fields;
}

// An absent record is written as null, not left out, so each channel entry has the same three
// keys.
nlohmann::ordered_json optional_record(const std::optional<BuildRecord>& record) {
  return record ? serialize_build_record(*record) : nlohmann::ordered_json(nullptr);
}

using text::is_hex;

// Checks the layout only: groups of 8, 4, 4, 4 and 12 hex digits with four hyphens make 36
// characters. The version and variant digits are not looked at.
bool is_hyphenated_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

// Build markers of `builds` in listing order, each with `dir` set to the directory it was found in.
std::vector<BuildRecord> read_markers(const fs::path& builds) {
  std::vector<BuildRecord> records;
  std::error_code ec;
  // The error_code form does not throw for a directory that is missing or cannot be opened; the
  // result is then an empty list, and recovery goes on with no channels.
  fs::directory_iterator it(builds, ec);
  if (ec) return records;
  // increment(ec) reports a failure without throwing. A listing that breaks off midway still
  // returns the records read so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& entry = it->path();
    std::string name = text::lossy_utf8(entry.filename().native());
    if (name.starts_with('.')) continue;
    auto marker = fsutil::read_build_record(entry / ".quarnelith" / "build.json");
    // Unreadable markers (a plain file in `builds` among them) are skipped without a word.
    if (!marker || !*marker) continue;
    // The first dereference opens the Result, the second the optional inside it; both were tested
    // above.
    BuildRecord record = std::move(**marker);
    record.dir = std::move(name);
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace

// ---- Reading ----

json::Parsed<util::Sha256> deserialize_sha256_hex(const json::Value& value) { return json::read_sha256_hex(value); }

// Accepts any string as dir. A caller that wants to use it as a path must replace it first, as
// read_markers does.
json::Parsed<BuildRecord> parse_build_record(std::string_view text) {
  return json::parse_record<BuildRecord>(text, "struct BuildRecord", marker_fields());
}

json::Parsed<StateFile> parse_state(std::string_view text) {
  return json::parse_record<StateFile>(text, "struct StateFile", state_fields());
}

// ---- Writing ----

std::string serialize_sha256_hex(const util::Sha256& digest) { return util::hex_lower(digest); }

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the file.
nlohmann::ordered_json serialize_build_record(const BuildRecord& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["dir"] = record.dir;
  out["channel"] = record.channel;
  out["version"] = record.version;
  out["seq"] = record.seq;
  out["manifest_sha256"] = serialize_sha256_hex(record.manifest_sha256);
  out["installed_at"] = record.installed_at;
  return out;
}

// The channels come from a std::map and are written sorted by name, so equal states give equal
// text.
nlohmann::ordered_json serialize_state(const StateFile& state) {
  nlohmann::ordered_json channels = nlohmann::ordered_json::object();
  for (const auto& [name, channel] : state.channels) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["installed"] = optional_record(channel.installed);
    entry["previous"] = optional_record(channel.previous);
    entry["max_seq"] = channel.max_seq;
    channels[name] = std::move(entry);
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schema"] = state.schema;
  out["install_id"] = state.install_id;
  out["channel"] = state.channel ? nlohmann::ordered_json(*state.channel) : nlohmann::ordered_json(nullptr);
  out["channels"] = std::move(channels);
  return out;
}

json::Parsed<std::string> serialize_build_record_text(const BuildRecord& record) {
  return json::dump_pretty(serialize_build_record(record));
}

json::Parsed<std::string> serialize_state_text(const StateFile& state) {
  return json::dump_pretty(serialize_state(state));
}

// The text is complete before the file is touched, so a state that cannot be serialized leaves the
// old file in place.
Status save_state(const fs::path& path, const StateFile& state) {
  auto text = serialize_state_text(state);
  if (!text) return std::unexpected(error::internal_from(text.error()));
  return fsutil::write_atomic(path, *text);
}

// ---- The store ----

StateFile clone_state(const StateStore& store) {
  std::lock_guard lock(store.mutex_);
  // The copy for the caller is made before the guard unlocks, so it cannot mix two updates.
  return store.state_;
}

std::string install_id(const StateStore& store) { return clone_state(store).install_id; }

// Works on a snapshot, so the result stays valid whatever later updates do. An unknown channel and
// a channel with no installed build both give nullopt.
std::optional<BuildRecord> installed_build(const StateStore& store, std::string_view channel) {
  const StateFile state = clone_state(store);
  auto it = state.channels.find(std::string(channel));
  if (it == state.channels.end()) return std::nullopt;
  return it->second.installed;
}

// The change runs with the store's lock held, so it must not call functions that lock the same
// store, such as clone_state or update_state.
Status update_state(StateStore& store, const std::function<void(StateFile&)>& change) {
  std::lock_guard lock(store.mutex_);
  // The change works on a copy: if it throws, or the save fails, state_ still matches what was
  // last stored in it.
  StateFile changed = store.state_;
  change(changed);
  if (auto saved = save_state(store.path_, changed); !saved) return saved;
  store.state_ = std::move(changed);
  return {};
}

// Holds the lock from the read to the final assignment, so no update_state can slip in between and
// be overwritten by older content.
Status reload_state(StateStore& store, const fs::path& builds) {
  std::lock_guard lock(store.mutex_);
  auto existing = fsutil::read_or_quarantine<StateFile>(store.path_, &parse_state);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing && is_valid_install_id((*existing)->install_id)) {
    store.state_ = std::move(**existing);
    return {};
  }
  StateFile rebuilt;
  // The id and the chosen channel are carried over from memory, so the installation keeps its
  // identity when the file is lost. The channels are rebuilt from the markers alone.
  rebuilt.install_id = store.state_.install_id;
  rebuilt.channel = store.state_.channel;
  rebuilt.channels = recover_channels(builds);
  if (auto saved = save_state(store.path_, rebuilt); !saved) return saved;
  store.state_ = std::move(rebuilt);
  return {};
}

// ---- Start-up ----

bool is_valid_install_id(std::string_view text) {
  // Four spellings of a UUID, told apart by length: 32 bare hex digits, 36 with hyphens, 38 with
  // braces around those, and 45 with the 9 characters of "urn:uuid:" in front. The fixed length
  // also keeps front(), back() and substr() within the text.
  switch (text.size()) {
    case 32: return std::all_of(text.begin(), text.end(), is_hex);
    case 36: return is_hyphenated_uuid(text);
    case 38: return text.front() == '{' && text.back() == '}' && is_hyphenated_uuid(text.substr(1, 36));
    case 45: return text::starts_with_ignoring_ascii_case(text, "urn:uuid:") && is_hyphenated_uuid(text.substr(9));
    default: return false;
  }
}

std::string new_install_id() { return util::random_uuid(); }

std::map<std::string, ChannelState> recover_channels(const fs::path& builds) {
  std::map<std::string, std::vector<BuildRecord>> by_channel;
  // std::move is only a cast here: the record is emptied inside push_back, after its channel has
  // served as the key.
  for (auto& record : read_markers(builds)) by_channel[record.channel].push_back(std::move(record));

  std::map<std::string, ChannelState> channels;
  for (auto& [name, records] : by_channel) {
    // Highest seq first; records with equal seq keep their listing order. Markers with seq 3, 7
    // and 5 give installed 7, previous 5 and max_seq 7, and the build with seq 3 is left out of
    // the state.
    std::stable_sort(records.begin(), records.end(),
                     [](const BuildRecord& a, const BuildRecord& b) { return a.seq > b.seq; });
    ChannelState channel;
    // A channel's list exists only because a record was pushed into it, so records[0] is there.
    channel.installed = records[0];
    if (records.size() > 1) channel.previous = records[1];
    channel.max_seq = records[0].seq;
    log::warn(kLogTarget, "recovered state for channel {}: Some({})", name, text::quoted(records[0].dir));
    channels.emplace(name, std::move(channel));
  }
  return channels;
}

Result<StateStore> load_state(const DataLayout& layout) {
  const fs::path path = layout.root / "state.json";
  auto existing = fsutil::read_or_quarantine<StateFile>(path, &parse_state);
  // An error from the read ends the load here, before a new install id could replace the stored
  // one.
  if (!existing) return std::unexpected(std::move(existing.error()));
  // A parsed file whose install id fails the check counts as absent: its channels are dropped too
  // and recovered from the markers.
  if (*existing && is_valid_install_id((*existing)->install_id)) return StateStore(path, std::move(**existing));

  StateFile fresh;
  fresh.install_id = new_install_id();
  fresh.channels = recover_channels(layout.builds);
  // Saved before the store is handed out, so an install id that callers have seen is found again
  // at the next start.
  if (auto saved = save_state(path, fresh); !saved) return std::unexpected(std::move(saved.error()));
  return StateStore(path, std::move(fresh));
}

}  // namespace quarnelith::state

namespace quarnelith::fsutil {

// Uses the same helper as the state file, but with the marker parser, so dir comes back unchecked.
Result<std::optional<state::BuildRecord>> read_build_record(const std::filesystem::path& path) {
  return read_or_quarantine<state::BuildRecord>(path, &state::parse_build_record);
}

}  // namespace quarnelith::fsutil
