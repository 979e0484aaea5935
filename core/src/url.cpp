// The URL Standard's basic URL parser, restricted to what an absolute URL without a base needs:
// no base URL, no state override, UTF-8 only. The input is worked on as UTF-8 bytes: every
// delimiter is ASCII, and every percent-encode set contains all non-ASCII code points, so
// encoding a code point is the same as encoding each of its bytes.
#include "quarnelith/url.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>

#include <unicode/uidna.h>

#include "quarnelith/text.hpp"

namespace quarnelith::url {
namespace {

// Views of literals, so an error passes up through the parser without owning anything; parse
// copies it into a string at the end.
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kInvalidIdn = "invalid international domain name";
constexpr std::string_view kInvalidPort = "invalid port number";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInvalidDomainChar = "invalid domain character";
constexpr std::string_view kRelativeWithoutBase = "relative URL without a base";

using Failure = std::unexpected<std::string_view>;

// ---------------------------------------------------------------------------------------------
// Code point classes and percent-encode sets

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
using text::hex_value;
using text::is_digit;
using text::is_hex;

// One bit per set, so a single table entry can say for a byte which of the sets contain it.
enum EncodeSet : std::uint8_t {
  kC0Control = 1,
  kFragment = 2,
  kQuery = 4,
  kSpecialQuery = 8,
  kPath = 16,
  kUserinfo = 32,
};

// Maps each byte to the mask of the sets that encode it. '%' is in none of them, so escapes
// already in the input pass unchanged: "%20" does not become "%2520".
constexpr std::array<std::uint8_t, 256> make_encode_table() {
  std::array<std::uint8_t, 256> table{};
  const auto add = [&](std::uint8_t sets, std::string_view chars) {
    for (char c : chars) table[static_cast<unsigned char>(c)] |= sets;
  };
  constexpr std::uint8_t all = kC0Control | kFragment | kQuery | kSpecialQuery | kPath | kUserinfo;
  for (int c = 0; c < 256; ++c) {
    // Controls, DEL and the bytes of non-ASCII characters are in all sets: "é" is C3 A9 and comes
    // out as %C3%A9.
    if (c < 0x20 || c > 0x7E) table[c] = all;
  }
  add(kFragment | kQuery | kSpecialQuery | kPath | kUserinfo, " \"<>");
  add(kFragment | kPath | kUserinfo, "`");
  // The fragment set lacks '#', so in "x:a#b#c" the fragment stays "b#c".
  add(kQuery | kSpecialQuery | kPath | kUserinfo, "#");
  // An apostrophe is encoded only in the query of a special scheme.
  add(kSpecialQuery, "'");
  add(kPath | kUserinfo, "?^{}");
  add(kUserinfo, "/:;=@[\\]|");
  return table;
}
constexpr std::array<std::uint8_t, 256> kEncodeTable = make_encode_table();

inline void percent_encode_byte(std::string& out, char c, EncodeSet set) {
  const auto byte = static_cast<unsigned char>(c);
  if ((kEncodeTable[byte] & set) == 0) {
    out.push_back(c);
    return;
  }
  constexpr char digits[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 0xF]);
}

void percent_encode(std::string& out, std::string_view text, EncodeSet set) {
  for (char c : text) percent_encode_byte(out, c, set);
}

// Decodes once, in one pass: "%2541" gives "%41", not "A". A '%' without two hex digits after it
// is kept as text.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      // Together with the loop's own step this passes the whole escape.
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// '%' is not in this set, so opaque hosts can keep their escapes; the domain set below adds it.
bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// parse_host has already decoded the escapes when this is asked, so a '%' still there is malformed
// or came from "%25", and the host is refused.
bool is_forbidden_domain_code_point(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || byte < 0x20 || c == '%' || byte == 0x7F;
}

// Takes "C|" as well as "C:"; end_segment later rewrites the bar to a colon.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// The form after that rewriting, which is what shorten_path finds in a finished path.
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

bool is_single_dot_segment(std::string_view s) { return s == "." || text::equal_ignoring_ascii_case(s, "%2e"); }

// Escaped dots count as dots in either case and in each mix, so "%2E." climbs a level just as ".."
// does.
bool is_double_dot_segment(std::string_view s) {
  return s == ".." || text::equal_ignoring_ascii_case(s, ".%2e") || text::equal_ignoring_ascii_case(s, "%2e.") ||
         text::equal_ignoring_ascii_case(s, "%2e%2e");
}

// ---------------------------------------------------------------------------------------------
// Schemes

struct SchemeInfo {
  std::string_view name;
  int default_port;  // -1: none
};
// Names are lowercase and compared exactly; the parser lowercases a scheme before it looks it up.
constexpr std::array<SchemeInfo, 6> kSpecialSchemes{{
    {"ftp", 21}, {"file", -1}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

// Null means the scheme is not special. The pointer refers to the constant table, so the parser
// can keep it, both as a flag and for the default port.
const SchemeInfo* special_scheme(std::string_view scheme) {
  for (const auto& info : kSpecialSchemes) {
    if (info.name == scheme) return &info;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// IPv4

// The IPv4 number parser. Values beyond 32 bits are saturated: every caller treats them as out
// of range anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  // Only an entirely empty part is refused here. "0x" passes, loses its prefix, skips the loop and
  // yields 0.
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    // A lone "0" is not taken as octal because of the size test. "010" is 8, and "08" is refused
    // since 8 is no octal digit.
    input.remove_prefix(1);
    radix = 8;
  }
  // 2^40 lies above the largest limit parse_ipv4 tests, 2^32, and is small enough that one more
  // step of times 16 plus 15 cannot overflow 64 bits.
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

// Decides whether parse_host treats a domain as an IPv4 address. Once this says yes there is no
// way back to a domain: "a.1" ends in a number, fails in parse_ipv4, and the whole URL is refused.
bool ends_in_a_number(std::string_view domain) {
  if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  const std::size_t dot = domain.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    // All digits is enough, even where the number parser would refuse them: "a.08" counts as
    // numeric and then fails as an address.
    if (digits) return true;
  }
  // Catches hexadecimal labels such as "0x1f". An empty label, as in "1..", is no number.
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts, each decimal, octal or hexadecimal. The last part fills all the bytes
// the earlier ones leave.
std::expected<std::uint32_t, std::string_view> parse_ipv4(std::string_view input) {
  if (!input.empty() && input.back() == '.' && input.size() > 1) input.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = input.find('.', start);
    const std::string_view part = input.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Tested before storing, so a fifth part fails instead of writing past the array.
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
  // With `count` parts the last one has 5 - count bytes to fill: up to 2^32 - 1 alone, up to 255
  // as the fourth.
  if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return Failure(kInvalidIpv4);
  std::uint64_t address = last;
  // "1.2.3" gives 1 << 24 plus 2 << 16 plus 3, which is 1.2.0.3.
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
  // Four numbers fill two pieces, so the tail can start at piece 6 at the latest.
  if (piece_index > 6) return false;
  int numbers_seen = 0;
  while (pointer < input.size()) {
    // Each number but the first needs a dot before it. Anything after the fourth is refused here,
    // so success means the input was used up.
    if (numbers_seen > 0) {
      if (input[pointer] != '.' || numbers_seen >= 4) return false;
      ++pointer;
    }
    if (pointer >= input.size() || !is_digit(input[pointer])) return false;
    int piece = -1;
    while (pointer < input.size() && is_digit(input[pointer])) {
      const int number = input[pointer] - '0';
      if (piece == -1) {
        piece = number;
      } else if (piece == 0) {
        // A digit after a leading zero is refused: the numbers here are decimal only, unlike those
        // of parse_ipv4.
        return false;
      } else {
        piece = piece * 10 + number;
      }
      if (piece > 255) return false;
      ++pointer;
    }
    // Two numbers share a piece, the first in its high byte: 192.168 becomes 192 * 256 + 168 =
    // 0xC0A8. The index moves on after the second and the fourth.
    address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + piece);
    ++numbers_seen;
    if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
  }
  return numbers_seen == 4;
}

// Takes the text between the brackets. Pieces are stored from the left as they come; `compress`
// remembers the index after "::", and the pieces stored from there on are moved to the right end
// afterwards.
std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
  Ipv6Address address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
  const auto eof = [&] { return pointer >= input.size(); };
  if (at(0) == ':') {
    if (at(1) != ':') return std::nullopt;
    pointer = 2;
    // "::" uses up one piece of its own, left at zero, so it stands for at least one zero piece.
    compress = ++piece_index;
  }
  while (!eof()) {
    if (piece_index == 8) return std::nullopt;
    if (input[pointer] == ':') {
      // A ':' at the start of a piece is the second of a "::", as the one after a piece was
      // already consumed. Two such gaps would be ambiguous.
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
      pointer -= length;
      if (!parse_ipv6_ipv4_tail(input, pointer, address, piece_index)) return std::nullopt;
      break;
    }
    if (!eof() && input[pointer] == ':') {
      ++pointer;
      // A single colon at the very end has no piece after it: "1:2:" fails, while "1::" takes the
      // branch above.
      if (eof()) return std::nullopt;
    } else if (!eof()) {
      // Reached by a character that is no hex digit and by a fifth digit, as in "12345".
      return std::nullopt;
    }
    address[piece_index++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // In "1::2" the pieces are stored as 1, 0, 2 with `compress` at 2 and `piece_index` at 3. One
    // swap exchanges pieces 2 and 7, leaving the 2 at the end and zeros between.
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
  // Starting at 1 leaves a single zero piece written out, and the strict comparison below keeps
  // the first of equally long runs.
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
      // After an earlier piece its own ':' is already written, so one more completes the "::"; at
      // the start both are needed. The pieces 1, 0, 0, 2, 0, 0, 0, 3 give "[1:0:0:2::3]".
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    const unsigned piece = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (piece >> shift) & 0xF;
      // Leading zeros are dropped, but the last digit is written in any case, so a zero piece
      // shows as "0".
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

struct Host {
  HostKind kind = HostKind::None;
  // Already in the form href writes, with the brackets of an IPv6 address included.
  std::string text;
};

// Opened on first use and kept for the life of the process. A failure is remembered as null, and
// uts46_to_ascii then refuses each domain it is given.
const UIDNA* uts46() {
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* opened =
        uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE |
                            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
                        &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  return idna;
}

// The UTS #46 errors that CheckHyphens and VerifyDnsLength would report; both are off.
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

std::expected<std::string, std::string_view> uts46_to_ascii(std::string_view domain) {
  const UIDNA* idna = uts46();
  // The bound keeps the size, and twice the size plus 16 for the buffer, within the int32_t that
  // ICU takes.
  if (idna == nullptr || domain.size() > INT32_MAX / 8) return Failure(kInvalidIdn);
  std::string out(domain.size() * 2 + 16, '\0');
  // The first try uses a guessed buffer. On overflow ICU reports the length it needs, and the
  // second try runs with exactly that; a further overflow counts as a failure.
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                               out.data(), static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.resize(static_cast<std::size_t>(length));
      continue;
    }
    // ICU reports problems in two places: the status for the call itself and `info.errors` for the
    // domain. A missing terminator in an exactly filled buffer is only a warning and passes.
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
    // Checked at the start of each label and in either case: a label that claims to be Punycode
    // must be validated by ICU, even in a pure ASCII domain.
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
  // Not only for empty input: the mapping drops some characters, so a domain of nothing but soft
  // hyphens ends up empty.
  if (result.empty()) return Failure(kEmptyHost);
  for (char c : result) {
    // Tested on the result, because decoding and mapping can bring delimiters in: "a%2Fb" arrives
    // here as "a/b" and is refused.
    if (is_forbidden_domain_code_point(c)) return Failure(kInvalidDomainChar);
  }
  return result;
}

// The host of a scheme that is not special: no lowercasing, no decoding and no IPv4 reading.
// Escapes stay as they are, and only controls and non-ASCII bytes are encoded.
std::expected<Host, std::string_view> parse_opaque_host(std::string_view input) {
  for (char c : input) {
    if (is_forbidden_host_code_point(c)) return Failure(kInvalidDomainChar);
  }
  Host host{input.empty() ? HostKind::Empty : HostKind::Opaque, {}};
  host.text.reserve(input.size());
  percent_encode(host.text, input, kC0Control);
  return host;
}

// The order matters. Brackets mean IPv6 under any scheme; a special scheme's host is then
// percent-decoded, converted to ASCII and only after that tested for IPv4, so that disguised
// digits are recognised too. "0x7f.1" becomes 127.0.0.1.
std::expected<Host, std::string_view> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return Failure(kInvalidIpv6);
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return Failure(kInvalidIpv6);
    return Host{HostKind::Ipv6, serialize_ipv6(*address)};
  }
  if (!special) return parse_opaque_host(input);
  if (input.empty()) return Failure(kEmptyHost);
  auto ascii = input.find('%') == std::string_view::npos ? domain_to_ascii(input)
                                                         : domain_to_ascii(percent_decode(input));
  if (!ascii) return std::unexpected(ascii.error());
  if (ends_in_a_number(*ascii)) {
    const auto address = parse_ipv4(*ascii);
    if (!address) return std::unexpected(address.error());
    return Host{HostKind::Ipv4, serialize_ipv4(*address)};
  }
  return Host{HostKind::Domain, std::move(*ascii)};
}

// ---------------------------------------------------------------------------------------------
// The state machine

enum class State : std::uint8_t {
  SchemeStart,
  Scheme,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  PathOrAuthority,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// Bytes are passed as 0 to 255, so -1 cannot be mistaken for one, not even for a NUL in the input.
constexpr int kEof = -1;

// Feeds the input byte by byte to the handler of the current state, then kEof. A handler leaves
// `pointer_` on the last character it has dealt with, since run steps past it; stepping back by
// one hands the same character to the next state. The input is only viewed and must outlive the
// parser, while the Url owns its strings. The result is moved out, so one parser serves one run.
class Parser {
 public:
  explicit Parser(std::string_view input) : input_(input) {}

  std::expected<Url, std::string_view> run() {
    const auto size = static_cast<std::ptrdiff_t>(input_.size());
    for (pointer_ = 0;; ++pointer_) {
      const int c = pointer_ < size ? static_cast<unsigned char>(input_[pointer_]) : kEof;
      if (auto step = this->step(c); !step) return std::unexpected(step.error());
      if (pointer_ >= size) break;
    }
    return std::move(url_);
  }

 private:
  using Step = std::expected<void, std::string_view>;

  Step step(int c) {
    switch (state_) {
      case State::SchemeStart: return scheme_start(c);
      case State::Scheme: return scheme(c);
      case State::SpecialAuthoritySlashes: return special_authority_slashes(c);
      case State::SpecialAuthorityIgnoreSlashes: return special_authority_ignore_slashes(c);
      case State::PathOrAuthority: return path_or_authority(c);
      case State::Authority: return authority(c);
      case State::Host: return host(c);
      case State::Port: return port(c);
      case State::File: return file(c);
      case State::FileSlash: return file_slash(c);
      case State::FileHost: return file_host(c);
      case State::PathStart: return path_start(c);
      case State::Path: return path(c);
      case State::OpaquePath: return opaque_path(c);
      case State::Query: return query(c);
      case State::Fragment: return fragment(c);
    }
    return {};
  }

  // The characters after the current one.
  std::string_view remaining() const {
    const auto next = static_cast<std::size_t>(pointer_ + 1);
    return next < input_.size() ? input_.substr(next) : std::string_view{};
  }
  // The buffer of the authority, host, port and file host states: raw input up to the pointer.
  std::string_view buffer() const {
    // A slice of the input, not a copy, and it ends before the current character. A handler must
    // read it before moving the pointer.
    return input_.substr(buffer_begin_, static_cast<std::size_t>(pointer_) - buffer_begin_);
  }
  void reset_buffer_after_current() { buffer_begin_ = static_cast<std::size_t>(pointer_ + 1); }
  // A backslash counts as a slash only under a special scheme, so this has its full meaning once
  // scheme() has set `special_`.
  bool is_slash(int c) const { return c == '/' || (special_ != nullptr && c == '\\'); }
  bool ends_authority(int c) const { return c == kEof || c == '?' || c == '#' || is_slash(c); }

  // Characters without a meaning of their own in the current state are taken in one run: from
  // the current one up to the next that `stops` matches, with the pointer left on the run's last
  // character.
  template <typename Stops>
  std::string_view take_run(Stops stops) {
    // The current character is taken without asking `stops`, so a handler calls this only after
    // ruling out kEof and the characters it treats specially.
    const auto begin = static_cast<std::size_t>(pointer_);
    std::size_t end = begin + 1;
    while (end < input_.size() && !stops(input_[end])) ++end;
    pointer_ = static_cast<std::ptrdiff_t>(end) - 1;
    return input_.substr(begin, end - begin);
  }
  // What ends a path segment, and with more characters the authority and the host.
  auto path_stops() const {
    // Copies the flag, so the returned function does not refer to the parser.
    return [backslash = special_ != nullptr](char ch) {
      return ch == '/' || ch == '?' || ch == '#' || (backslash && ch == '\\');
    };
  }

  Step scheme_start(int c) {
    if (c == kEof || !is_alpha(static_cast<char>(c))) return Failure(kRelativeWithoutBase);
    url_.scheme.push_back(text::ascii_lower(static_cast<char>(c)));
    state_ = State::Scheme;
    return {};
  }

  Step scheme(int c) {
    if (c != kEof && (is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) ||
                      c == '+' || c == '-' || c == '.')) {
      url_.scheme.push_back(text::ascii_lower(static_cast<char>(c)));
      return {};
    }
    // Without a base, a text that has no scheme can only fail.
    if (c != ':') return Failure(kRelativeWithoutBase);
    special_ = special_scheme(url_.scheme);
    // "file" is in the special table too, so it must be tested first to get its own states.
    if (url_.scheme == "file") {
      state_ = State::File;
    } else if (special_ != nullptr) {
      state_ = State::SpecialAuthoritySlashes;
    } else if (remaining().starts_with('/')) {
      state_ = State::PathOrAuthority;
      // Skips the slash just seen, so path_or_authority gets the character after it.
      ++pointer_;
    } else {
      url_.opaque_path = true;
      state_ = State::OpaquePath;
    }
    return {};
  }

  Step special_authority_slashes(int c) {
    if (c == '/' && remaining().starts_with('/')) {
      ++pointer_;
    } else {
      --pointer_;
    }
    state_ = State::SpecialAuthorityIgnoreSlashes;
    return {};
  }

  Step special_authority_ignore_slashes(int c) {
    if (c != '/' && c != '\\') {
      state_ = State::Authority;
      --pointer_;
      // The pointer was just moved back, so plus one is the current character, the first of the
      // authority.
      buffer_begin_ = static_cast<std::size_t>(pointer_ + 1);
    }
    return {};
  }

  Step path_or_authority(int c) {
    if (c == '/') {
      state_ = State::Authority;
      reset_buffer_after_current();
    } else {
      state_ = State::Path;
      // The slash before this character was already consumed; path() writes it when it opens the
      // first segment.
      --pointer_;
    }
    return {};
  }

  Step authority(int c) {
    if (c == '@') {
      // The text up to an '@' is credentials, but only the last '@' separates them from the host,
      // so a further one adds its predecessor as %40. "u@v@h" gives the username "u%40v" and the
      // host "h".
      std::string& first = password_token_seen_ ? url_.password : url_.username;
      if (at_sign_seen_) first += "%40";
      at_sign_seen_ = true;
      for (char byte : buffer()) {
        // The first colon ends the username. Later ones are encoded as data: "a:b:c@" gives "a"
        // and "b%3Ac".
        if (byte == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        percent_encode_byte(password_token_seen_ ? url_.password : url_.username, byte, kUserinfo);
      }
      reset_buffer_after_current();
    } else if (ends_authority(c)) {
      if (at_sign_seen_ && buffer().empty()) return Failure(kEmptyHost);
      // No '@' follows, so what was scanned since the last one is host and port. The pointer goes
      // back to just before it, and the host state reads it again.
      pointer_ = static_cast<std::ptrdiff_t>(buffer_begin_) - 1;
      state_ = State::Host;
    } else {
      take_run([stops = path_stops()](char ch) { return ch == '@' || stops(ch); });
    }
    return {};
  }

  Step set_host(std::string_view text) {
    auto parsed = parse_host(text, special_ != nullptr);
    if (!parsed) return std::unexpected(parsed.error());
    url_.host_kind = parsed->kind;
    url_.host = std::move(parsed->text);
    return {};
  }

  Step host(int c) {
    // Colons inside brackets belong to an IPv6 address and do not start a port.
    if (c == ':' && !inside_brackets_) {
      if (buffer().empty()) return Failure(kEmptyHost);
      if (auto set = set_host(buffer()); !set) return set;
      state_ = State::Port;
      reset_buffer_after_current();
    } else if (ends_authority(c)) {
      if (special_ != nullptr && buffer().empty()) return Failure(kEmptyHost);
      if (auto set = set_host(buffer()); !set) return set;
      state_ = State::PathStart;
      // The delimiter is handed on to path_start, which decides between path, query and fragment.
      --pointer_;
    } else if (c == '[') {
      // Only tracks where a colon is data; parse_host judges whether the brackets are in their
      // place.
      inside_brackets_ = true;
    } else if (c == ']') {
      inside_brackets_ = false;
    } else {
      take_run([stops = path_stops()](char ch) {
        return ch == ':' || ch == '[' || ch == ']' || stops(ch);
      });
    }
    return {};
  }

  Step port(int c) {
    // Digits need no action, as they are picked up from the buffer once the port ends.
    if (c != kEof && is_digit(static_cast<char>(c))) return {};
    if (!ends_authority(c)) return Failure(kInvalidPort);
    const std::string_view digits = buffer();
    // A colon without digits is accepted and sets no port.
    if (!digits.empty()) {
      std::uint32_t value = 0;
      for (char d : digits) {
        value = value * 10 + static_cast<std::uint32_t>(d - '0');
        // Tested after each digit, so the value never passes 655359 and cannot overflow, however
        // many digits follow.
        if (value > 65535) return Failure(kInvalidPort);
      }
      if (special_ == nullptr || static_cast<int>(value) != special_->default_port) {
        url_.port = static_cast<std::uint16_t>(value);
      }
    }
    state_ = State::PathStart;
    --pointer_;
    return {};
  }

  Step file(int c) {
    url_.host_kind = HostKind::Empty;
    if (c == '/' || c == '\\') {
      state_ = State::FileSlash;
    } else {
      state_ = State::Path;
      --pointer_;
    }
    return {};
  }

  Step file_slash(int c) {
    if (c == '/' || c == '\\') {
      state_ = State::FileHost;
      reset_buffer_after_current();
    } else {
      state_ = State::Path;
      --pointer_;
    }
    return {};
  }

  Step file_host(int c) {
    // A colon does not stop the host here, as file URLs take no port. It stays in the text, and
    // "h:80" is then refused as a host.
    if (c != kEof && c != '/' && c != '\\' && c != '?' && c != '#') return {};
    // Taken before the step back, as the buffer ends at the pointer.
    const std::string_view text = buffer();
    --pointer_;
    if (is_windows_drive_letter(text)) {
      // The drive letter is the path's first segment, not a host.
      url_.path.push_back('/');
      url_.path += text;
      segment_start_ = 0;
      segment_open_ = true;
      state_ = State::Path;
    } else if (text.empty()) {
      state_ = State::PathStart;
    } else {
      if (auto set = set_host(text); !set) return set;
      // For files "localhost" means the same as no host. Other spellings match too, since the
      // domain was lowercased.
      if (url_.host == "localhost") {
        url_.host_kind = HostKind::Empty;
        url_.host.clear();
      }
      state_ = State::PathStart;
    }
    return {};
  }

  Step path_start(int c) {
    if (special_ != nullptr) {
      state_ = State::Path;
      if (c != '/' && c != '\\') --pointer_;
    } else if (c == '?') {
      url_.query.emplace();
      state_ = State::Query;
    } else if (c == '#') {
      url_.fragment.emplace();
      state_ = State::Fragment;
    } else if (c != kEof) {
      state_ = State::Path;
      if (c != '/') --pointer_;
    }
    return {};
  }

  void shorten_path() {
    std::string& path = url_.path;
    if (url_.scheme == "file" && path.size() == 3 &&
        is_normalized_windows_drive_letter(std::string_view(path).substr(1))) {
      return;
    }
    // Each segment in the path begins with its slash, so cutting at the last one removes exactly
    // one segment: "/a/b" becomes "/a". At the root there is nothing left to remove.
    if (!path.empty()) path.resize(path.rfind('/'));
  }

  void end_segment(int c) {
    std::string& path = url_.path;
    // Without the slash that opens it. This views the path and must not be used once the path is
    // resized.
    const std::string_view segment = std::string_view(path).substr(segment_start_ + 1);
    const bool slash = is_slash(c);
    if (is_double_dot_segment(segment)) {
      path.resize(segment_start_);
      shorten_path();
      // If no slash follows, the path still has to end in one: "/a/b/.." is cut to "/a" and gets
      // its slash back, "/a/". Otherwise the next segment brings it.
      if (!slash) path.push_back('/');
    } else if (is_single_dot_segment(segment)) {
      path.resize(segment_start_);
      if (!slash) path.push_back('/');
    } else if (url_.scheme == "file" && segment_start_ == 0 && is_windows_drive_letter(segment)) {
      // Index 2 follows the slash and the letter, so "/C|" becomes "/C:". Only the first segment
      // of a file path is treated so.
      path[2] = ':';
    }
    segment_open_ = false;
  }

  Step path(int c) {
    // A segment is opened by whatever comes next, even a delimiter or the end of input. This gives
    // "/a/" its empty last segment and so its final slash.
    if (!segment_open_) {
      segment_start_ = url_.path.size();
      url_.path.push_back('/');
      segment_open_ = true;
    }
    if (c == kEof || is_slash(c) || c == '?' || c == '#') {
      end_segment(c);
      if (c == '?') {
        url_.query.emplace();
        state_ = State::Query;
      } else if (c == '#') {
        url_.fragment.emplace();
        state_ = State::Fragment;
      }
    } else {
      percent_encode(url_.path, take_run(path_stops()), kPath);
    }
    return {};
  }

  Step opaque_path(int c) {
    if (c == '?') {
      url_.query.emplace();
      state_ = State::Query;
    } else if (c == '#') {
      url_.fragment.emplace();
      state_ = State::Fragment;
    } else if (c == ' ') {
      // A space that would end the path once the query or fragment is dropped stays visible.
      const std::string_view rest = remaining();
      // Only the last of several spaces is encoded: in "x:a  ?q" the path becomes "a %20". Spaces
      // at the end of the whole input were already trimmed by parse.
      url_.path += rest.starts_with('?') || rest.starts_with('#') ? "%20" : " ";
    } else if (c != kEof) {
      // The run stops at spaces as well, so that each one is looked at on its own above.
      percent_encode(url_.path,
                     take_run([](char ch) { return ch == '?' || ch == '#' || ch == ' '; }),
                     kC0Control);
    }
    return {};
  }

  Step query(int c) {
    if (c == '#') {
      url_.fragment.emplace();
      state_ = State::Fragment;
    } else if (c != kEof) {
      // The query was given a value by the state that led here, so it can be dereferenced; an
      // empty query stays present.
      percent_encode(*url_.query, take_run([](char ch) { return ch == '#'; }),
                     special_ != nullptr ? kSpecialQuery : kQuery);
    }
    return {};
  }

  Step fragment(int c) {
    // Nothing ends a fragment, so the rest of the input is taken in one run.
    if (c != kEof) percent_encode(*url_.fragment, take_run([](char) { return false; }), kFragment);
    return {};
  }

  std::string_view input_;
  Url url_;
  State state_ = State::SchemeStart;
  std::ptrdiff_t pointer_ = 0;
  std::size_t buffer_begin_ = 0;
  // Offset in `url_.path` of the slash that opened the current segment; it has a meaning only
  // while `segment_open_` is true.
  std::size_t segment_start_ = 0;
  bool segment_open_ = false;
  // Null until the scheme is complete, and after that for each scheme that is not special.
  const SchemeInfo* special_ = nullptr;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  // Stays set across several '@', so after the first colon all further credentials go to the
  // password.
  bool password_token_seen_ = false;
};

// Without the cast, the bytes of non-ASCII characters would be negative where char is signed and
// would be trimmed as controls.
bool is_c0_control_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }
bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

bool Url::special() const { return special_scheme(scheme) != nullptr; }

std::string Url::href() const {
  std::string out;
  // The 16 spare bytes cover the delimiters and a port of five digits.
  out.reserve(scheme.size() + username.size() + password.size() + host.size() + path.size() +
              (query ? query->size() : 0) + (fragment ? fragment->size() : 0) + 16);
  out += scheme;
  out.push_back(':');
  if (host_kind != HostKind::None) {
    out += "//";
    if (has_credentials()) {
      out += username;
      if (!password.empty()) {
        out.push_back(':');
        out += password;
      }
      out.push_back('@');
    }
    out += host;
    if (port) {
      out.push_back(':');
      out += std::to_string(*port);
    }
  } else if (!opaque_path && path.starts_with("//")) {
    // Without this, the path's empty first segment would read back as an authority.
    out += "/.";
  }
  out += path;
  // Tests for presence, not content: a URL ending in a bare "?" keeps it.
  if (query) {
    out.push_back('?');
    out += *query;
  }
  if (fragment) {
    out.push_back('#');
    out += *fragment;
  }
  return out;
}

std::expected<Url, std::string> parse(std::string_view input) {
  while (!input.empty() && is_c0_control_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_control_or_space(input.back())) input.remove_suffix(1);

  // Work on a copy only when the text needs one: ill-formed UTF-8 is read as U+FFFD, as a
  // string of code points would hold it, and tabs and newlines vanish anywhere.
  std::string cleaned;
  const bool valid = text::is_valid_utf8(input);
  bool has_tab_or_newline = false;
  for (char c : input) has_tab_or_newline = has_tab_or_newline || is_tab_or_newline(c);
  if (!valid || has_tab_or_newline) {
    const std::string decoded = valid ? std::string() : text::lossy_utf8(input);
    const std::string_view source = valid ? input : std::string_view(decoded);
    cleaned.reserve(source.size());
    for (char c : source) {
      if (!is_tab_or_newline(c)) cleaned.push_back(c);
    }
    // `cleaned` is declared outside this block because the parser reads the input through this
    // view.
    input = cleaned;
  }

  auto result = Parser(input).run();
  if (!result) return std::unexpected(std::string(result.error()));
  return std::move(*result);
}

// A text that parses is rebuilt without its secrets, in normalised form; one that does not is
// masked by position. Either way the query and fragment are dropped and credentials become "***".
std::string redacted(std::string_view text) {
  if (auto parsed = parse(text)) {
    // Nothing to hide: the address is shown exactly as it was given.
    if (!parsed->has_credentials() && !parsed->query && !parsed->fragment) return std::string(text);
    if (parsed->has_credentials()) {
      parsed->username = "***";
      // Cleared rather than masked, so the result does not show whether there was a password.
      parsed->password.clear();
    }
    parsed->query.reset();
    parsed->fragment.reset();
    return parsed->href();
  }
  // A text that fails to parse may still carry a password before its host. Read it as the parser
  // would: without tabs and newlines, the authority starting after the scheme's ":" and any
  // slashes or backslashes (special schemes take "\\" for "/" and need neither: the text
  // "https:user:pw@host" names a password too).
  std::string kept;
  kept.reserve(text.size());
  // Everything from the first '?' or '#' on is left out, as it could hold secrets as well.
  for (char c : text.substr(0, text.find_first_of("?#"))) {
    if (!is_tab_or_newline(c)) kept.push_back(c);
  }
  std::size_t begin = 0;
  while (begin < kept.size() && is_c0_control_or_space(kept[begin])) ++begin;
  const std::size_t colon = kept.find(':', begin);
  // Only a text that could be a scheme is skipped. `colon > begin` also ensures that there is a
  // first character to test.
  if (colon != std::string::npos && colon > begin && is_alpha(kept[begin]) &&
      std::all_of(kept.begin() + static_cast<std::ptrdiff_t>(begin), kept.begin() + static_cast<std::ptrdiff_t>(colon),
                  [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; })) {
    begin = colon + 1;
  }
  while (begin < kept.size() && (kept[begin] == '/' || kept[begin] == '\\')) ++begin;
  // find_first_of gives npos when no slash follows, and the minimum turns that into the end of the
  // text.
  const std::size_t end = std::min(kept.size(), kept.find_first_of("/\\", begin));
  // The last '@' counts, as in the parser, so a password that itself contains one is masked whole.
  const std::size_t at = std::string_view(kept).substr(begin, end - begin).rfind('@');
  if (at != std::string_view::npos) kept.replace(begin, at, "***");
  return kept;
}

}  // namespace quarnelith::url
