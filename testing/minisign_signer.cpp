/*
 * Writes and reads unencrypted minisign key documents and signs messages with them through
 * libsodium. A key comes from generate_key or parse_secret_key and carries a key id and a 64-byte
 * Ed25519 secret: the seed, then the public key. The documents are a comment line and the base64
 * of a fixed binary record, whose offsets the writer and the parser share. sign makes two
 * signatures, one of the message and one that ties the trusted comment to the first.
 */
#include "quarnelith/testing/minisign_signer.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace quarnelith::testing::minisign {
namespace {

// Layout of the secret key file's payload: algorithm "Ed", key derivation "\0\0" (none) or
// "Sc", checksum algorithm "B2", 32 bytes of salt, two 8-byte limits, then the key id, the
// 64-byte secret key and its 32-byte BLAKE2b checksum.
constexpr std::size_t kSecretPayload = 2 + 2 + 2 + 32 + 8 + 8 + 8 + 64 + 32;
// The offsets follow from the layout: 2+2+2+32+8+8 = 54 for the key id, 54+8 = 62 for the secret,
// 62+64 = 126 for the checksum, and 126+32 = 158 is the whole payload.
constexpr std::size_t kKeyIdAt = 54;
constexpr std::size_t kSecretAt = 62;
constexpr std::size_t kChecksumAt = 126;

void ensure_sodium() {
  static const int initialised = sodium_init();
  (void)initialised;
}

std::string base64(const void* data, std::size_t size) {
  ensure_sodium();
  // The encoded length counts the NUL that sodium_bin2base64 writes, so 42 bytes need 57
  // characters here and leave 56 after the resize.
  std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), static_cast<const unsigned char*>(data), size,
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

// Unkeyed BLAKE2b over the algorithm, the key id and the secret, in that order; the salt and the
// limits are not covered.
std::array<std::uint8_t, 32> checksum(const SecretKey& key) {
  std::array<std::uint8_t, 32> out{};
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, out.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>("Ed"), 2);
  crypto_generichash_update(&state, key.key_id.data(), key.key_id.size());
  crypto_generichash_update(&state, key.secret.data(), key.secret.size());
  crypto_generichash_final(&state, out.data(), out.size());
  return out;
}

Error bad_key(std::string detail) {
  return error::invalid_input(fmt::format("not a usable minisign secret key: {}", detail));
}

}  // namespace

std::string SecretKey::public_key_document() const {
  std::array<std::uint8_t, 42> bytes{};
  bytes[0] = 'E';
  bytes[1] = 'd';
  std::memcpy(bytes.data() + 2, key_id.data(), key_id.size());
  // libsodium keeps the public key in the last 32 bytes of the secret, so 2+8+32 = 42 bytes fill
  // the record.
  std::memcpy(bytes.data() + 10, secret.data() + 32, 32);
  return fmt::format("untrusted comment: minisign public key {}\n{}\n", key_id_text(),
                     base64(bytes.data(), bytes.size()));
}

std::string SecretKey::public_key_base64() const {
  const std::string document = public_key_document();
  return base64(document.data(), document.size());
}

std::string SecretKey::secret_key_document() const {
  std::array<std::uint8_t, kSecretPayload> bytes{};
  // The length is explicit because the two NULs would end a string copy; salt and limits stay zero
  // from the initialiser.
  std::memcpy(bytes.data(), "Ed\0\0B2", 6);
  std::memcpy(bytes.data() + kKeyIdAt, key_id.data(), key_id.size());
  std::memcpy(bytes.data() + kSecretAt, secret.data(), secret.size());
  const auto sum = checksum(*this);
  std::memcpy(bytes.data() + kChecksumAt, sum.data(), sum.size());
  return fmt::format("untrusted comment: minisign secret key {}\n{}\n", key_id_text(),
                     base64(bytes.data(), bytes.size()));
}

std::string SecretKey::key_id_text() const {
  std::uint64_t number = 0;
  // Reads the id as a little-endian number: the bytes 01 02 followed by six zeros print as
  // 0000000000000201.
  for (std::size_t i = key_id.size(); i-- > 0;) number = (number << 8) | key_id[i];
  return fmt::format("{:016X}", number);
}

