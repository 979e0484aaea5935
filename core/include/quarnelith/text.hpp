// Unicode and ASCII helpers shared by every reader of outside text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quarnelith::text {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// The bytes with every ill-formed sequence replaced by U+FFFD (maximal subparts, as the Unicode
// standard recommends).
std::string lossy_utf8(std::string_view bytes);

// The number of Unicode scalar values in valid UTF-8 text.
std::size_t scalar_count(std::string_view utf8);

// Is the code point in the Unicode White_Space property?
bool is_white_space(char32_t c);
// The text without White_Space characters at either end.
std::string_view trim_white_space(std::string_view utf8);

// Full default lowercase of the Unicode standard (multi-character mappings, final sigma).
std::string to_lower_full(std::string_view utf8);

// The text between double quotes with \" \\ \t \n \r \0 escapes and other non-printable
// characters written as \u{XXXX}: the quoted form that error details and log lines use.
std::string quoted(std::string_view utf8);

// How much of an outside value (a name, a server's text, a game's output) messages and log lines
// show by default.
inline constexpr std::size_t kShownBytes = 200;
// An outside value as a message or a log line shows it: the quoted form above of at most `limit`
// bytes of it, cut before a character, then "… (N bytes)" with its whole size when it was cut.
// The result is one line whatever the value holds, and at most about ten times `limit` long.
std::string quoted_cut(std::string_view utf8, std::size_t limit = kShownBytes);
// An outside name where a fixed text shows it as it is ("Command {} not found"): whole when it
// has at most `limit` bytes, else cut as above, unquoted, then "… (N bytes)".
std::string cut(std::string_view utf8, std::size_t limit);

// ASCII classes and case. Bytes of 0x80 and above are none of these and are never folded, so
// UTF-8 text passes through untouched. Inline: parsers call them once a byte.
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The value of a hex digit, either case; -1 for any other byte.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool is_hex(char c) { return hex_value(c) >= 0; }
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lowered(std::string_view text);
constexpr bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}
constexpr bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equal_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

// The text without the bytes of `set` at its start, its end, or both.
constexpr std::string_view trim_start(std::string_view text, std::string_view set) {
  const std::size_t first = text.find_first_not_of(set);
  return text.substr(first == std::string_view::npos ? text.size() : first);
}
constexpr std::string_view trim_end(std::string_view text, std::string_view set) {
  const std::size_t last = text.find_last_not_of(set);
  return text.substr(0, last == std::string_view::npos ? 0 : last + 1);
}
constexpr std::string_view trim(std::string_view text, std::string_view set) {
  return trim_end(trim_start(text, set), set);
}

// Decodes one scalar value at `at`, advancing it; nothing on ill-formed input.
std::optional<char32_t> decode_utf8(std::string_view bytes, std::size_t& at);
void append_utf8(std::string& out, char32_t c);

}  // namespace quarnelith::text
