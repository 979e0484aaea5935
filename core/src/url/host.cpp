// The URL Standard's host parser: IPv4 and IPv6 addresses, opaque hosts, and domains to ASCII
// through ICU's UTS #46.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <unicode/uidna.h>

#include "host.hpp"
#include "quarnelith/text.hpp"

namespace quarnelith::url {
namespace {

// Failures are reported as views onto these literals, which have static storage, so an error stays
// valid after the parser that returned it has gone.
constexpr std::string_view kInvalidIdn = "invalid international domain name";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInvalidDomainChar = "invalid domain character";

using text::hex_value;
using text::is_digit;
using text::is_hex;

// A '%' not followed by two hex digits is copied through unchanged, so "a%zz" survives here and is
// rejected later by the forbidden domain check. Only one pass is made: "%2541" becomes "%41", not
// "A". The output can hold any byte value, including NUL.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// '%' is not in this set, because an opaque host may keep its percent sequences. Domains add it in
// the stricter check below.
bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

bool is_forbidden_domain_code_point(char c) {
  // Plain char may be signed; without the cast a UTF-8 byte such as 0xC3 could turn negative and
  // pass the "< 0x20" test as a control character.
  const auto byte = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || byte < 0x20 || c == '%' || byte == 0x7F;
}
// ---------------------------------------------------------------------------------------------
// IPv4

// The IPv4 number parser. Values beyond 32 bits are saturated: every caller treats them as out
// of range anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  // The prefix is dropped before the digits are read, so "0x" alone leaves nothing to loop over
  // and yields 0. A single "0" is too short for either prefix and is read as decimal.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // 2^40 lies above the largest limit parse_ipv4 tests against, 2^32, so a clamped value still
  // fails there. It is also small enough that one more step, 2^40 * 16 + 15, cannot overflow 64
  // bits.
  constexpr std::uint64_t saturated = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char c : input) {
    unsigned digit;
    if (radix == 16 && is_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (is_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    if (value > saturated) value = saturated;
  }
  return value;
}

// Decides whether a domain must be an IPv4 address. Once this returns true, parse_host has no way
// back to a domain: "foo.1" becomes an error. One trailing dot is ignored, as in parse_ipv4.
bool ends_in_a_number(std::string_view domain) {
  if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  const std::size_t dot = domain.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::expected<std::uint32_t, std::string_view> parse_ipv4(std::string_view input) {
  if (!input.empty() && input.back() == '.' && input.size() > 1) input.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = input.find('.', start);
    const std::string_view part = input.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Tested before the store below, so a fifth part fails instead of writing past the array.
    if (count == 4) return Failure(kInvalidIpv4);
    const auto number = parse_ipv4_number(part);
    if (!number) return Failure(kInvalidIpv4);
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return Failure(kInvalidIpv4);
  }
  const std::uint64_t last = numbers[count - 1];
  // The last part has 5 - count bytes to fill: with four parts it must be below 256, with two
  // below 2^24, and with one below 2^32. This bound also ensures that the sum fits the 32-bit
  // result.
  if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return Failure(kInvalidIpv4);
  std::uint64_t address = last;
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  out.reserve(15);
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out.push_back('.');
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// IPv6

using Ipv6Address = std::array<std::uint16_t, 8>;

// Reads the dotted IPv4 tail of an IPv6 address into two pieces.
bool parse_ipv6_ipv4_tail(std::string_view input, std::size_t& pointer, Ipv6Address& address,
                          std::size_t& piece_index) {
  // The tail takes two pieces, so it can start at index 6 at the latest.
  if (piece_index > 6) return false;
  int numbers_seen = 0;
  while (pointer < input.size()) {
    if (numbers_seen > 0) {
      if (input[pointer] != '.' || numbers_seen >= 4) return false;
      ++pointer;
    }
    if (pointer >= input.size() || !is_digit(input[pointer])) return false;
    int piece = -1;
    while (pointer < input.size() && is_digit(input[pointer])) {
      const int number = input[pointer] - '0';
      if (piece == -1) {
        // Starting from -1 tells "no digit yet" from a leading zero: "0" is accepted, but a
        // further digit after it, as in "01", is refused.
        piece = number;
      } else if (piece == 0) {
        return false;
      } else {
        piece = piece * 10 + number;
      }
      if (piece > 255) return false;
      ++pointer;
    }
    // Two decimal numbers share one 16-bit piece, the first moving to the high byte: 192.168
    // becomes 0xC0A8. This relies on the piece still being zero on entry, which holds because the
    // caller stores a piece only after it has ruled out a dot.
    address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + piece);
    ++numbers_seen;
    if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
  }
  return numbers_seen == 4;
}

// Expects the text without its brackets. Pieces are stored from the left as they are read, and the
// gap left by "::" is opened up at the end. Empty input fails because no piece was read.
std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
  Ipv6Address address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  // Reading past the end gives NUL, so the two leading checks need no length test.
  const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
  const auto eof = [&] { return pointer >= input.size(); };
  if (at(0) == ':') {
    if (at(1) != ':') return std::nullopt;
    pointer = 2;
    // The "::" takes one piece itself, so compress holds the index of the first piece after it.
    compress = ++piece_index;
  }
  while (!eof()) {
    if (piece_index == 8) return std::nullopt;
    if (input[pointer] == ':') {
      // A second "::" would make the length of each gap ambiguous.
      if (compress) return std::nullopt;
      ++pointer;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && !eof() && is_hex(input[pointer])) {
      value = value * 0x10 + static_cast<unsigned>(hex_value(input[pointer]));
      ++pointer;
      ++length;
    }
    if (!eof() && input[pointer] == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex were really the first decimal number, so the pointer goes back
      // for the tail parser to read them again. That parser succeeds only at the end of the input,
      // so the loop can stop after it.
      pointer -= length;
      if (!parse_ipv6_ipv4_tail(input, pointer, address, piece_index)) return std::nullopt;
      break;
    }
    if (!eof() && input[pointer] == ':') {
      ++pointer;
      // A single colon must be followed by another piece, so "1:" fails here, while in "1::" the
      // second colon is handled at the top of the loop.
      if (eof()) return std::nullopt;
    } else if (!eof()) {
      return std::nullopt;
    }
    address[piece_index++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces read after "::" to the end of the address, last one first, leaving zeros
    // between. For "1::2", compress is 2 and piece_index is 3, so a single swap moves the 2 from
    // index 2 to index 7.
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6Address& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compress;
  // Starting at 1 keeps a lone zero piece from being compressed, and the strict comparison below
  // keeps the earlier of two equal runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > best) {
      best = end - i;
      compress = i;
    }
    i = end == i ? i + 1 : end;
  }
  std::string out = "[";
  constexpr char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 8; ++i) {
    if (compress && i == *compress) {
      // Past index 0 the previous piece has already written one colon, so a single one completes
      // the "::".
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    const unsigned piece = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (piece >> shift) & 0xF;
      // Leading zeros are skipped, but the last digit is always written so that a zero piece
      // prints as "0".
      if (digit != 0 || started || shift == 0) {
        out.push_back(digits[digit]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// ---------------------------------------------------------------------------------------------
// Hosts
const UIDNA* uts46() {
  // Opened once, on the first call, and shared from then on. A failed open is remembered as null,
  // which makes every later conversion fail.
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* opened = uidna_openUTS46(
        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
        &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  return idna;
}

// The UTS #46 errors that CheckHyphens and VerifyDnsLength would report; both are off.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

std::expected<std::string, std::string_view> uts46_to_ascii(std::string_view domain) {
  const UIDNA* idna = uts46();
  // ICU takes lengths as int32_t. This limit keeps both the input length and the first buffer
  // size, twice the input plus 16, within that range.
  if (idna == nullptr || domain.size() > INT32_MAX / 8) return Failure(kInvalidIdn);
  std::string out(domain.size() * 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                                  static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      // On overflow ICU returns the length it needs, so the second attempt gets a buffer of
      // exactly that size. The missing room for a terminator is only a warning, which U_FAILURE
      // does not count.
      out.resize(static_cast<std::size_t>(length));
      continue;
    }
    // ICU reports problems with the domain itself in info.errors, while status can still show
    // success, so both have to be checked.
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return Failure(kInvalidIdn);
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return Failure(kInvalidIdn);
}

// Domain to ASCII with beStrict false. An ASCII domain without a "xn--" label only needs
// lowercasing, which is also what keeps ICU's stricter length checks out of the way.
std::expected<std::string, std::string_view> domain_to_ascii(std::string_view domain) {
  bool plain_ascii = true;
  for (std::size_t i = 0; i < domain.size() && plain_ascii; ++i) {
    if (static_cast<unsigned char>(domain[i]) >= 0x80) plain_ascii = false;
    const bool label_start = i == 0 || domain[i - 1] == '.';
    // A label starting with "xn--" goes through ICU even when it is pure ASCII, so that its
    // Punycode is decoded and validated.
    if (label_start && domain.size() - i >= 4 && text::equal_ignoring_ascii_case(domain.substr(i, 4), "xn--")) {
      plain_ascii = false;
    }
  }
  std::string result;
  if (plain_ascii) {
    result = text::ascii_lowered(domain);
  } else {
    auto converted = uts46_to_ascii(domain);
    if (!converted) return converted;
    result = std::move(*converted);
  }
  // Conversion can empty a domain that was not empty, for instance one made up only of soft
  // hyphens, which UTS #46 drops.
  if (result.empty()) return Failure(kEmptyHost);
  // This has to run on the converted text, since percent-decoding and mapping can both produce
  // forbidden characters: a fullwidth slash, U+FF0F, becomes '/'.
  for (char c : result) {
    if (is_forbidden_domain_code_point(c)) return Failure(kInvalidDomainChar);
  }
  return result;
}

std::expected<Host, std::string_view> parse_opaque_host(std::string_view input) {
  for (char c : input) {
    if (is_forbidden_host_code_point(c)) return Failure(kInvalidDomainChar);
  }
  // An empty host is a valid result here, whereas parse_host turns it into an error for special
  // schemes.
  Host host{input.empty() ? HostKind::Empty : HostKind::Opaque, {}};
  host.text.reserve(input.size());
  percent_encode(host.text, input, kC0Control);
  return host;
}

}  // namespace

std::expected<Host, std::string_view> parse_host(std::string_view input, bool special) {
  // Brackets are handled before the special flag is looked at, so IPv6 addresses are accepted for
  // every scheme. Opaque hosts and domains both refuse '['.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return Failure(kInvalidIpv6);
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return Failure(kInvalidIpv6);
    return Host{HostKind::Ipv6, serialize_ipv6(*address)};
  }
  // Without the special flag there is no decoding and no IPv4 detection: "127.1" stays as the
  // opaque text "127.1".
  if (!special) return parse_opaque_host(input);
  if (input.empty()) return Failure(kEmptyHost);
  auto ascii =
      input.find('%') == std::string_view::npos ? domain_to_ascii(input) : domain_to_ascii(percent_decode(input));
  if (!ascii) return std::unexpected(ascii.error());
  // The test runs on the ASCII form, so digits that were percent-encoded or written as fullwidth
  // characters are still recognised as an IPv4 address.
  if (ends_in_a_number(*ascii)) {
    const auto address = parse_ipv4(*ascii);
    if (!address) return std::unexpected(address.error());
    return Host{HostKind::Ipv4, serialize_ipv4(*address)};
  }
  return Host{HostKind::Domain, std::move(*ascii)};
}

}  // namespace quarnelith::url
