// The shell's half of the server status: the 10 s throttle of unforced fetches, the channel
// check, and the verdict kept in the launcher state for the snapshot's `server` object.
#pragma once

#include <chrono>
#include <memory>

#include "quarnelith/error.hpp"
#include "quarnelith/launcher/state.hpp"

namespace quarnelith::launcher {

inline constexpr std::chrono::seconds kStatusThrottle{10};

// Fetches the selected channel's status document and stores the verdict (unknown after a failed
// fetch). An unforced call within 10 whole seconds of the last fetch, a call without a held
// configuration, and a fetch overtaken by a channel change change nothing and succeed. The error
// is the failed fetch's, for the caller to log. Blocks until done.
Status fetch_server_status(LauncherState& state, bool force);

}  // namespace quarnelith::launcher
