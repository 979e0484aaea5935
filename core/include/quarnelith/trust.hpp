// The manifest signing keys compiled into the launcher, the strict base64 and Ed25519 checks
// every signature goes through, and the one text form of a SHA-256 digest.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarnelith/error.hpp"
#include "quarnelith/util.hpp"

namespace quarnelith::trust {

// One row of the built-in key table, as text, before any check.
struct KeyEntry {
  std::string key_id;      // 16 lowercase hex characters: the start of SHA-256(public key)
  std::string public_key;  // 44 characters of padded standard base64
};

// A key that passed every check of its table row.
struct TrustedKey {
  std::string key_id;
  std::array<std::uint8_t, 32> public_key{};  // a valid compressed Edwards point
  bool operator==(const TrustedKey&) const = default;
};

// The rows compiled into this build, in order: the `trusted_keys` build setting
// ("KEY_ID:BASE64,KEY_ID:BASE64"), or the project's default key when the setting is empty.
const std::vector<KeyEntry>& builtin_manifest_keys();
// Splits a "KEY_ID:BASE64,..." setting into rows; a row without ':' keeps an empty public key
// so that it fails its checks (and is logged) instead of vanishing.
std::vector<KeyEntry> parse_key_table(std::string_view setting);

// One step over the rows still in `remaining`: the next row that passes its checks, or nothing
// at the end of the table. Failing rows are consumed and logged at error level, one record each.
std::optional<TrustedKey> next_builtin_key(std::span<const KeyEntry>& remaining);
// The checks of one row in order (base64, 32 bytes, point, id); the internal error on failure.
Result<TrustedKey> check_key_entry(const KeyEntry& entry);
// Every row of the table that passes, in table order; no_trusted_keys_error() when none does.
Result<std::vector<TrustedKey>> load_trusted_keys(std::span<const KeyEntry> table);

Error no_trusted_keys_error();

// The id a public key must carry: the first 16 hex characters of SHA-256 of its 32 bytes.
std::string key_id_for(std::span<const std::uint8_t, 32> public_key);

// 64 lowercase hexadecimal characters, byte 0 first, high nibble first.
std::string display_digest_hex(const util::Sha256& digest);

// Strict standard base64 (RFC 4648 alphabet, '=' padding required, no white space, unused low
// bits zero). On failure, the reason as text (for error details).
std::expected<std::vector<std::uint8_t>, std::string> decode_base64_strict(std::string_view text);
// The same decoding, appended to `out` (which then grows by the decoded length only): lets a
// caller assemble a message around the decoded bytes without a second copy.
std::expected<void, std::string> decode_base64_strict_append(std::string_view text, std::string& out);
// The same decoding into `out`, which has room for text.size() / 4 * 3 bytes; the decoded
// length. Disjoint parts of one buffer can be filled at once from the matching parts of a text.
std::expected<std::size_t, std::string> decode_base64_strict_into(std::string_view text, std::span<char> out);
std::string encode_base64(std::span<const std::uint8_t> bytes);

// Do the 32 bytes decode as a point of the curve? Small-order points decode; verification
// refuses them later.
bool is_curve_point(std::span<const std::uint8_t, 32> bytes);

// Strict Ed25519: S below the group order, R and the key not of small order, canonical
// encodings, and the RFC 8032 equation.
bool verify_ed25519(const TrustedKey& key, std::span<const std::uint8_t, 64> signature,
                    std::span<const std::uint8_t> message);

}  // namespace quarnelith::trust
