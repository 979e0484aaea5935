// Build fixtures for the engine's file tests: manifest entries cut from given contents, and the
// directories of a data root filled with them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quarnelith/engine.hpp"
#include "quarnelith/manifest.hpp"
#include "quarnelith/state.hpp"

namespace quarnelith::testing {

struct FileSpec {
  std::string path;  // "/"-separated, relative
  std::string content;
  bool executable = false;
};

// The entry of `content`, cut into chunks of `chunk_size` bytes (the last one shorter).
manifest::FileEntry file_entry(const FileSpec& spec, std::size_t chunk_size);

// A payload of these files for linux-x86_64; the first file is the launch's program.
manifest::Payload payload_of(std::string_view channel, std::string_view version, std::uint64_t seq,
                             const std::vector<FileSpec>& files, std::size_t chunk_size);

// A manifest record as verification would yield it; `raw` is the payload's JSON and `sha256`
// its digest (no signature: for code that trusts a manifest it is handed).
std::shared_ptr<const manifest::VerifiedManifest> unsigned_manifest(manifest::Payload payload);

// Writes every file below `dir`, creating the directories on the way.
void write_files(const std::filesystem::path& dir, const std::vector<FileSpec>& files);

// The names in a directory, sorted.
std::vector<std::string> entry_names(const std::filesystem::path& dir);
// The permission bits of the path itself (links not followed).
unsigned file_mode(const std::filesystem::path& path);

// A small tmpfs mounted over an existing directory for the object's life, where this machine
// lets the test mount one (a full disk, or a mount point that cannot be renamed or removed).
class TmpfsMount {
 public:
  explicit TmpfsMount(std::filesystem::path dir, std::string_view size = "1m");
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  // Mounts over `dir` keeping its content: moved aside, mounted over, copied back in.
  static std::unique_ptr<TmpfsMount> over_keeping_content(const std::filesystem::path& dir);

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

// An engine over `root` (its layout's directories created) with this install state, these keys,
// no running games unless `instances` is given, and clients that are never used.
std::shared_ptr<Engine> make_engine(const std::filesystem::path& root, state::StateFile state,
                                    std::vector<trust::TrustedKey> keys = {},
                                    std::vector<InstanceRegistry::Entry> instances = {});

// A build record of the channel for the directory "{version}_{seq}".
state::BuildRecord build_record(std::string_view channel, std::string_view version, std::uint64_t seq,
                                const util::Sha256& manifest_sha256 = {});

}  // namespace quarnelith::testing
