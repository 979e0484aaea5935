// Finalisation: a complete staging directory becomes a build directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "quarnelith/error.hpp"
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

// The first "{name}-{n}" (n = 2..=99) that does not exist in `parent`; "{name}-{8 hex}" when all do.
std::string free_dir_name(const fs::path& parent, std::string_view name);
// ".trash-{name}-{8 hex}".
std::string trash_dir_name(std::string_view name);

}  // namespace quarnelith::install
