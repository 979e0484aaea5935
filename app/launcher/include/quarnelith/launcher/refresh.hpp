// The shell's half of a configuration refresh: runs the core's fetch for a channel and applies
// its outcome to the launcher state (held configuration, sync flags, free space), then decides
// whether the launcher's own update check is due.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "quarnelith/error.hpp"
#include "quarnelith/launcher/state.hpp"
#include "quarnelith/runtime/cancel.hpp"
#include "quarnelith/semver.hpp"

namespace quarnelith::launcher {

// Refreshes the channel's configuration. Success for a fresh configuration from the server, and
// when the channel stopped being the selected one meanwhile (the outcome is then dropped);
// otherwise the error, also after a fallback to the cache. Blocks until done; catches whatever
// the fetch throws.
Status refresh_config(const std::shared_ptr<LauncherState>& state, const std::string& channel);

// Checks after a refresh are spaced by this.
inline constexpr std::chrono::seconds kUpdateCheckSpacing{300};

// The launcher-update decision after a refresh, made under the lock: the held configuration names
// a newer latest or minimum launcher version (version_above: precedence, then build metadata), no
// check, download or install is under way (status idle, up to date or error), and no check ended
// within the last 300 s. The only place this rule lives.
bool launcher_update_check_due(const LauncherFields& fields, const semver::Version& running, runtime::TimePoint now);

}  // namespace quarnelith::launcher
