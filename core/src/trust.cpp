#include "quarnelith/trust.hpp"

#include <sodium.h>

#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "quarnelith/build_config.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/text.hpp"

namespace quarnelith::trust {
namespace {

constexpr std::string_view kTarget = "quarnelith_core::trust";

// The project's own signing key. Its private half lives only with whoever signs releases; a
// release build names its keys through the trusted_keys build setting instead.
constexpr std::string_view kDefaultKeyTable = "c2101a656e958a39:oaE2LQ88NvwN8SmmHa+8gAKEAzdsXKhlCa6eEl+uNKo=";

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Symbol values of the standard alphabet; 0x80 for everything else, '=' included.
constexpr std::array<std::uint8_t, 256> kDecodeTable = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(0x80);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}();

#ifdef __SSE2__
// Sixteen symbols as twelve bytes, for payload texts of megabytes; false when one is not of the
// alphabet. Four stores of four bytes write them: the last byte written is the first of what
// follows, which must be room of the same output, written later.
bool decode_base64_16(const unsigned char* src, unsigned char* dst) {
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
  // As signed bytes, the non-ASCII ones are negative and fall in no range.
  const auto in_range = [&c](char first, char last) {
    return _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8(static_cast<char>(first - 1))),
                         _mm_cmplt_epi8(c, _mm_set1_epi8(static_cast<char>(last + 1))));
  };
  const __m128i upper = in_range('A', 'Z');
  const __m128i lower = in_range('a', 'z');
  const __m128i digit = in_range('0', '9');
  const __m128i plus = _mm_cmpeq_epi8(c, _mm_set1_epi8('+'));
  const __m128i slash = _mm_cmpeq_epi8(c, _mm_set1_epi8('/'));
  const __m128i valid = _mm_or_si128(_mm_or_si128(upper, lower), _mm_or_si128(digit, _mm_or_si128(plus, slash)));
  if (_mm_movemask_epi8(valid) != 0xffff) return false;
  // A symbol's value is its character plus the offset of its class.
  const __m128i offset = _mm_or_si128(
      _mm_or_si128(_mm_and_si128(upper, _mm_set1_epi8(-'A')), _mm_and_si128(lower, _mm_set1_epi8(26 - 'a'))),
      _mm_or_si128(
          _mm_and_si128(digit, _mm_set1_epi8(52 - '0')),
          _mm_or_si128(_mm_and_si128(plus, _mm_set1_epi8(62 - '+')), _mm_and_si128(slash, _mm_set1_epi8(63 - '/')))));
  const __m128i values = _mm_add_epi8(c, offset);
  // Each 16-bit lane: its first symbol's six bits above its second's; then each 32-bit lane:
  // its first twelve bits above its second's, a group's 24 bits.
  const __m128i pairs =
      _mm_or_si128(_mm_slli_epi16(_mm_and_si128(values, _mm_set1_epi16(0x00ff)), 6), _mm_srli_epi16(values, 8));
  __m128i groups = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
  for (int i = 0; i < 4; ++i, dst += 3, groups = _mm_srli_si128(groups, 4)) {
    const std::uint32_t bits = __builtin_bswap32(static_cast<std::uint32_t>(_mm_cvtsi128_si32(groups)) << 8);
    std::memcpy(dst, &bits, 4);
  }
  return true;
}
#endif

void ensure_sodium() {
  // sodium_init is idempotent and thread-safe; only its first call does work.
  static const int initialised = sodium_init();
  (void)initialised;
}

std::string_view trim_ascii_space(std::string_view text) { return text::trim(text, " \t\n"); }

// The decoder only says "no"; the details of a refused manifest or key should say why.
std::string describe_base64_fault(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '=' && kAlphabet.find(c) == std::string_view::npos) {
      return fmt::format("invalid byte 0x{:02x} at offset {}", static_cast<unsigned char>(c), i);
    }
  }
  if (text.size() % 4 != 0) return fmt::format("invalid length {}", text.size());
  const std::size_t first_pad = text.find('=');
  if (first_pad != std::string_view::npos) {
    const std::size_t pad = text.size() - first_pad;
    if (pad > 2 || text.find_first_not_of('=', first_pad) != std::string_view::npos) {
      return fmt::format("invalid padding at offset {}", first_pad);
    }
  }
  return "invalid last symbol: unused bits are not zero";
}

}  // namespace

std::vector<KeyEntry> parse_key_table(std::string_view setting) {
  std::vector<KeyEntry> table;
  std::size_t start = 0;
  while (start <= setting.size()) {
    std::size_t comma = setting.find(',', start);
    if (comma == std::string_view::npos) comma = setting.size();
    const std::string_view item = trim_ascii_space(setting.substr(start, comma - start));
    if (!item.empty()) {
      const std::size_t colon = item.find(':');
      if (colon == std::string_view::npos) {
        table.push_back(KeyEntry{std::string(item), {}});
      } else {
        table.push_back(KeyEntry{std::string(item.substr(0, colon)), std::string(item.substr(colon + 1))});
      }
    }
    start = comma + 1;
  }
  return table;
}

const std::vector<KeyEntry>& builtin_manifest_keys() {
  static const std::vector<KeyEntry> table = [] {
    const std::string_view setting = build_config::trusted_keys;
    return parse_key_table(trim_ascii_space(setting).empty() ? kDefaultKeyTable : setting);
  }();
  return table;
}

