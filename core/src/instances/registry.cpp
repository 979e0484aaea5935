/*
 * Keeps the list of running games in memory and mirrors it to instances.json under the layout's
 * root. Loading parses that file, drops records that are too old or whose process is gone, and
 * saves what is left; later changes edit the entries under the list mutex and then save. A live
 * pid alone does not prove a record, because pids are reused, so the start time from /proc is
 * compared as well. Saving takes the save mutex first and the list mutex inside it, so it must be
 * called with the list mutex released.
 */
#include "quarnelith/instances.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include <fmt/format.h>

#include "quarnelith/fsutil.hpp"
#include "quarnelith/json/record.hpp"
#include "quarnelith/json/write.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/util.hpp"
#include "registry_access.hpp"

namespace quarnelith {

namespace fs = std::filesystem;

// An empty writer falls back to fsutil::write_atomic; pass one only to send the saves elsewhere.
InstanceRegistry::InstanceRegistry(DataLayout layout, std::vector<Entry> entries, FileWriter writer)
    : layout_(std::move(layout)),
      writer_(writer ? std::move(writer) : FileWriter(&fsutil::write_atomic)),
      entries_(std::move(entries)) {}

namespace instances {
namespace {

// ---- instances.json ----

const std::vector<json::Field<InstanceRecord>>& record_fields() {
  using json::Presence;
  // Built once, on first use. The keys must stay the same as those record_json writes, or a saved
  // file would not read back.
  static const std::vector<json::Field<InstanceRecord>> fields{
      json::field("id", Presence::Required, &InstanceRecord::id, &json::read_string),
      json::field("pid", Presence::Required, &InstanceRecord::pid, &json::read_u32),
      json::field("channel", Presence::Required, &InstanceRecord::channel, &json::read_string),
      json::field("version", Presence::Required, &InstanceRecord::version, &json::read_string),
      json::field("build_dir", Presence::Required, &InstanceRecord::build_dir, &json::read_string),
      json::optional_field("account_id", &InstanceRecord::account_id, &json::read_string),
      json::optional_field("account_name", &InstanceRecord::account_name, &json::read_string),
      json::field("started_at", Presence::Required, &InstanceRecord::started_at, &json::read_i64),
  };
  return fields;
}

json::Parsed<InstanceRecord> read_instance(const json::Value& value) {
  return json::read_record<InstanceRecord>(value, "struct InstanceRecord", record_fields());
}

// Absent text becomes an explicit null, so a written record has all eight keys whether or not
// there was an account.
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json record_json(const InstanceRecord& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = record.id;
  out["pid"] = record.pid;
  out["channel"] = record.channel;
  out["version"] = record.version;
  out["build_dir"] = record.build_dir;
  out["account_id"] = optional_text(record.account_id);
  out["account_name"] = optional_text(record.account_name);
  out["started_at"] = record.started_at;
  return out;
}

}  // namespace

// The sign of started_at tells which way the subtraction overflowed: taking away a negative number
// can only go too high, a positive one only too low. With now = 1000 and started_at = INT64_MIN
// the result is INT64_MAX, which the age limit in read_live_entries then rejects.
std::int64_t age_ms(std::int64_t now, std::int64_t started_at) {
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now, started_at, &age)) return started_at < 0 ? INT64_MAX : INT64_MIN;
  return age;
}

