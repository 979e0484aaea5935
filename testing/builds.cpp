#include "quarnelith/testing/builds.hpp"

#include "quarnelith/testing/signer.hpp"
#include "quarnelith/testing/temp_dir.hpp"
#include "quarnelith/util.hpp"

namespace quarnelith::testing {

manifest::FileEntry file_entry(const FileSpec& spec, std::size_t chunk_size) {
  manifest::FileEntry entry;
  entry.path = spec.path;
  entry.size = spec.content.size();
  entry.sha256 = util::sha256(spec.content);
  entry.executable = spec.executable;
  for (std::size_t offset = 0; offset < spec.content.size(); offset += chunk_size) {
    std::string_view piece = std::string_view(spec.content).substr(offset, chunk_size);
    entry.chunks.push_back({util::sha256(piece), offset, piece.size(), piece.size() + 9});
  }
  return entry;
}

manifest::Payload payload_of(std::string_view channel, std::string_view version, std::uint64_t seq,
                             const std::vector<FileSpec>& files, std::size_t chunk_size) {
  manifest::Payload payload;
  payload.channel = channel;
  payload.platform = "linux-x86_64";
  payload.version = version;
  payload.seq = seq;
  for (const FileSpec& spec : files) payload.files.push_back(file_entry(spec, chunk_size));
  if (!files.empty()) payload.launch.exec = files.front().path;
  return payload;
}

std::shared_ptr<const manifest::VerifiedManifest> unsigned_manifest(manifest::Payload payload) {
  auto verified = std::make_shared<manifest::VerifiedManifest>();
  verified->raw = payload_json(payload);
  verified->sha256 = util::sha256(verified->raw);
  verified->payload = std::move(payload);
  return verified;
}

void write_files(const std::filesystem::path& dir, const std::vector<FileSpec>& files) {
  for (const FileSpec& spec : files) {
    const std::filesystem::path path = dir / spec.path;
    std::filesystem::create_directories(path.parent_path());
    write_file(path, spec.content);
  }
}

}  // namespace quarnelith::testing