// A table decoder: libsodium's constant-time sodium_base642bin takes ~60 ms for the payload of
// an 8 MiB manifest here, about half the whole verification. Nothing decoded here is secret.
std::expected<std::size_t, std::string> decode_base64_strict_into(std::string_view text, std::span<char> out) {
  if (text.size() % 4 != 0) return std::unexpected(describe_base64_fault(text));
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t groups = text.size() / 4;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  // Invalid symbols (the '=' of a short last group included) map to 0x80 and are caught once,
  // after the loop, instead of with a branch per character.
  std::uint32_t invalid = 0;
  const std::size_t full = pad == 0 ? groups : groups - 1;
  std::size_t g = 0;
#ifdef __SSE2__
  // Four groups at once while another follows them, whose room takes the spare byte.
  for (; g + 4 < full; g += 4, src += 16, dst += 12) {
    if (!decode_base64_16(src, dst)) return std::unexpected(describe_base64_fault(text));
  }
#endif
  for (; g < full; ++g, src += 4, dst += 3) {
    const std::uint32_t a = kDecodeTable[src[0]], b = kDecodeTable[src[1]], c = kDecodeTable[src[2]],
                        d = kDecodeTable[src[3]];
    invalid |= a | b | c | d;
    const std::uint32_t bits = (a << 18) | (b << 12) | (c << 6) | d;
    dst[0] = static_cast<unsigned char>(bits >> 16);
    dst[1] = static_cast<unsigned char>(bits >> 8);
    dst[2] = static_cast<unsigned char>(bits);
  }
  std::size_t length = full * 3;
  if (pad != 0) {
    const std::uint32_t a = kDecodeTable[src[0]], b = kDecodeTable[src[1]];
    const std::uint32_t c = pad == 1 ? kDecodeTable[src[2]] : 0;
    invalid |= a | b | c;
    // The unused low bits of the last symbol must be zero.
    if ((pad == 2 ? (b & 0x0f) : (c & 0x03)) != 0) invalid |= 0x80;
    const std::uint32_t bits = (a << 18) | (b << 12) | (c << 6);
    dst[0] = static_cast<unsigned char>(bits >> 16);
    if (pad == 1) dst[1] = static_cast<unsigned char>(bits >> 8);
    length += 3 - pad;
  }
  if (invalid & 0x80) return std::unexpected(describe_base64_fault(text));
  return length;
}

std::expected<void, std::string> decode_base64_strict_append(std::string_view text, std::string& out) {
  const std::size_t start = out.size();
  std::expected<std::size_t, std::string> decoded;
  out.resize_and_overwrite(start + text.size() / 4 * 3, [&](char* data, std::size_t size) {
    decoded = decode_base64_strict_into(text, std::span(data + start, size - start));
    return start + decoded.value_or(0);
  });
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> decode_base64_strict(std::string_view text) {
  std::string decoded;
  if (auto status = decode_base64_strict_append(text, decoded); !status) return std::unexpected(status.error());
  return std::vector<std::uint8_t>(decoded.begin(), decoded.end());
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  ensure_sodium();
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

bool is_curve_point(std::span<const std::uint8_t, 32> bytes) {
  ensure_sodium();
  // crypto_core_ed25519_is_valid_point would also refuse small-order points; adding the base
  // point only needs both operands to decompress onto the curve.
  static constexpr std::array<std::uint8_t, 32> kBasePoint = {
      0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
      0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
  std::array<std::uint8_t, 32> sum{};
  return crypto_core_ed25519_add(sum.data(), bytes.data(), kBasePoint.data()) == 0;
}

bool verify_ed25519(const TrustedKey& key, std::span<const std::uint8_t, 64> signature,
                    std::span<const std::uint8_t> message) {
  ensure_sodium();
  // libsodium (without ED25519_COMPAT) refuses S >= L, small-order R and A, and a non-canonical
  // key, and compares the recomputed R byte for byte.
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.public_key.data()) == 0;
}

std::string key_id_for(std::span<const std::uint8_t, 32> public_key) {
  return display_digest_hex(util::sha256(std::span<const std::uint8_t>(public_key))).substr(0, 16);
}

Result<TrustedKey> check_key_entry(const KeyEntry& entry) {
  auto fail = [&](std::string_view reason) {
    return std::unexpected(error::raise("internal", fmt::format("key {}: {}", entry.key_id, reason)));
  };
  auto bytes = decode_base64_strict(entry.public_key);
  if (!bytes) return fail(bytes.error());
  if (bytes->size() != 32) return fail("not 32 bytes");
  TrustedKey key;
  std::copy(bytes->begin(), bytes->end(), key.public_key.begin());
  if (!is_curve_point(key.public_key)) return fail("signature error");
  if (key_id_for(key.public_key) != entry.key_id) return fail("id does not match the key");
  key.key_id = entry.key_id;
  return key;
}

std::optional<TrustedKey> next_builtin_key(std::span<const KeyEntry>& remaining) {
  while (!remaining.empty()) {
    const KeyEntry& entry = remaining.front();
    remaining = remaining.subspan(1);
    auto key = check_key_entry(entry);
    if (key) return std::move(*key);
    log::error(kTarget, "ignoring invalid built-in manifest key {}: {}", entry.key_id, key.error().text());
  }
  return std::nullopt;
}

Result<std::vector<TrustedKey>> load_trusted_keys(std::span<const KeyEntry> table) {
  std::vector<TrustedKey> keys;
  while (auto key = next_builtin_key(table)) keys.push_back(std::move(*key));
  if (keys.empty()) return std::unexpected(no_trusted_keys_error());
  return keys;
}

Error no_trusted_keys_error() { return error::raise("internal", "no trusted manifest keys"); }

std::string display_digest_hex(const util::Sha256& digest) { return util::hex_lower(digest); }

}  // namespace quarnelith::trust
