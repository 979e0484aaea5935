// Unicode helpers shared by every reader of outside text.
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

// Decodes one scalar value at `at`, advancing it; nothing on ill-formed input.
std::optional<char32_t> decode_utf8(std::string_view bytes, std::size_t& at);
void append_utf8(std::string& out, char32_t c);

}  // namespace quarnelith::text
