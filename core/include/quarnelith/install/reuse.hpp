// Earlier builds and staging directories whose verified files a new build may reuse.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quarnelith/manifest.hpp"
#include "quarnelith/state.hpp"
#include "quarnelith/trust.hpp"
#include "quarnelith/util.hpp"

namespace quarnelith::install {

namespace fs = std::filesystem;

// A directory whose verified files a new build may reuse.
struct ReuseSource {
  fs::path dir;
  manifest::Payload payload;
  bool from_build = false;
};

// Existing copies of whole files (from recorded builds) and of chunks (from every source).
class ReuseIndex {
 public:
  struct FileHit {
    std::shared_ptr<const fs::path> path;
    std::uint64_t size = 0;
  };
  struct ChunkHit {
    std::shared_ptr<const fs::path> file;
    std::uint64_t offset = 0;
  };
  static constexpr std::size_t kMaxChunkSources = 2;

  ReuseIndex() = default;
  static ReuseIndex build(std::span<const ReuseSource> sources);

  const FileHit* find_file(const util::Sha256& sha256) const;
  // At most kMaxChunkSources places, in source order; empty when none.
  std::span<const ChunkHit> find_chunk(const util::Sha256& sha256) const;
  bool empty() const { return files_.empty() && chunks_.empty(); }

 private:
  struct DigestHash {
    std::size_t operator()(const util::Sha256& digest) const noexcept;
  };
  struct ChunkHits {
    std::array<ChunkHit, kMaxChunkSources> hits;
    std::size_t count = 0;
  };
  std::unordered_map<util::Sha256, FileHit, DigestHash> files_;
  std::unordered_map<util::Sha256, ChunkHits, DigestHash> chunks_;
};

// Where the search for reusable builds looks, and what it must not offer.
struct ReuseSearch {
  const fs::path& builds_dir;
  const fs::path& staging_dir;
  const state::StateFile& state;
  std::span<const trust::TrustedKey> trusted_keys;
  std::string_view current_staging_name;  // the caller's own staging directory, never a candidate
};

// Builds recorded in the install state (every channel, installed before previous), then other
// staging directories whose manifest verifies, at most 8. Never fails.
std::vector<ReuseSource> find_reuse_sources(const ReuseSearch& search);

}  // namespace quarnelith::install
