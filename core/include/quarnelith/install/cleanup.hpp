// Deletion of directories nothing needs any more, and of a paused download.
#pragma once

#include <filesystem>
#include <string_view>

#include "quarnelith/config.hpp"
#include "quarnelith/error.hpp"
#include "quarnelith/instances.hpp"
#include "quarnelith/layout.hpp"
#include "quarnelith/state.hpp"

namespace quarnelith::install {

namespace fs = std::filesystem;

// Deletes the directory and everything in it without following links; a missing one counts as
// deleted.
Status remove_dir_if_exists(const fs::path& dir);

// Deletes build and staging directories nothing needs any more. The caller holds the install lock.
// First forgets the games that have ended.
void cleanup_leftovers(const DataLayout& layout, const state::StateStore& store, InstanceRegistry& instances);

// Throws away the staging directory of the release the configuration offers this platform, under
// the install lock.
Status discard_paused_download(const DataLayout& layout, std::string_view platform_key,
                               const config::ChannelConfig& config);

}  // namespace quarnelith::install
