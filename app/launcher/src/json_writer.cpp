#include "quarnelith/launcher/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "quarnelith/text.hpp"

namespace quarnelith::launcher {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Appends one ASCII byte in its JSON form: the short escapes, \u00XX for other control bytes.
void append_escaped_ascii(std::string& out, char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  if (static_cast<unsigned char>(c) < 0x20) {
    out += "\\u00";
    out += kHex[(c >> 4) & 0xf];
    out += kHex[c & 0xf];
    return;
  }
  out += c;
}

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Eight bytes that are all printable ASCII other than '"' and '\\': copied as they are. Most of
// the document is such text, so it is checked a word at a time.
bool word_is_plain(std::uint64_t word) {
  const auto has_zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighBits; };
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighBits;
  return ((word & kHighBits) | below_space | has_zero_byte(word ^ (kOnes * '"')) |
          has_zero_byte(word ^ (kOnes * '\\'))) == 0;
}

// Appends the text escaped; false (with `out` as it was) when it is not well-formed UTF-8.
bool append_escaped(std::string& out, std::string_view text) {
  const std::size_t mark = out.size();
  std::size_t plain_from = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (i + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      if (word_is_plain(word)) {
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      if (!text::decode_utf8(text, i)) {
        out.resize(mark);
        return false;
      }
      continue;
    }
    if (needs_escape(c)) {
      out.append(text.substr(plain_from, i - plain_from));
      append_escaped_ascii(out, text[i]);
      plain_from = i + 1;
    }
    ++i;
  }
  out.append(text.substr(plain_from));
  return true;
}

}  // namespace

void JsonWriter::separate() {
  if (out_.empty()) return;
  const char last = out_.back();
  if (last != '{' && last != '[' && last != ':') out_ += ',';
}

void JsonWriter::begin_object() {
  separate();
  out_ += '{';
}
void JsonWriter::end_object() { out_ += '}'; }
void JsonWriter::begin_array() {
  separate();
  out_ += '[';
}
void JsonWriter::end_array() { out_ += ']'; }

JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  out_ += '"';
  out_ += name;
  out_ += "\":";
  return *this;
}

void JsonWriter::null() {
  separate();
  out_ += "null";
}

void JsonWriter::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
}

void JsonWriter::number(std::uint64_t value) {
  separate();
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out_.append(buffer, end);
}

void JsonWriter::number(std::int64_t value) {
  separate();
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out_.append(buffer, end);
}

void JsonWriter::number(double value) {
  if (!std::isfinite(value)) {
    null();
    return;
  }
  separate();
  char buffer[32];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out_.append(buffer, end);
  // A whole number keeps a fraction so that it reads back as a floating-point value.
  if (std::memchr(buffer, '.', static_cast<std::size_t>(end - buffer)) == nullptr &&
      std::memchr(buffer, 'e', static_cast<std::size_t>(end - buffer)) == nullptr) {
    out_ += ".0";
  }
}

void JsonWriter::string(std::string_view value) {
  separate();
  out_ += '"';
  // Paths and server texts may carry any bytes; the page gets U+FFFD in place of broken ones.
  if (!append_escaped(out_, value)) append_escaped(out_, text::lossy_utf8(value));
  out_ += '"';
}

}  // namespace quarnelith::launcher
