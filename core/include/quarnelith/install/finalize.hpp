// Finalisation: a complete staging directory becomes a build directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "quarnelith/error.hpp"
#include "quarnelith/install/files.hpp"
#include "quarnelith/layout.hpp"
#include "quarnelith/manifest.hpp"
#include "quarnelith/runtime/pool.hpp"
#include "quarnelith/state.hpp"

namespace quarnelith::install {

namespace fs = std::filesystem;

enum class ExistingBuildPolicy : std::uint8_t {
  ReuseOrNewName = 0,
  NewName = 1,
  MoveAside = 2,
};

struct FinalizeRequest {
  DataLayout layout;
  fs::path staging_dir;
  std::shared_ptr<const manifest::VerifiedManifest> manifest;
  std::string channel;
  ExistingBuildPolicy policy = ExistingBuildPolicy::MoveAside;
};

// Turns a complete staging directory into a build directory under `builds` and returns its record.
// The files are on disk before it returns; the caller then names the build in the install state.
Result<state::BuildRecord> finalize_build_blocking(const FinalizeRequest& request);
// The same body as a job of the blocking pool, waited for; once started it runs to its end.
Result<state::BuildRecord> finalize_build(runtime::ThreadPool& blocking, FinalizeRequest request);

// The permission bits a build's file is installed with: 0755 for an executable, 0644 otherwise.
mode_t installed_mode(const manifest::FileEntry& entry);
// True when `mode` has the executable bits the file is installed with: all three or none.
bool exec_bits_as_installed(const manifest::FileEntry& entry, mode_t mode);
// Gives the file beneath `dirs`' base the mode it is installed with, never through a link.
Status set_installed_mode(DirCache& dirs, const manifest::FileEntry& entry);

// The first "{name}-{n}" (n = 2..=99) that does not exist in `parent`; "{name}-{8 hex}" when all do.
std::string free_dir_name(const fs::path& parent, std::string_view name);
// ".trash-{name}-{8 hex}".
std::string trash_dir_name(std::string_view name);

}  // namespace quarnelith::install
