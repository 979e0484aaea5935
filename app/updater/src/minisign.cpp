/*
 * Reads minisign public keys and signatures and checks a message against them with libsodium. Both
 * kinds of document are split into lines, held to an exact line count and decoded from base64 into
 * fixed-size fields, so verify works on values whose sizes are already settled. verify then needs
 * two signatures to hold, one over the message and one over the first signature together with the
 * trusted comment. The trusted comment, and so the version signed_version finds in it, proves
 * nothing until verify has succeeded.
 */
#include "quarnelith/updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace quarnelith::updater::minisign {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Checked before a document is split or decoded, which bounds the work and memory an oversized
// input can cause. The base64 setting is held to the same limit before it is decoded.
constexpr std::size_t kMaxDocument = 8192;

// The static makes sodium_init run once, even when threads arrive together. Functions here that
// call libsodium directly call this first, so callers need no setup of their own.
void ensure_sodium() {
  static const int initialised = sodium_init();
  (void)initialised;
}

// The document's lines; one final line break is allowed, a carriage return before a line break
// is dropped.
std::vector<std::string_view> lines_of(std::string_view document) {
  // Only one break is dropped: "a\nb\n" gives two lines, while "a\nb\n\n" gives three, the last
  // empty, and fails the callers' count. An empty document gives one empty line. The lines are
  // views into the document, which must outlive them.
  if (document.ends_with('\n')) document.remove_suffix(1);
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t end = document.find('\n', start);
    std::string_view line =
        document.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// Exactly `size` bytes from standard base64 with padding; nothing else is accepted.
template <std::size_t N>
Parsed<std::array<std::uint8_t, N>> decode_exact(std::string_view text, std::string_view what) {
  ensure_sodium();
  // The three spare bytes let a slightly too long value decode, so that the length comparison
  // rejects it. With no ignore set and no end pointer, libsodium refuses blanks and trailing
  // characters.
  std::array<std::uint8_t, N + 3> buffer{};
  std::size_t length = 0;
  if (sodium_base642bin(buffer.data(), buffer.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length != N) {
    return std::unexpected(fmt::format("{} is not base64 of {} bytes", what, N));
  }
  std::array<std::uint8_t, N> out{};
  std::memcpy(out.data(), buffer.data(), N);
  return out;
}

Parsed<void> check_comment_line(std::string_view line, std::string_view prefix, std::string_view what) {
  if (!line.starts_with(prefix)) return std::unexpected(fmt::format("{} does not start with \"{}\"", what, prefix));
  return {};
}

}  // namespace

std::string key_id_text(const KeyId& key_id) {
  std::uint64_t number = 0;
  // The id is stored with its lowest byte first, so the loop runs from the last byte down: 01 02
  // 03 04 05 06 07 08 prints as 0807060504030201.
  for (std::size_t i = key_id.size(); i-- > 0;) number = (number << 8) | key_id[i];
  return fmt::format("{:016X}", number);
}

Parsed<PublicKey> parse_public_key(std::string_view document) {
  if (document.size() > kMaxDocument) return std::unexpected("public key document is too long");
  const auto lines = lines_of(document);
  if (lines.size() != 2)
    return std::unexpected(fmt::format("public key document has {} lines, expected 2", lines.size()));
  if (auto checked = check_comment_line(lines[0], kUntrustedPrefix, "public key comment"); !checked) {
    return std::unexpected(checked.error());
  }
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, hence the copies from offsets 2 and
  // 10.
  auto bytes = decode_exact<42>(lines[1], "public key");
  if (!bytes) return std::unexpected(bytes.error());
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::unexpected("public key is not an Ed25519 key");
  PublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, key.key_id.size());
  std::memcpy(key.key.data(), bytes->data() + 10, key.key.size());
  return key;
}

