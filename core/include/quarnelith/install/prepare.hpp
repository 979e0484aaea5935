// Preparation of one staged file from what is already on disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "quarnelith/error.hpp"
#include "quarnelith/install/files.hpp"
#include "quarnelith/install/reuse.hpp"
#include "quarnelith/manifest.hpp"
#include "quarnelith/progress.hpp"

namespace quarnelith::install {

namespace fs = std::filesystem;

struct PrepareRequest {
  std::size_t file_index = 0;
  // The staged file is this directory joined with the entry's path; it is opened beneath it.
  fs::path staging_dir;
  std::shared_ptr<const manifest::VerifiedManifest> manifest;
  std::shared_ptr<const ReuseIndex> reuse;
  std::shared_ptr<InstallProgress> progress;
  // True once the operation is cancelled (or its preparation abandoned); looked at before each
  // chunk.
  std::function<bool()> cancelled;
  // Directories beneath staging_dir already opened; none: every open walks the path.
  std::shared_ptr<DirCache> dirs;
  // The staged file's current length when the caller already knows it (see FileSlot); none:
  // it is looked up.
  std::optional<std::uint64_t> staged_length;
};

struct PreparedFile {
  std::size_t file_index = 0;
  std::vector<std::size_t> missing_chunks;  // in chunk order; empty: complete and verified
};

// Brings the staged file as far as local data allows: present chunks are verified, a whole
// reusable file is copied, single chunks are copied from reuse sources. Reports what is missing.
Result<PreparedFile> prepare_file_blocking(const PrepareRequest& request);

}  // namespace quarnelith::install
