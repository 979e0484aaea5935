// The launcher's half of set-up, shared by the program and the headless harness: the state built
// from what set-up gathered, the game-exit handler, and the background tasks.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "quarnelith/engine.hpp"
#include "quarnelith/launcher/state.hpp"

namespace quarnelith::launcher {

// The saved channel when it is a valid name, else "live".
std::string saved_channel(Engine& engine);

// Builds the state, registers the game-exit handler in the engine's instance registry (dropping
// any earlier one), then starts the snapshot emitter, the configuration refresh, the status poll
// and the instance monitor on the engine's workers, in that order. They run until the process
// ends. The launcher update check is the caller's to start.
std::shared_ptr<LauncherState> start_launcher(LauncherStateInit init);

}  // namespace quarnelith::launcher
