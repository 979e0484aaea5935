/*
 * Keeps the page and the taskbar in step with the launcher's state from one loop. The loop sleeps
 * until a change is notified or, while a task runs, until the next tick, then emits a JSON
 * snapshot and updates the taskbar. What the taskbar last showed is held in the loop's own frame,
 * so the shell is called only when the figure differs. A pause after each round limits how often
 * snapshots go out.
 */
#include "quarnelith/launcher/emitter.hpp"

#include <exception>
#include <utility>

#include "quarnelith/launcher/snapshot.hpp"
#include "quarnelith/launcher/snapshot_document.hpp"
#include "quarnelith/log.hpp"

namespace quarnelith::launcher {
namespace {

// The first boundary of the timer's schedule after `now`: missed ticks are skipped, not bunched.
runtime::TimePoint next_boundary(runtime::TimePoint start, runtime::TimePoint now) {
  // The division drops the fraction: 2.5 ticks after `start` it gives 2 + 1 = 3, so the result is
  // `start` plus 3 ticks. Exactly on a boundary it gives the following one.
  const auto periods = (now - start) / kEmitTick + 1;
  return start + periods * std::chrono::duration_cast<runtime::Duration>(kEmitTick);
}

std::optional<std::uint64_t> running_percent(LauncherState& state) {
  auto fields = state.lock();
  if (!fields->task) return std::nullopt;
  const InstallProgress& progress = *fields->task->progress;
  return taskbar_percent(progress.bytes_done.load(std::memory_order_relaxed),
                         progress.bytes_total.load(std::memory_order_relaxed));
}

void emit_once(LauncherState& state, TaskbarMemory& taskbar) {
  try {
    state.shell().emit(kSnapshotEvent, snapshot_json(state));
  } catch (const std::exception& failure) {
    log::warn(kLogTarget, "cannot emit snapshot: {}", failure.what());
  }
  if (auto call = taskbar.update(running_percent(state))) {
    state.shell().set_taskbar_progress(call->status, call->percent);
  }
}

}  // namespace

std::string snapshot_json(LauncherState& state) { return serialize_snapshot(build_snapshot(state)); }

// Rounds down, so 100 appears only once the total is reached: 999 of 1000 gives 99. A total of
// zero gives 0 instead of dividing by it.
std::uint64_t taskbar_percent(std::uint64_t bytes_done, std::uint64_t bytes_total) {
  if (bytes_total == 0) return 0;
  if (bytes_done >= bytes_total) return 100;
  // In 128 bits: a product saturated at 64 bits would show a nearly finished task at 1%.
  __extension__ using Wide = unsigned __int128;
  return static_cast<std::uint64_t>(static_cast<Wide>(bytes_done) * 100 / bytes_total);
}

std::optional<TaskbarMemory::Call> TaskbarMemory::update(std::optional<std::uint64_t> running) {
  if (running) {
    if (shown_ == Shown::running && percent_ == *running) return std::nullopt;
    shown_ = Shown::running;
    percent_ = *running;
    return Call{TaskbarStatus::normal, *running};
  }
  // No running task clears the bar once; repeated idle rounds make no call.
  if (shown_ == Shown::idle) return std::nullopt;
  shown_ = Shown::idle;
  percent_ = 0;
  return Call{TaskbarStatus::none, 0};
}

void snapshot_emitter(std::shared_ptr<LauncherState> state, runtime::CancelToken stop) {
  runtime::Clock& clock = state->clock();
  const runtime::TimePoint start = clock.now();
  runtime::TimePoint next_tick = start + kEmitTick;
  TaskbarMemory taskbar;
  while (!stop.is_cancelled()) {
    try {
      const bool task_running = state->lock()->task.has_value();
      runtime::WakeResult woke = runtime::WakeResult::woken;
      if (task_running) {
        const runtime::TimePoint now = clock.now();
        // Waiting for a fixed boundary, not a full tick, means that changes in between do not push
        // the tick back. After a spell without a task `next_tick` may lie in the past: the wait is
        // then zero, and a timeout puts it back on schedule.
        woke = state->snapshot_changed.wait_for(next_tick > now ? next_tick - now : runtime::Duration::zero(), stop,
                                                clock);
        if (woke == runtime::WakeResult::timed_out) next_tick = next_boundary(start, clock.now());
      } else {
        woke = state->snapshot_changed.wait(stop);
      }
      if (woke == runtime::WakeResult::cancelled) return;
      emit_once(*state, taskbar);
    } catch (const std::exception& failure) {
      log::warn(kLogTarget, "snapshot emitter: {}", failure.what());
    }
    // Outside the try block, so a round that keeps throwing is slowed down too.
    if (!clock.sleep_for(kEmitPause, stop)) return;
  }
}

}  // namespace quarnelith::launcher
