// The check of one installed file against its manifest entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "quarnelith/error.hpp"
#include "quarnelith/manifest.hpp"
#include "quarnelith/progress.hpp"
#include "quarnelith/runtime/cancel.hpp"

namespace quarnelith::install {

namespace fs = std::filesystem;

// `WrongMode`: the content is intact, but the executable bits are not those the file is
// installed with (a game whose program lost them cannot start).
enum class FileCheck : std::uint8_t { Intact, Missing, Damaged, WrongMode };

// Reads the build's copy of the manifest file at `file_index` chunk by chunk and compares it
// with its digests, and its mode with the mode it is installed with. Adds what it reads to
// `verify_done`, its intact chunks to `bytes_done`, and the compressed size of every chunk it
// finds missing or damaged to `download_total`: what a rebuild would fetch. Runs on the blocking
// pool; the cancelled error between chunks.
Result<FileCheck> hash_file_blocking(const fs::path& build_dir, const manifest::VerifiedManifest& manifest,
                                     std::size_t file_index, InstallProgress& progress,
                                     const runtime::CancelToken& cancel);

}  // namespace quarnelith::install
