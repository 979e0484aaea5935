// The installation of one build into its staging directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "quarnelith/error.hpp"
#include "quarnelith/install/context.hpp"
#include "quarnelith/install/reuse.hpp"
#include "quarnelith/manifest.hpp"

namespace quarnelith::install {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kSpaceReserve = 64ull * 1024 * 1024;

// The free space an installation asks for before it stages anything: the bytes still missing
// from the staged files and the reserve, saturating. The engine refuses an install when the file
// system has less; the launcher shows the same figure, so that it warns exactly then.
std::uint64_t space_needed(std::uint64_t missing_bytes);
// The same for an installation of the payload into the staging directory as it stands now: what
// resuming a paused download there asks for, its staged files counted at their present lengths.
std::uint64_t staged_space_needed(const fs::path& staging_dir, const manifest::Payload& payload);

// The compressed size of every chunk of the payload, each chunk counted wherever it occurs: the
// most a task working on the build may still have to download, known before any file is read.
std::uint64_t download_ceiling(const manifest::Payload& payload);

// "512 B", "1.5 GB": a byte count for people.
std::string size_text(std::uint64_t bytes);

// Brings the manifest's staging directory to a complete, verified set of files and returns its
// path. Blocks until done; cancellation through the context's token is honoured throughout.
Result<fs::path> install_build(std::span<const ReuseSource> sources, const InstallContext& context,
                               std::shared_ptr<const manifest::VerifiedManifest> manifest, std::string_view channel);

// Raises the soft limit on open descriptors to the hard limit (many staged files may be open at
// once). Call once when the engine starts.
void raise_fd_limit();

}  // namespace quarnelith::install
