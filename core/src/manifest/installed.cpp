// The pointer check against the configuration and the re-verified stored copy of a build.
#include <cerrno>

#include <fmt/format.h>

#include "quarnelith/fsutil.hpp"
#include "quarnelith/manifest.hpp"

namespace quarnelith::manifest {

// All four values must match exactly; a newer sequence number is refused just like an older one.
// With seq 7 in the payload and 8 in the release, the error ends its two halves with "seq 7" and
// "seq 8", the manifest's values first.
Status check_pointer(const Payload& payload, std::string_view channel, std::string_view platform_key,
                     std::string_view release_version, std::uint64_t release_seq) {
  if (payload.channel == channel && payload.platform == platform_key && payload.version == release_version &&
      payload.seq == release_seq) {
    return {};
  }
  return std::unexpected(error::integrity(
      "manifest_pointer_mismatch",
      fmt::format("manifest is {}/{} {} seq {}, expected {}/{} {} seq {}", payload.channel, payload.platform,
                  payload.version, payload.seq, channel, platform_key, release_version, release_seq)));
}

std::filesystem::path installed_manifest_path(const std::filesystem::path& builds_dir, std::string_view dir) {
  return builds_dir / std::filesystem::path(std::string(dir)) / ".quarnelith" / "manifest.json";
}

// Runs the full verification on each load, so a stored copy that no longer matches the digest or a
// trusted key is refused.
Result<std::shared_ptr<const VerifiedManifest>> load_installed_manifest(
    const std::filesystem::path& builds_dir, std::string_view dir, const util::Sha256& manifest_sha256,
    std::span<const trust::TrustedKey> trusted_keys) {
  const auto path = installed_manifest_path(builds_dir, dir);
  // One byte past the limit is enough for verification to report the document as too large.
  auto bytes = fsutil::read_file_limited(path, kMaxDocumentBytes);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The read has two layers: the outer one carries a read error, while an empty inner one is
  // reported as ENOENT for this path.
  if (!*bytes) return std::unexpected(error::from_io(ENOENT, path));
  auto verified = verify_manifest(**bytes, manifest_sha256, trusted_keys);
  if (!verified) return std::unexpected(std::move(verified.error()));
  return std::make_shared<const VerifiedManifest>(std::move(*verified));
}

}  // namespace quarnelith::manifest
