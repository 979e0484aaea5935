// What the registry's sources and the game start share: the registry's private parts, the log
// target, and what /proc tells of a record's process (defined in registry.cpp). Kept out of the
// public header.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "quarnelith/instances.hpp"

namespace quarnelith {

// The registry's private parts, for the module's own sources only.
struct RegistryAccess {
  static std::mutex& list_mutex(const InstanceRegistry& r) { return r.list_mutex_; }
  static std::vector<InstanceRegistry::Entry>& entries(InstanceRegistry& r) { return r.entries_; }
  static const std::vector<InstanceRegistry::Entry>& entries(const InstanceRegistry& r) { return r.entries_; }
  static std::mutex& handler_mutex(InstanceRegistry& r) { return r.handler_mutex_; }
  static std::shared_ptr<const InstanceExitHandler>& handler(InstanceRegistry& r) { return r.handler_; }
  static std::mutex& save_mutex(InstanceRegistry& r) { return r.save_mutex_; }
  static const InstanceRegistry::FileWriter& writer(const InstanceRegistry& r) { return r.writer_; }
};

namespace instances {

inline constexpr std::string_view kTarget = "quarnelith_core::instances";

using Access = RegistryAccess;

// now - started_at, saturated instead of overflowing for absurd stored times.
std::int64_t age_ms(std::int64_t now, std::int64_t started_at);

// What /proc/<pid>/stat tells of a process.
struct ProcessStat {
  char state = '?';
  pid_t parent = 0;
  std::optional<std::int64_t> start_ms;  // none when the boot time cannot be read
};

std::optional<ProcessStat> read_process_stat(std::uint32_t pid);

// The record's game is a child of this process: started by the program this process ran before
// it replaced itself (a restart for an update), so nobody else waits for it. Ended or not.
bool inherited_child(const InstanceRecord& record);

}  // namespace instances
}  // namespace quarnelith
