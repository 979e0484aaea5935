// The signed build manifest: its envelope and payload records, the one verification every
// manifest goes through before anything uses it, the match against the configuration's pointer
// and the re-verification of a build's stored copy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarnelith/error.hpp"
#include "quarnelith/json/value.hpp"
#include "quarnelith/state.hpp"
#include "quarnelith/trust.hpp"
#include "quarnelith/util.hpp"

namespace quarnelith::manifest {

inline constexpr std::size_t kMaxDocumentBytes = 8 * 1024 * 1024;
inline constexpr std::string_view kFormat = "quarnelith-manifest";
inline constexpr std::uint32_t kFormatVersion = 1;
// What the signature covers: this prefix, then the decoded payload bytes.
inline constexpr std::string_view kSignedPrefix = "quarnelith-manifest-v1\n";
inline constexpr std::uint64_t kMaxSeq = 9007199254740991;  // 2^53 - 1
inline constexpr std::size_t kMaxFiles = 100000;
inline constexpr std::size_t kMaxPathBytes = 180;
inline constexpr std::uint64_t kMaxChunkSize = 4 * 1024 * 1024;
inline constexpr std::uint64_t kMaxChunkOverhead = 4096;
inline constexpr std::size_t kMaxLaunchEntries = 256;
inline constexpr std::size_t kMaxLaunchText = 4096;  // scalar values

struct Envelope {
  std::string format;
  std::uint32_t version = 0;
  std::string key_id;
  std::string payload;    // base64 of the payload JSON
  std::string signature;  // base64 of 64 bytes
};

struct ChunkRef {
  util::Sha256 sha256{};  // of the uncompressed bytes; also the chunk's name on the server
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t csize = 0;  // one zstd frame as stored
  bool operator==(const ChunkRef&) const = default;
};

struct FileEntry {
  std::string path;  // relative, '/'-separated
  std::uint64_t size = 0;
  util::Sha256 sha256{};
  bool executable = false;
  std::vector<ChunkRef> chunks;
  bool operator==(const FileEntry&) const = default;
};

struct Launch {
  std::string exec;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // byte order; a repeated key keeps its last value
  bool operator==(const Launch&) const = default;
};

struct Payload {
  std::string channel;
  std::string platform;
  std::string version;
  std::uint64_t seq = 0;
  std::string created_at;
  Launch launch;
  std::vector<FileEntry> files;
  bool operator==(const Payload&) const = default;
};

// A manifest that passed every check; shared and never changed.
struct VerifiedManifest {
  std::string raw;  // the document bytes as received
  Payload payload;
  util::Sha256 sha256{};
};

// The envelope as verification reads it: the two encoded texts are views of the document's text
// between their quotes, escapes not yet decoded, so the payload's text is never copied.
struct EnvelopeText {
  std::string format;
  std::uint32_t version = 0;
  std::string key_id;
  std::string_view payload;
  std::string_view signature;
};

// ---- Readers (object or positional form, the json module's record rules) ----

// Each reads a whole document as its record, with the messages and positions of json::parse
// followed by the record reader, without building the document's tree.
json::Parsed<Envelope> read_envelope(std::string_view document);
json::Parsed<EnvelopeText> read_envelope_text(std::string_view document);
json::Parsed<Payload> read_payload(std::string_view document);

// ---- Verification ----

// Size, digest, envelope, format, key, signature, then every payload rule, in that order; the
// first failure is returned. `expected_sha256` is the digest the caller expects for `document`.
Result<VerifiedManifest> verify_manifest(std::string_view document, const util::Sha256& expected_sha256,
                                         std::span<const trust::TrustedKey> trusted_keys);
// The same for a document whose digest no one gave beforehand (a file handed to the developer
// tool): the digest step passes by definition, and the result's `sha256` is still the document's,
// taken beside the other steps as for any large document instead of before them all. The
// document's buffer becomes the result's `raw` instead of being copied.
Result<VerifiedManifest> verify_manifest_unpinned(std::string document,
                                                  std::span<const trust::TrustedKey> trusted_keys);

// Nothing, or the reason `launch` is refused for these files.
std::optional<std::string> check_launch(const Launch& launch, std::span<const FileEntry> files);

// Failure builders: message "Downloaded data failed verification.", kind integrity.
Error verification_error(std::string code, std::string detail);  // retryable
Error path_error(std::string_view path, std::string_view reason);
Error file_error(std::string_view path, std::string_view reason);
Error launch_error(std::string_view reason);
Error signature_length_error();
Error signature_error(std::string_view key_id);

// ---- Pointer check and stored manifests ----

// The payload must name this channel, platform, release version and seq (texts byte for byte).
Status check_pointer(const Payload& payload, std::string_view channel, std::string_view platform_key,
                     std::string_view release_version, std::uint64_t release_seq);
// The same against a configuration's release record (anything with `version` and `seq`).
template <class Release>
requires requires(const Release& r) {
  std::string_view(r.version);
  std::uint64_t(r.seq);
}
Status check_pointer(const Payload& payload, std::string_view channel, std::string_view platform_key,
                     const Release& release) {
  return check_pointer(payload, channel, platform_key, std::string_view(release.version), release.seq);
}

// The path of a build's stored manifest: builds/<dir>/.quarnelith/manifest.json.
std::filesystem::path installed_manifest_path(const std::filesystem::path& builds_dir, std::string_view dir);

// Reads a build's stored manifest (at most kMaxDocumentBytes + 1 bytes, regular files only)
// and verifies it in full against the digest the install state recorded for it.
Result<std::shared_ptr<const VerifiedManifest>> load_installed_manifest(
    const std::filesystem::path& builds_dir, std::string_view dir, const util::Sha256& manifest_sha256,
    std::span<const trust::TrustedKey> trusted_keys);
// The same for a build the install state records.
inline Result<std::shared_ptr<const VerifiedManifest>> load_installed_manifest(
    const std::filesystem::path& builds_dir, const state::BuildRecord& record,
    std::span<const trust::TrustedKey> trusted_keys) {
  return load_installed_manifest(builds_dir, record.dir, record.manifest_sha256, trusted_keys);
}

}  // namespace quarnelith::manifest
