/*
 * Decodes, checks, repairs, trims, shortens and quotes UTF-8 text. One strict decoder judges byte
 * sequences, and the checking, repairing, trimming and quoting functions step through their input
 * with it, directly or through the wrapper that returns an optional; they differ in whether an
 * ill-formed sequence stops them, is replaced or is escaped. Character properties and full
 * lowercasing come from ICU. Nothing is kept between calls: a position is an index that the caller
 * holds.
 */
#include "quarnelith/text.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

namespace quarnelith::text {
namespace {

// Length of the well-formed prefix of the sequence starting at `at`, following the table of
// well-formed UTF-8 byte sequences; 0 when even the lead byte is invalid.
struct Decoded {
  // Zero whenever `valid` is false, so a decoded U+0000 can be told from a failure only by the
  // flag.
  char32_t value;
  // At least 1 even for a bad lead byte, so a loop that adds it moves forward in every case.
  std::size_t length;  // bytes consumed when valid; the maximal subpart length when not
  bool valid;
};

// Needs `at` < s.size(), since the lead byte is read unchecked; the continuation bytes are
// bounds-checked.
Decoded decode_at(std::string_view s, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(at);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  // The bounds of the next continuation byte. Some lead bytes narrow them for the second byte, and
  // the loop widens them again after it.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t value;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    // After 0xE0 a second byte below 0xA0 would be overlong; after 0xED one above 0x9F would give
    // a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F would pass
    // U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (at + i >= s.size()) return {0, i, false};
    const unsigned char b = byte(at + i);
    // The offending byte is not counted, so it gets its own chance as a lead byte: E2 41 fails
    // with length 1 and 'A' is read next.
    if (b < lo || b > hi) return {0, i, false};
    lo = 0x80;
    hi = 0xBF;
    // For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
    value = (value << 6) | (b & 0x3F);
  }
  return {value, need + 1, true};
}

}  // namespace

// `at` moves only on success. The end of the text and an ill-formed sequence both give nullopt; a
// caller tells them apart by comparing `at` with the size.
std::optional<char32_t> decode_utf8(std::string_view bytes, std::size_t& at) {
  if (at >= bytes.size()) return std::nullopt;
  const Decoded d = decode_at(bytes, at);
  if (!d.valid) return std::nullopt;
  at += d.length;
  return d.value;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    // Fast path over ASCII.
    if (static_cast<unsigned char>(bytes[at]) < 0x80) {
      ++at;
      continue;
    }
    const Decoded d = decode_at(bytes, at);
    if (!d.valid) return false;
    at += d.length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const Decoded d = decode_at(bytes, at);
    if (d.valid) {
      out.append(bytes.substr(at, d.length));
    } else {
      // U+FFFD, once per ill-formed sequence: a text ending in E2 82 gets one, not two.
      out.append("\xEF\xBF\xBD");
    }
    at += d.length;
  }
  return out;
}

std::size_t scalar_count(std::string_view utf8) {
  std::size_t count = 0;
  for (unsigned char c : utf8) {
    // Counts the bytes that are not continuations, which equals the number of scalars only in
    // well-formed text.
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

std::string_view trim_white_space(std::string_view utf8) {
  std::size_t begin = 0;
  while (begin < utf8.size()) {
    std::size_t next = begin;
    auto c = decode_utf8(utf8, next);
    if (!c || !is_white_space(*c)) break;
    begin = next;
  }
  std::size_t end = utf8.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80) --start;
    std::size_t probe = start;
    auto c = decode_utf8(utf8, probe);
    // The character must end exactly at `end`. With a space followed by a stray 0x80, the walk
    // back reaches the space, whose decoding stops one byte short, so trimming ends there.
    if (!c || probe != end || !is_white_space(*c)) break;
    end = start;
  }
  return utf8.substr(begin, end - begin);
}

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string to_lower_full(std::string_view utf8) {
  // ICU's UnicodeString::toLower with the root locale applies the full default mappings,
  // including the final-sigma context.
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::string quoted(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  out.push_back('"');
  std::size_t at = 0;
  while (at < utf8.size()) {
    std::size_t next = at;
    auto decoded = decode_utf8(utf8, next);
    if (!decoded) {
      out.append("\\u{fffd}");
      // A failed decode leaves `next` in place, so this steps one byte: E2 82 at the end gives two
      // escapes, where lossy_utf8 writes one replacement.
      at = next == at ? at + 1 : next;
      continue;
    }
    const char32_t c = *decoded;
    at = next;
    switch (c) {
      // `continue` goes on with the outer loop and so skips the category test below.
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case '\t': out.append("\\t"); continue;
      case '\n': out.append("\\n"); continue;
      case '\r': out.append("\\r"); continue;
      case 0: out.append("\\0"); continue;
      default: break;
    }
    const auto category = static_cast<UCharCategory>(u_charType(static_cast<UChar32>(c)));
    const bool printable =
        c == ' ' || !(category == U_CONTROL_CHAR || category == U_FORMAT_CHAR || category == U_SURROGATE ||
                      category == U_PRIVATE_USE_CHAR || category == U_UNASSIGNED || category == U_LINE_SEPARATOR ||
                      category == U_PARAGRAPH_SEPARATOR || category == U_SPACE_SEPARATOR);
    if (printable) {
      append_utf8(out, c);
    } else {
      out.append(fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c)));
    }
  }
  out.push_back('"');
  return out;
}

namespace {

// The first `limit` bytes of a longer text, less the start of a character the limit falls in.
std::string_view head_of(std::string_view utf8, std::size_t limit) {
  // Needs limit < utf8.size(), as the byte at the limit is read; both callers return early
  // otherwise. "a€" with limit 2 falls on the second byte of the euro sign and is cut to "a".
  std::size_t cut = limit;
  // Back to the first byte of that character (at most three continuations).
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80; ++i) --cut;
  return utf8.substr(0, cut);
}

}  // namespace

std::string quoted_cut(std::string_view utf8, std::size_t limit) {
  if (utf8.size() <= limit) return quoted(utf8);
  // The limit counts source bytes, so escapes can make the quoted part longer. The mark stands
  // outside the quotes and gives the full size.
  return fmt::format("{}… ({} bytes)", quoted(head_of(utf8, limit)), utf8.size());
}

std::string cut(std::string_view utf8, std::size_t limit) {
  if (utf8.size() <= limit) return std::string(utf8);
  return fmt::format("{}… ({} bytes)", head_of(utf8, limit), utf8.size());
}

}  // namespace quarnelith::text
