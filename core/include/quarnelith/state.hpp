// The install state: which build each channel has installed, the one before it, the highest
// sequence number ever installed, the installation's id and the selected channel. It lives in
// `state.json` in the data root and, while the launcher runs, in one StateStore; every build
// directory also carries its BuildRecord as `.quarnelith/build.json` so a lost state can be
// rebuilt.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quarnelith/error.hpp"
#include "quarnelith/json/value.hpp"
#include "quarnelith/layout.hpp"
#include "quarnelith/util.hpp"

namespace quarnelith::state {

namespace fs = std::filesystem;

struct BuildRecord {
  std::string dir;  // one path component inside `builds`
  std::string channel;
  std::string version;
  std::uint64_t seq = 0;
  util::Sha256 manifest_sha256{};
  std::int64_t installed_at = 0;  // epoch milliseconds

  bool operator==(const BuildRecord&) const = default;
};

struct ChannelState {
  std::optional<BuildRecord> installed;
  std::optional<BuildRecord> previous;
  std::uint64_t max_seq = 0;

  bool operator==(const ChannelState&) const = default;
};

struct StateFile {
  std::uint32_t schema = 1;
  std::string install_id;
  std::optional<std::string> channel;
  std::map<std::string, ChannelState> channels;  // std::string orders by unsigned bytes

  bool operator==(const StateFile&) const = default;
};

// The state in memory behind one mutex. Read it only through copies (clone_state and friends)
// and change it only through update_state, so no reference into it ever leaves the lock.
class StateStore {
 public:
  StateStore(fs::path path, StateFile state) : path_(std::move(path)), state_(std::move(state)) {}
  // Moving is for handing a freshly loaded store over, before anyone shares it.
  StateStore(StateStore&& other) noexcept : path_(std::move(other.path_)), state_(std::move(other.state_)) {}
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;
  StateStore& operator=(StateStore&&) = delete;

  const fs::path& path() const { return path_; }

 private:
  friend StateFile clone_state(const StateStore& store);
  friend Status update_state(StateStore& store, const std::function<void(StateFile&)>& change);
  friend Status reload_state(StateStore& store, const fs::path& builds);

  fs::path path_;
  mutable std::mutex mutex_;
  StateFile state_;
};

// ---- Reading ----

// The digest field: exactly 64 characters of 0-9 and a-f, else "expected 64 lowercase hex chars".
json::Parsed<util::Sha256> deserialize_sha256_hex(const json::Value& value);
// A build marker (`build.json`). Its `dir` is taken as written: whoever reads a marker replaces
// it with the directory the marker was found in.
json::Parsed<BuildRecord> parse_build_record(std::string_view text);
// `state.json`. Its records' `dir` must be one path component, since the engine joins it under
// `builds`: "", ".", "..", or a name with "/" or NUL refuses the file.
json::Parsed<StateFile> parse_state(std::string_view text);

// ---- Writing ----

std::string serialize_sha256_hex(const util::Sha256& digest);
nlohmann::ordered_json serialize_build_record(const BuildRecord& record);
nlohmann::ordered_json serialize_state(const StateFile& state);
// The text of `build.json`.
json::Parsed<std::string> serialize_build_record_text(const BuildRecord& record);
// The text of `state.json`.
json::Parsed<std::string> serialize_state_text(const StateFile& state);

// Writes the state atomically; a failure to produce the text is `internal` with the JSON detail.
Status save_state(const fs::path& path, const StateFile& state);

// ---- The store ----

StateFile clone_state(const StateStore& store);
std::string install_id(const StateStore& store);
// The channel's installed build; the name must match byte for byte.
std::optional<BuildRecord> installed_build(const StateStore& store, std::string_view channel);
// Applies the change to a copy, saves the copy under the lock and swaps it in only when the save
// succeeded; a failed save leaves file and memory as they were. The change runs under the lock:
// it must not call back into the store.
Status update_state(StateStore& store, const std::function<void(StateFile&)>& change);
// Replaces the state in memory with what `state.json` holds now. Another launcher process may
// have installed or pruned builds since this one loaded the file, so whoever takes the install
// lock calls this first and never writes back or cleans up from a stale copy. A missing or
// unusable file is rebuilt from the build markers in `builds`, as at start-up, keeping this
// run's install id and selected channel; an unreadable one is the error and changes nothing.
Status reload_state(StateStore& store, const fs::path& builds);

// ---- Start-up ----

// Simple (32 hex digits), hyphenated (8-4-4-4-12), braced or "urn:uuid:" form, either case.
bool is_valid_install_id(std::string_view text);
// A random version 4 UUID, lowercase hyphenated.
std::string new_install_id();
// Channels rebuilt from the build markers found in `builds`.
std::map<std::string, ChannelState> recover_channels(const fs::path& builds);
// `state.json` as it is when it is readable and carries a valid install id; otherwise a new
// state with channels recovered from the build markers, saved at once.
Result<StateStore> load_state(const DataLayout& layout);

}  // namespace quarnelith::state

namespace quarnelith::fsutil {

// One `build.json` by the read-or-quarantine rule: none when missing or unparsable (then moved
// aside with a warning), the mapped error when it cannot be read.
Result<std::optional<state::BuildRecord>> read_build_record(const std::filesystem::path& path);

}  // namespace quarnelith::fsutil
