// The running games: the registry mirrored in instances.json, and starting a game with its
// environment, log file and waiter thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quarnelith/error.hpp"
#include "quarnelith/json/value.hpp"
#include "quarnelith/layout.hpp"
#include "quarnelith/manifest.hpp"

namespace quarnelith {

// One running game, as instances.json stores it.
struct InstanceRecord {
  std::string id;
  std::uint32_t pid = 0;
  std::string channel;
  std::string version;
  std::string build_dir;  // a directory name inside `builds`, not a path
  std::optional<std::string> account_id;
  std::optional<std::string> account_name;
  std::int64_t started_at = 0;  // epoch milliseconds

  bool operator==(const InstanceRecord&) const = default;
};

// What the waiter thread reports when a game this process started has ended.
struct InstanceExit {
  InstanceRecord record;
  std::filesystem::path log_path;
  std::optional<std::int32_t> exit_code;  // 128 + signal after a signal; absent when waiting failed
  std::int64_t run_time_ms = 0;
};

// Called on the game's waiter thread; must be safe to call from any thread at any time.
using InstanceExitHandler = std::function<void(InstanceExit)>;

struct LaunchSession {
  std::string account_id;
  std::string account_name;
  std::string token;
};

struct LaunchRequest {
  std::optional<LaunchSession> session;
  std::filesystem::path build_path;  // builds/<build_dir>
  std::string build_dir;
  manifest::Launch launch;  // exec is '/'-separated, relative to the build directory
  std::string channel;
  std::string version;
  std::string launcher_version;
};

class InstanceRegistry {
 public:
  struct Entry {
    InstanceRecord record;
    bool owned = false;  // started by this process: only its waiter removes it
  };

  // How instances.json is written: fsutil::write_atomic unless a test puts something around it.
  using FileWriter = std::function<Status(const std::filesystem::path&, std::string_view)>;

  explicit InstanceRegistry(DataLayout layout, std::vector<Entry> entries = {}, FileWriter writer = {});

  const DataLayout& layout() const { return layout_; }

 private:
  friend struct RegistryAccess;

  DataLayout layout_;
  FileWriter writer_;
  mutable std::mutex list_mutex_;
  std::vector<Entry> entries_;
  std::mutex handler_mutex_;
  std::shared_ptr<const InstanceExitHandler> handler_;
  // Held across copy and write so that saves land in the order their copies were taken.
  std::mutex save_mutex_;
};

namespace instances {

inline constexpr std::int64_t kMaxRecordAgeMs = 259'200'000;  // 72 hours
inline constexpr std::size_t kKeptLogs = 30;

// Reads instances.json (a damaged file is moved aside), keeps records younger than 72 hours whose
// process lives, and writes the file back. Never fails.
std::shared_ptr<InstanceRegistry> load_registry(const DataLayout& layout);
// The same, with the age of records measured against the given time.
std::shared_ptr<InstanceRegistry> load_registry(const DataLayout& layout, std::int64_t now_ms);

void set_exit_handler(InstanceRegistry& registry, InstanceExitHandler handler);

// Writes the list as it is now; a failure is only logged.
void save_instances(InstanceRegistry& registry);

std::vector<InstanceRecord> list_instances(const InstanceRegistry& registry);
std::set<std::filesystem::path> build_dirs_in_use(const InstanceRegistry& registry);
bool registry_is_empty(const InstanceRegistry& registry);

// Drops records not started by this process whose process is gone; true when the list changed.
bool prune_dead(InstanceRegistry& registry);

// kill(pid, 0) succeeds or fails with EPERM; a pid that is not a positive 32-bit process id is gone.
bool process_alive(std::uint32_t pid);

// When the process with this pid started, in epoch milliseconds, from /proc (boot time plus its
// start in clock ticks); none when it cannot be read.
std::optional<std::int64_t> process_start_ms(std::uint32_t pid);

// The record's game still runs: its pid is alive, has not ended (a process that ended and was not
// waited for yet still answers signal 0), and was not handed to another process: the one that
// holds it started within a few seconds of the record (pids are reused, so a live pid alone is
// not proof).
bool record_alive(const InstanceRecord& record);

// Takes over the listed games that are children of this process: they were started by the program
// this process ran before it replaced itself with an update, whose waiter threads went with it.
// Each becomes owned and gets a waiter, which reaps it and hands its end to the exit handler.
// Called once at start-up, after the exit handler is set.
void adopt_children(const std::shared_ptr<InstanceRegistry>& registry);

// The processes that are children of this one now, read from /proc; none, after one cheap
// question, when it has no child at all. At the start of a program that a restart for an update
// put in place of the older one, these are what the older one started: games and helpers.
std::vector<int> child_processes();

// Waits, on a thread of its own, for each of `inherited` that is no listed game: the helper
// processes of the program before a restart end once it is gone, and nobody else knows them, so
// they would stay as zombies. Called after adopt_children, which takes the games.
void reap_inherited_helpers(const InstanceRegistry& registry, std::vector<int> inherited);

// Starts the game; on success the record is listed, saved and waited for.
Result<InstanceRecord> start_instance(const std::shared_ptr<InstanceRegistry>& registry, const LaunchRequest& request);

// The game's environment ("NAME=value" entries) built from the launcher's own.
std::vector<std::string> game_environment(const std::vector<std::string>& launcher_env, const LaunchRequest& request,
                                          const std::filesystem::path& data_dir, std::string_view instance_id);

// The waiter thread's name: "instance-" and the start of the id, within the 15-byte limit.
std::string waiter_thread_name(std::string_view instance_id);

// instances.json as text, and back.
json::Parsed<std::vector<InstanceRecord>> parse_instances(std::string_view text);
Result<std::string> serialize_instances(const std::vector<InstanceRecord>& records);

}  // namespace instances
}  // namespace quarnelith
