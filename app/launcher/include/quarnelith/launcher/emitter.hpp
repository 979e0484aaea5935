// The task that pushes the snapshot to the page: after every snapshot_changed wake-up, and every
// 100 ms while a task runs; each emission is followed by an 80 ms pause. After each emission it
// mirrors the running task's percentage into the taskbar entry.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quarnelith/launcher/ports.hpp"
#include "quarnelith/launcher/state.hpp"
#include "quarnelith/runtime/cancel.hpp"

namespace quarnelith::launcher {

inline constexpr std::string_view kSnapshotEvent = "launcher://snapshot";
inline constexpr std::chrono::milliseconds kEmitTick{100};
inline constexpr std::chrono::milliseconds kEmitPause{80};

// Builds a snapshot (raising `rev`) and writes it as the document's JSON text.
std::string snapshot_json(LauncherState& state);

// bytes_done × 100 ÷ bytes_total (computed without overflow), at most 100; 0 when the total is 0.
std::uint64_t taskbar_percent(std::uint64_t bytes_done, std::uint64_t bytes_total);

// What the emitter last set on the taskbar, and the call (if any) that brings it up to date.
class TaskbarMemory {
 public:
  struct Call {
    TaskbarStatus status = TaskbarStatus::none;
    std::uint64_t percent = 0;
    bool operator==(const Call&) const = default;
  };
  // `running_percent`: the task's percentage, or nothing when no task runs. Remembers the call.
  std::optional<Call> update(std::optional<std::uint64_t> running_percent);

 private:
  enum class Shown { not_set, running, idle };
  Shown shown_ = Shown::not_set;
  std::uint64_t percent_ = 0;
};

// Runs until `stop` is cancelled (set-up passes a token that never is).
void snapshot_emitter(std::shared_ptr<LauncherState> state, runtime::CancelToken stop = runtime::CancelToken::never());

}  // namespace quarnelith::launcher
