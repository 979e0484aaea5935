// The content publisher: turns a game directory (or files held in memory) into a content tree as
// the file endpoint serves it, manifests/<sha>.json and chunks/<xx>/<sha>.zst, and makes the
// channel's configuration document that points at the new release.
//
// Chunks are named by the SHA-256 of their decoded bytes, so a chunk that repeats across files or
// across releases published into the same tree is compressed and stored once; a chunk already in
// the tree is never rewritten.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quarnelith/error.hpp"
#include "quarnelith/manifest.hpp"
#include "quarnelith/testing/signer.hpp"
#include "quarnelith/util.hpp"

namespace quarnelith::testing {

inline constexpr std::uint64_t kDefaultChunkSize = 1024 * 1024;
inline constexpr std::string_view kLinuxPlatform = "linux-x86_64";

// One file of a build given in memory.
struct SourceFile {
  std::string path;  // relative, '/'-separated
  std::string bytes;
  bool executable = false;
};

struct ReleaseSpec {
  std::string channel;
  std::string version;
  std::uint64_t seq = 0;
  std::string platform = std::string(kLinuxPlatform);
  std::string created_at;  // empty: the current time, RFC 3339 in UTC
  manifest::Launch launch;
  std::uint64_t chunk_size = kDefaultChunkSize;  // 1..=4 MiB
  int compression_level = 3;
  std::size_t threads = 0;  // 0: every processor this process may use
  // Runs the launcher's own manifest verification on the result before the manifest is written.
  // Off only for tests that publish deliberately invalid builds.
  bool verify = true;
};

struct PublishStats {
  std::uint64_t files = 0;
  std::uint64_t chunk_refs = 0;       // chunk references in the manifest
  std::uint64_t distinct_chunks = 0;  // distinct digests among them
  std::uint64_t chunks_written = 0;   // newly compressed and stored
  std::uint64_t chunks_present = 0;   // already in the tree, left as they were
  std::uint64_t bytes_written = 0;    // compressed bytes of the newly stored chunks
};

struct Publication {
  manifest::Payload payload;
  std::string document;  // the signed envelope, byte for byte as stored
  util::Sha256 manifest_sha256{};
  std::filesystem::path manifest_file;
  std::uint64_t download_size = 0;  // compressed bytes of the distinct chunks
  std::uint64_t install_size = 0;   // sum of the file sizes
  PublishStats stats;
};

// chunks/<xx>/<sha>.zst and manifests/<sha>.json under a content tree's root.
std::filesystem::path chunk_file(const std::filesystem::path& root, const util::Sha256& sha256);
std::filesystem::path manifest_file(const std::filesystem::path& root, const util::Sha256& sha256);

// Publishes every regular file under `source` (recursively; links, devices and the like are
// skipped) with paths in byte order; a file whose owner may execute it is `executable`.
Result<Publication> publish_directory(const SigningKey& key, const std::filesystem::path& source,
                                      const std::filesystem::path& out, const ReleaseSpec& spec);
// Publishes the given files, in the given order.
Result<Publication> publish_files(const SigningKey& key, std::span<const SourceFile> files,
                                  const std::filesystem::path& out, const ReleaseSpec& spec);

struct ConfigOptions {
  std::string notes;
  bool required = true;
  std::string login_url;                            // empty: no sign-in address
  std::optional<std::uint64_t> poll_interval_secs;  // none: the launcher's default
};

// The channel's configuration document (schema 1) offering this publication as its release.
nlohmann::ordered_json config_document(const Publication& publication, std::string_view files_base_url,
                                       const ConfigOptions& options = {});

// The tests' sample game: `files` published under `content` as `version`_`seq` of `channel`, its
// program "bin/game", in two threads. Throws when publishing fails.
Publication publish_game(const SigningKey& key, std::span<const SourceFile> files, const std::filesystem::path& content,
                         std::string_view channel, std::string_view version, std::uint64_t seq,
                         std::uint64_t chunk_size);
// Writes the channel's configuration where the content server serves it, "v1/config/<channel>".
void write_config(const std::filesystem::path& content, std::string_view channel,
                  const nlohmann::ordered_json& document);

}  // namespace quarnelith::testing
