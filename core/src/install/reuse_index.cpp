// The lookup of whole files and chunks that earlier builds and other staging directories hold.
#include <cstring>

#include "quarnelith/fsutil.hpp"
#include "quarnelith/install/reuse.hpp"

namespace quarnelith::install {

std::size_t ReuseIndex::DigestHash::operator()(const util::Sha256& digest) const noexcept {
  // A SHA-256 is already uniformly distributed; its first bytes are a perfect hash.
  std::size_t value;
  std::memcpy(&value, digest.data(), sizeof value);
  return value;
}

ReuseIndex ReuseIndex::build(std::span<const ReuseSource> sources) {
  ReuseIndex index;
  for (const ReuseSource& source : sources) {
    for (const manifest::FileEntry& file : source.payload.files) {
      if (file.size == 0) continue;
      auto path = std::make_shared<const fs::path>(fsutil::join_relative(source.dir, file.path));
      if (source.from_build) index.files_.try_emplace(file.sha256, FileHit{path, file.size});
      for (const manifest::ChunkRef& chunk : file.chunks) {
        ChunkHits& hits = index.chunks_[chunk.sha256];
        if (hits.count < kMaxChunkSources) hits.hits[hits.count++] = ChunkHit{path, chunk.offset};
      }
    }
  }
  return index;
}

const ReuseIndex::FileHit* ReuseIndex::find_file(const util::Sha256& sha256) const {
  auto found = files_.find(sha256);
  return found == files_.end() ? nullptr : &found->second;
}

std::span<const ReuseIndex::ChunkHit> ReuseIndex::find_chunk(const util::Sha256& sha256) const {
  auto found = chunks_.find(sha256);
  if (found == chunks_.end()) return {};
  return std::span<const ChunkHit>(found->second.hits.data(), found->second.count);
}

}  // namespace quarnelith::install