SecretKey generate_key() {
  ensure_sodium();
  SecretKey key;
  std::array<std::uint8_t, 32> public_key{};
  crypto_sign_keypair(public_key.data(), key.secret.data());
  randombytes_buf(key.key_id.data(), key.key_id.size());
  return key;
}

Result<SecretKey> parse_secret_key(std::string_view document) {
  ensure_sodium();
  const std::size_t line_end = document.find('\n');
  if (!document.starts_with("untrusted comment: ") || line_end == std::string_view::npos) {
    return std::unexpected(bad_key("no comment line"));
  }
  std::string_view encoded = document.substr(line_end + 1);
  while (!encoded.empty() && (encoded.back() == '\n' || encoded.back() == '\r')) encoded.remove_suffix(1);
  std::array<std::uint8_t, kSecretPayload + 3> bytes{};
  std::size_t length = 0;
  // With no ignore set and no end pointer, the decoder refuses stray characters, which is why line
  // ends are trimmed first. The length test then turns away payloads shorter or slightly longer
  // than 158 bytes.
  if (sodium_base642bin(bytes.data(), bytes.size(), encoded.data(), encoded.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length != kSecretPayload) {
    return std::unexpected(bad_key("its key line is not base64 of a secret key"));
  }
  if (std::memcmp(bytes.data(), "Ed", 2) != 0) return std::unexpected(bad_key("not an Ed25519 key"));
  if (std::memcmp(bytes.data() + 2, "\0\0", 2) != 0) {
    return std::unexpected(bad_key("it is encrypted; remove its password with `minisign -C -W` first"));
  }
  SecretKey key;
  std::memcpy(key.key_id.data(), bytes.data() + kKeyIdAt, key.key_id.size());
  std::memcpy(key.secret.data(), bytes.data() + kSecretAt, key.secret.size());
  // The tool leaves the checksum of an unencrypted key zero; any other value must be right.
  std::array<std::uint8_t, 32> stored{};
  std::memcpy(stored.data(), bytes.data() + kChecksumAt, stored.size());
  if (stored != std::array<std::uint8_t, 32>{} && stored != checksum(key)) {
    return std::unexpected(bad_key("its checksum does not match"));
  }
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> rebuilt{};
  // Derives the pair again from the seed, the first 32 bytes, so a secret whose public half does
  // not match is refused even when its stored checksum is zero.
  crypto_sign_seed_keypair(public_key.data(), rebuilt.data(), key.secret.data());
  if (rebuilt != key.secret) return std::unexpected(bad_key("its public half does not belong to its seed"));
  return key;
}

std::string sign(const SecretKey& key, std::string_view message, std::string_view trusted_comment, bool prehashed) {
  ensure_sodium();
  std::array<std::uint8_t, 74> signature{};
  signature[0] = 'E';
  signature[1] = prehashed ? 'D' : 'd';
  std::memcpy(signature.data() + 2, key.key_id.data(), key.key_id.size());
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  if (prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    // A prehashed signature covers the 64-byte BLAKE2b digest in place of the message, and the 'D'
    // in the header tells a verifier which form to check.
    crypto_generichash(digest.data(), digest.size(), data, message.size(), nullptr, 0);
    crypto_sign_detached(signature.data() + 10, nullptr, digest.data(), digest.size(), key.secret.data());
  } else {
    crypto_sign_detached(signature.data() + 10, nullptr, data, message.size(), key.secret.data());
  }
  // Skips the 10 bytes of algorithm and key id: the second signature covers the 64 signature bytes
  // followed by the trusted comment, so the comment does not verify beside another signature.
  std::vector<unsigned char> covered(signature.begin() + 10, signature.end());
  covered.insert(covered.end(), trusted_comment.begin(), trusted_comment.end());
  std::array<std::uint8_t, 64> global{};
  crypto_sign_detached(global.data(), nullptr, covered.data(), covered.size(), key.secret.data());
  return fmt::format("untrusted comment: signature from minisign secret key\n{}\ntrusted comment: {}\n{}\n",
                     base64(signature.data(), signature.size()), trusted_comment, base64(global.data(), global.size()));
}

std::string launcher_trusted_comment(std::string_view version, std::string_view file_name, std::int64_t timestamp) {
  return fmt::format("timestamp:{}\tfile:{}\tversion:{}", timestamp, file_name, version);
}

}  // namespace quarnelith::testing::minisign
