// A build publisher for engine tests: cuts files into chunks, compresses each chunk into a zstd frame,
// lays the chunks and the signed manifest out the way the file server serves them, and hands back
// the manifest as verification yields it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quarnelith/manifest.hpp"
#include "quarnelith/testing/builds.hpp"
#include "quarnelith/testing/signer.hpp"

namespace quarnelith::testing {

// One zstd frame of `content`; the frame header declares the content size unless told not to.
std::string zstd_frame(std::string_view content, bool declare_size = true, int level = 3);

struct PublishedBuild {
  std::shared_ptr<const manifest::VerifiedManifest> manifest;
  SigningKey key;
  std::string sha256_hex;  // of the signed document

  // The server path of chunk `chunk` of file `file`.
  std::string chunk_path(std::size_t file, std::size_t chunk) const;
  const manifest::ChunkRef& chunk(std::size_t file, std::size_t index) const {
    return manifest->payload.files.at(file).chunks.at(index);
  }
};

// Publishes the files under `root` (chunks/xx/<sha>.zst, manifests/<sha>.json) as the build
// `version`_`seq` of `channel`, signed with `key`. Chunks shared between files are stored once.
PublishedBuild publish_build(const std::filesystem::path& root, const SigningKey& key, std::string_view channel,
                             std::string_view version, std::uint64_t seq, const std::vector<FileSpec>& files,
                             std::size_t chunk_size);

// Deterministic bytes that compress well (text-like) or not at all, for fixtures and benchmarks.
std::string compressible_bytes(std::size_t size, std::uint64_t seed);
std::string random_bytes(std::size_t size, std::uint64_t seed);

}  // namespace quarnelith::testing
