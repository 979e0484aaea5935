/*
 * Publishes a build into a directory tree: compressed chunks under names taken from their hashes,
 * and a signed manifest named by its own digest. publish_build first derives the payload from the
 * file contents, then compresses each chunk and records the frame's size, and only then serialises
 * and signs, so the signed document carries the real sizes. It checks its own result with
 * verify_manifest and throws if that fails. The two byte generators supply seeded file contents,
 * one that compresses well and one that hardly does.
 */
#include "quarnelith/testing/build_publisher.hpp"

#include <random>
#include <stdexcept>

#include <zstd.h>

#include "quarnelith/testing/temp_dir.hpp"
#include "quarnelith/util.hpp"

namespace quarnelith::testing {

namespace fs = std::filesystem;

std::string zstd_frame(std::string_view content, bool declare_size, int level) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, declare_size ? 1 : 0);
  // compressBound is the worst case for one pass, so neither branch runs out of room; the string
  // is cut to the real length at the end.
  std::string out(ZSTD_compressBound(content.size()), '\0');
  std::size_t written = 0;
  if (declare_size) {
    written = ZSTD_compress2(cctx, out.data(), out.size(), content.data(), content.size());
  } else {
    // A streamed frame whose header does not know the size in advance.
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    ZSTD_inBuffer input{content.data(), content.size(), 0};
    std::size_t left = 0;
    // With ZSTD_e_end the return value is the number of bytes still to flush, so 0 means the frame
    // is complete.
    do {
      left = ZSTD_compressStream2(cctx, &output, &input, ZSTD_e_end);
    } while (left != 0 && ZSTD_isError(left) == 0);
    // An error code travels in `written` like a size, so the context is freed before the one check
    // below throws.
    written = ZSTD_isError(left) != 0 ? left : output.pos;
  }
  ZSTD_freeCCtx(cctx);
  if (ZSTD_isError(written) != 0) throw std::runtime_error(ZSTD_getErrorName(written));
  out.resize(written);
  return out;
}

std::string PublishedBuild::chunk_path(std::size_t file, std::size_t index) const {
  // A hash starting ab12 gives /chunks/ab/ab12….zst, the same layout publish_build writes.
  return "/chunks/" + util::hex_lower(chunk(file, index).sha256).substr(0, 2) + "/" +
         util::hex_lower(chunk(file, index).sha256) + ".zst";
}

PublishedBuild publish_build(const fs::path& root, const SigningKey& key, std::string_view channel,
                             std::string_view version, std::uint64_t seq, const std::vector<FileSpec>& files,
                             std::size_t chunk_size) {
  manifest::Payload payload = payload_of(channel, version, seq, files, chunk_size);
  // A fixed time keeps the payload independent of the clock.
  payload.created_at = "2026-01-01T00:00:00Z";
  for (std::size_t f = 0; f < files.size(); ++f) {
    for (auto& chunk : payload.files[f].chunks) {
      const std::string frame = zstd_frame(std::string_view(files[f].content).substr(chunk.offset, chunk.size));
      chunk.csize = frame.size();
      const std::string hex = util::hex_lower(chunk.sha256);
      const fs::path path = root / "chunks" / hex.substr(0, 2) / (hex + ".zst");
      fs::create_directories(path.parent_path());
      write_file(path, frame);
    }
  }
  const std::string document = sign_manifest(key, payload_json(payload));
  const util::Sha256 digest = util::sha256(document);
  fs::create_directories(root / "manifests");
  write_file(root / "manifests" / (util::hex_lower(digest) + ".json"), document);
  const std::vector<trust::TrustedKey> keys{key.trusted()};
  auto verified = manifest::verify_manifest(document, digest, keys);
  if (!verified) throw std::runtime_error("published manifest does not verify: " + verified.error().text());
  return PublishedBuild{std::make_shared<const manifest::VerifiedManifest>(std::move(*verified)), key,
                        util::hex_lower(digest)};
}

std::string compressible_bytes(std::size_t size, std::uint64_t seed) {
  static constexpr std::string_view kWords[] = {"stone ", "river ", "lantern ", "north ", "quiet ",
                                                "ember ", "glass ", "meadow ",  "iron ",  "\n"};
  std::mt19937_64 random(seed);
  std::string out;
  // The loop overshoots by at most 7 bytes (one short of `size` plus an 8-byte word), so the
  // string never reallocates; the resize then cuts the last word.
  out.reserve(size + 16);
  while (out.size() < size) out += kWords[random() % std::size(kWords)];
  out.resize(size);
  return out;
}

std::string random_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random() & 0xff);
  return out;
}

}  // namespace quarnelith::testing

// ThreadSanitizer builds of the tests that serve published content leave out races it reports
// inside the prebuilt HTTP server library: that library is not instrumented, so the
// synchronisation of its connection threads is invisible to it. None of the launcher's code runs
// there.
extern "C" const char* __tsan_default_suppressions() { return "race:libcpp-httplib.so\n"; }