Parsed<PublicKey> parse_public_key_base64(std::string_view encoded) {
  ensure_sodium();
  if (encoded.size() > kMaxDocument) return std::unexpected("public key setting is too long");
  // Base64 never decodes to more bytes than it has characters, so the encoded size is room enough;
  // the resize then cuts the text to what was written.
  std::string document(encoded.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(document.data()), document.size(), encoded.data(),
                        encoded.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::unexpected("public key setting is not standard base64");
  }
  document.resize(length);
  return parse_public_key(document);
}

Parsed<Signature> parse_signature(std::string_view document) {
  if (document.size() > kMaxDocument) return std::unexpected("signature document is too long");
  const auto lines = lines_of(document);
  if (lines.size() != 4)
    return std::unexpected(fmt::format("signature document has {} lines, expected 4", lines.size()));
  if (auto checked = check_comment_line(lines[0], kUntrustedPrefix, "signature's first line"); !checked) {
    return std::unexpected(checked.error());
  }
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
  auto bytes = decode_exact<74>(lines[1], "signature");
  if (!bytes) return std::unexpected(bytes.error());
  Signature signature;
  // The case of the second letter alone tells whether the signature covers the message itself or
  // its hash.
  if ((*bytes)[0] == 'E' && (*bytes)[1] == 'd') {
    signature.algorithm = Algorithm::plain;
  } else if ((*bytes)[0] == 'E' && (*bytes)[1] == 'D') {
    signature.algorithm = Algorithm::prehashed;
  } else {
    return std::unexpected("signature algorithm is neither Ed nor ED");
  }
  std::memcpy(signature.key_id.data(), bytes->data() + 2, signature.key_id.size());
  std::memcpy(signature.signature.data(), bytes->data() + 10, signature.signature.size());
  if (auto checked = check_comment_line(lines[2], kTrustedPrefix, "signature's third line"); !checked) {
    return std::unexpected(checked.error());
  }
  // Kept byte for byte after the prefix, since the global signature covers exactly this text; a
  // change such as trimming blanks would make verify fail.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = decode_exact<64>(lines[3], "global signature");
  if (!global) return std::unexpected(global.error());
  signature.global_signature = *global;
  return signature;
}

Parsed<void> verify(const PublicKey& key, const Signature& signature, std::string_view message) {
  ensure_sodium();
  // The id is not proof of anything; comparing it first gives a wrong key its own message instead
  // of a plain mismatch.
  if (signature.key_id != key.key_id) {
    return std::unexpected(
        fmt::format("signed with key {}, expected key {}", key_id_text(signature.key_id), key_id_text(key.key_id)));
  }
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  int verified = -1;
  if (signature.algorithm == Algorithm::prehashed) {
    // The prehashed form signs the unkeyed 64-byte BLAKE2b hash of the message, so the digest
    // length must stay at the maximum.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data, message.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    verified = crypto_sign_verify_detached(signature.signature.data(), data, message.size(), key.key.data());
  }
  if (verified != 0) return std::unexpected("signature does not match the package");

  // The global signature covers the 64 raw signature bytes followed by the comment. This ties the
  // comment to this package: one taken from another signature by the same key does not match.
  std::string signed_comment(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  signed_comment += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key.data()) != 0) {
    return std::unexpected("global signature does not match the trusted comment");
  }
  return {};
}

// Gives the value only when exactly one field starts with "version:"; a second one, even with the
// same value, gives none. "timestamp:1\tversion:0.2.0" gives "0.2.0", and a bare "version:" gives
// an empty text, not none.
std::optional<std::string> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view kField = "version:";
  std::optional<std::string> found;
  std::size_t start = 0;
  // The bound includes the size itself, so an empty comment or a trailing separator yields one
  // empty field; start then passes the size and the loop ends.
  while (start <= trusted_comment.size()) {
    std::size_t end = trusted_comment.find_first_of("\t ", start);
    if (end == std::string_view::npos) end = trusted_comment.size();
    const std::string_view field = trusted_comment.substr(start, end - start);
    if (field.starts_with(kField)) {
      if (found) return std::nullopt;
      found = std::string(field.substr(kField.size()));
    }
    start = end + 1;
  }
  return found;
}

}  // namespace quarnelith::updater::minisign
