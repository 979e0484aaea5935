// What happens when a game this launcher started ends: an early, unclean end becomes the error
// `game_crashed` with the end of the game's log; every end wakes the snapshot.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "quarnelith/instances.hpp"
#include "quarnelith/launcher/state.hpp"

namespace quarnelith::launcher {

// An exit that is not exactly code 0 within this run time is a crash.
inline constexpr std::int64_t kCrashWindowMs = 15'000;
// How much of the game's log the crash error carries.
inline constexpr std::uint64_t kLogTailBytes = 4096;

bool is_crash(const InstanceExit& exit);

// The last 4096 bytes of the file (all of it when shorter, or when its size cannot be read), with
// ill-formed UTF-8 replaced; empty when it cannot be read.
std::string read_log_tail(const std::filesystem::path& log);

// Runs on the game's waiter thread; does nothing once the state is gone.
void on_game_exit(const std::weak_ptr<LauncherState>& state, InstanceExit exit);

// The registry's handler. It holds only a weak reference, so the registry never keeps the state
// alive.
InstanceExitHandler make_game_exit_handler(const std::shared_ptr<LauncherState>& state);

}  // namespace quarnelith::launcher