// Gives nothing when the process cannot be read or its text is malformed, but a result without
// start_ms when only the boot time is unavailable. The callers treat the two cases differently.
std::optional<ProcessStat> read_process_stat(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return std::nullopt;
  auto stat = fsutil::read_file(fmt::format("/proc/{}/stat", pid));
  if (!stat || !*stat) return std::nullopt;
  // The command name in parentheses may hold blanks and parentheses itself: fields are counted
  // from the last ')', after which come the state (field 3), the parent (4) and, as the 20th,
  // the start time (22).
  const std::string& text = **stat;
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(text).substr(close + 1);
  // Twenty pieces reach from field 3 to field 22, so fields[i] is field i + 3. For "12 (a) b) S 1
  // ..." the text after the last ')' is " S 1 ...", which makes fields[0] "S" and fields[1] the
  // parent, 1.
  while (fields.size() < 20) {
    const auto begin = rest.find_first_not_of(" \n");
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    // The last piece may have no blank after it; the clamp keeps remove_prefix within the text.
    const auto end = std::min(rest.find_first_of(" \n"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  ProcessStat out;
  out.state = fields[0].empty() ? '?' : fields[0].front();
  try {
    out.parent = static_cast<pid_t>(std::stol(std::string(fields[1])));
    const unsigned long long ticks = std::stoull(std::string(fields[19]));
    auto boot = fsutil::read_file("/proc/stat");
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    if (!boot || !*boot || ticks_per_second <= 0) return out;
    // The newline ties the match to the start of a line. The 7 below is the length of "\nbtime ",
    // and stoll stops at the end of the number.
    const auto line = (*boot)->find("\nbtime ");
    if (line == std::string::npos) return out;
    const long long boot_seconds = std::stoll((*boot)->substr(line + 7));
    // Field 22 counts clock ticks since boot. At 100 ticks per second, boot second 1700000000 and
    // 12345 ticks give 1700000000000 + 123450 = 1700000123450. Multiplying before dividing keeps
    // the part below a second.
    out.start_ms = static_cast<std::int64_t>(boot_seconds) * 1000 +
                   static_cast<std::int64_t>(ticks * 1000 / static_cast<unsigned long long>(ticks_per_second));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return out;
}

namespace {

// A game's process starts just before its record is made. The boot time is read in whole seconds
// and a loaded machine may take a moment between the two, so allow a few seconds either way; a
// process that started outside them is another one that holds the pid.
bool started_with_record(const ProcessStat& stat, const InstanceRecord& record) {
  constexpr std::int64_t kSlackMs = 5000;
  // An unknown start time cannot contradict the record, so it counts as a match.
  if (!stat.start_ms) return true;
  // A process started at 10000 matches a record made at 13000 (apart is -3000) but not one made at
  // 16000 (-6000).
  const std::int64_t apart = age_ms(*stat.start_ms, record.started_at);
  return apart >= -kSlackMs && apart <= kSlackMs;
}

// A process that has ended but has not been waited for yet (a zombie), or is being removed.
bool has_ended(const ProcessStat& stat) { return stat.state == 'Z' || stat.state == 'X'; }

}  // namespace

bool inherited_child(const InstanceRecord& record) {
  const auto stat = read_process_stat(record.pid);
  // Replacing the program keeps the pid, so games started before the restart still name this
  // process as their parent.
  return stat && stat->parent == ::getpid() && started_with_record(*stat, record);
}

namespace {

std::vector<InstanceRegistry::Entry> read_live_entries(const fs::path& path, std::int64_t now) {
  auto bytes = fsutil::read_file(path);
  if (!bytes || !*bytes) return {};
  auto records = parse_instances(**bytes);
  if (!records) {
    // Must come before load_registry saves to the same path, which would replace the bytes that
    // failed to parse.
    fsutil::quarantine(path, records.error());
    return {};
  }
  std::vector<InstanceRegistry::Entry> kept;
  for (auto& record : *records) {
    if (age_ms(now, record.started_at) >= kMaxRecordAgeMs) continue;
    // A game inherited across a restart is kept even when it has ended meanwhile: it is still
    // to be waited for (adopt_children).
    if (!record_alive(record) && !inherited_child(record)) continue;
    // Not owned yet: adopt_children claims the games that are children of this process, and
    // prune_dead watches the others.
    kept.push_back({std::move(record), false});
  }
  return kept;
}

}  // namespace

json::Parsed<std::vector<InstanceRecord>> parse_instances(std::string_view text) {
  auto tree = json::parse(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return json::read_vec<InstanceRecord>(*tree, &read_instance);
}

Result<std::string> serialize_instances(const std::vector<InstanceRecord>& records) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& record : records) list.push_back(record_json(record));
  auto text = json::dump_pretty(list);
  if (!text) return std::unexpected(error::internal_from(text.error()));
  return std::move(*text);
}

// ---- The registry ----

bool process_alive(std::uint32_t pid) {
  // To kill, 0 means the caller's own process group, and a value above INT32_MAX would turn
  // negative and address a group too.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  // EPERM means that the process exists but belongs to another user.
  return errno == EPERM;
}

std::optional<std::int64_t> process_start_ms(std::uint32_t pid) {
  const auto stat = read_process_stat(pid);
  return stat ? stat->start_ms : std::nullopt;
}

// Signal 0 also succeeds for a zombie and for a stranger that took over the pid, so the state and
// start time are checked after it.
bool record_alive(const InstanceRecord& record) {
  if (!process_alive(record.pid)) return false;
  const auto stat = read_process_stat(record.pid);
  // Without /proc, signal 0 is all there is to go by.
  return !stat || (!has_ended(*stat) && started_with_record(*stat, record));
}

std::shared_ptr<InstanceRegistry> load_registry(const DataLayout& layout) {
  return load_registry(layout, util::now_ms());
}

std::shared_ptr<InstanceRegistry> load_registry(const DataLayout& layout, std::int64_t now) {
  auto registry = std::make_shared<InstanceRegistry>(layout, read_live_entries(layout.root / "instances.json", now));
  save_instances(*registry);
  return registry;
}

// The handler is shared so that wait_for_exit can copy the pointer under the lock and call it
// without. A call in progress keeps the old handler alive when a new one is set.
void set_exit_handler(InstanceRegistry& registry, InstanceExitHandler handler) {
  auto shared = std::make_shared<const InstanceExitHandler>(std::move(handler));
  std::lock_guard lock(Access::handler_mutex(registry));
  Access::handler(registry) = std::move(shared);
}

void save_instances(InstanceRegistry& registry) {
  // Held from the snapshot through the write. Otherwise a save with an older list could finish
  // after a newer one and bring a removed game back into the file.
  std::lock_guard serial(Access::save_mutex(registry));
  auto text = serialize_instances(list_instances(registry));
  Status written = text ? Access::writer(registry)(registry.layout().root / "instances.json", *text)
                        : Status(std::unexpected(text.error()));
  if (!written) log::warn(kTarget, "could not save instances: {}", written.error().text());
}

std::vector<InstanceRecord> list_instances(const InstanceRegistry& registry) {
  std::lock_guard lock(Access::list_mutex(registry));
  std::vector<InstanceRecord> out;
  for (const auto& entry : Access::entries(registry)) out.push_back(entry.record);
  return out;
}

std::set<fs::path> build_dirs_in_use(const InstanceRegistry& registry) {
  std::lock_guard lock(Access::list_mutex(registry));
  std::set<fs::path> dirs;
  for (const auto& entry : Access::entries(registry)) dirs.insert(entry.record.build_dir);
  return dirs;
}

bool registry_is_empty(const InstanceRegistry& registry) {
  std::lock_guard lock(Access::list_mutex(registry));
  return Access::entries(registry).empty();
}

bool prune_dead(InstanceRegistry& registry) {
  bool changed = false;
  {
    std::lock_guard lock(Access::list_mutex(registry));
    auto& entries = Access::entries(registry);
    const auto before = entries.size();
    // Owned entries are left to their waiter thread, which removes them once it has collected the
    // exit status.
    std::erase_if(entries, [](const auto& entry) { return !entry.owned && !record_alive(entry.record); });
    changed = entries.size() != before;
  }
  // Outside the block above, since save_instances locks the list mutex again and would deadlock on
  // it.
  if (changed) save_instances(registry);
  return changed;
}
}  // namespace instances
}  // namespace quarnelith
