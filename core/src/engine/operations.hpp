// Pieces the engine's install, repair and launch sources share; not part of the module's contract.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "quarnelith/engine.hpp"
#include "quarnelith/install/context.hpp"
#include "quarnelith/install/lock.hpp"
#include "quarnelith/runtime/cancel.hpp"
#include "quarnelith/runtime/runtime.hpp"

namespace quarnelith::engine {

inline constexpr std::string_view kLogTarget = "quarnelith_core::engine";

// True when `name` is the directory of some channel's installed or previous record, or of a
// running game. `replaced`, when given, is a record the caller is about to replace: it alone
// does not count as a user.
bool dir_in_use(const Engine& engine, std::string_view name, const state::BuildRecord* replaced);

// The install context of one operation, with the engine's free-space source when it has one.
InstallContext operation_context(const Engine& engine, const config::ChannelConfig& config,
                                 std::shared_ptr<InstallProgress> progress, runtime::CancelToken cancel);

// The install lock, with the install state read again from its file once the lock is held:
// another launcher process may have changed it since this one last looked.
Result<install::InstallLock> take_install_lock(Engine& engine);

// The one runtime of the process that engines built without their own share.
const std::shared_ptr<runtime::Runtime>& default_runtime();

}  // namespace quarnelith::engine
