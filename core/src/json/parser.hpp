// The one reader of JSON text, shared by parse/validate (parser.cpp) and the Cursor (cursor.cpp),
// which runs the parser's steps from where it stands. Kept out of the public headers.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "quarnelith/json/value.hpp"
#include "quarnelith/text.hpp"

namespace quarnelith::json {

inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
// An integer token of at most this many characters is below 1e300: even beyond 64 bits it reads
// as a double without overflow, so checking it needs no conversion.
inline constexpr std::size_t kLongestSafeInteger = 300;

// Past the white space at `pos`, counting the lines it ends.
inline void skip_json_white_space(std::string_view text, std::size_t& pos, std::uint32_t& line,
                                  std::size_t& line_start) {
  while (pos < text.size()) {
    const char c = text[pos];
    if (static_cast<unsigned char>(c) > ' ') return;  // most tokens follow one another at once
    if (c == ' ' || c == '\t' || c == '\r') {
      ++pos;
    } else if (c == '\n') {
      ++pos;
      ++line;
      line_start = pos;
    } else {
      return;
    }
  }
}

// The one reader of JSON text. It builds values (parse, Cursor) or only checks them (validate,
// skipping with a Cursor); both walk the same code, so both fail alike.
class Parser {
 public:
  Parser(std::string_view text, bool build) : text_(text), build_(build) {}

  Parsed<Value> document() {
    Value root;
    skip_white_space();
    if (!value(root, 0)) return std::unexpected(std::move(error_));
    skip_white_space();
    if (pos_ < text_.size()) {
      fail_here("trailing characters");
      return std::unexpected(std::move(error_));
    }
    return root;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
  bool build_;
  // Where the large arrays' (opening offset, count) go, when asked for.
  std::vector<std::pair<std::size_t, std::size_t>>* array_counts_ = nullptr;
  Error error_;

  // Position of the character at `offset` (which lies on the current line).
  Position at(std::size_t offset) const {
    return Position{line_, static_cast<std::uint32_t>(offset - line_start_ + 1)};
  }
  // Position of the last character read; at the very start, column 0.
  Position last() const { return pos_ == line_start_ ? Position{line_, 0} : at(pos_ - 1); }

  bool fail_at(Position where, std::string_view message) {
    error_ = Error{std::string(message), where};
    return false;
  }
  // Errors about the next character point at it; at the end of input, at the last one.
  bool fail_here(std::string_view message) { return fail_at(pos_ < text_.size() ? at(pos_) : last(), message); }
  bool fail_eof(std::string_view message) { return fail_at(last(), message); }

  void skip_white_space() { skip_json_white_space(text_, pos_, line_, line_start_); }

  bool value(Value& out, std::size_t depth) {
    if (pos_ >= text_.size()) return fail_eof(kEofValue);
    out.start = at(pos_);
    const char c = text_[pos_];
    switch (c) {
      case 'n': return literal("null", out, Type::Null, false);
      case 't': return literal("true", out, Type::Bool, true);
      case 'f': return literal("false", out, Type::Bool, false);
      case '"':
        out.type = Type::String;
        ++pos_;
        return string(out.string, out.end);
      case '[': return array(out, depth + 1);
      case '{': return object(out, depth + 1);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        return fail_here("expected value");
    }
  }

  bool literal(std::string_view word, Value& out, Type type, bool boolean) {
    for (char expected : word) {
      if (pos_ >= text_.size()) return fail_eof(kEofValue);
      if (text_[pos_] != expected) return fail_here("expected ident");
      ++pos_;
    }
    out.type = type;
    out.boolean = boolean;
    out.end = last();
    return true;
  }

  bool digits() {
    const std::size_t begin = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ > begin;
  }

  bool number(Value& out) {
    const std::size_t begin = pos_;
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    if (pos_ >= text_.size()) return fail_eof(kEofValue);
    if (text_[pos_] == '0') {
      ++pos_;
      if (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') return fail_here("invalid number");
    } else if (!digits()) {
      return fail_here("invalid number");
    }
    bool integer = true;
    bool exponent_negative = false;
    bool has_exponent = false;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      integer = false;
      ++pos_;
      if (pos_ >= text_.size()) return fail_eof(kEofValue);
      if (!digits()) return fail_here("invalid number");
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      integer = false;
      has_exponent = true;
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
        exponent_negative = text_[pos_] == '-';
        ++pos_;
      }
      if (pos_ >= text_.size()) return fail_eof(kEofValue);
      if (!digits()) return fail_here("invalid number");
    }
    const std::string_view token = text_.substr(begin, pos_ - begin);
    out.type = Type::Number;
    out.end = last();
    if (!build_ && integer && token.size() <= kLongestSafeInteger) return true;

    if (integer) {
      const std::string_view magnitude = negative ? token.substr(1) : token;
      std::uint64_t u = 0;
      auto [ptr, ec] = std::from_chars(magnitude.data(), magnitude.data() + magnitude.size(), u);
      if (ec == std::errc{} && ptr == magnitude.data() + magnitude.size()) {
        if (!negative) {
          out.number_kind = NumberKind::Unsigned;
          out.unsigned_value = u;
          out.float_value = static_cast<double>(u);
          return true;
        }
        if (u != 0 && u <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
          out.number_kind = NumberKind::Negative;
          out.signed_value = static_cast<std::int64_t>(0 - u);
          out.float_value = -static_cast<double>(u);
          return true;
        }
      }
    }
    // Fractions, exponents, -0 and integers beyond 64 bits are floating point.
    out.number_kind = NumberKind::Float;
    const char* first = token.data() + (negative ? 1 : 0);
    double magnitude = 0;
    auto [ptr, ec] = std::from_chars(first, token.data() + token.size(), magnitude);
    if (ec == std::errc::result_out_of_range) {
      if (!has_exponent || !exponent_negative) return fail_at(out.end, "number out of range");
      magnitude = 0;  // underflow reads as zero
    } else if (ec != std::errc{}) {
      return fail_at(out.end, "invalid number");
    }
    (void)ptr;
    out.float_value = negative ? -magnitude : magnitude;
    return true;
  }

  bool hex4(std::uint32_t& unit) {
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= text_.size()) return fail_eof(kEofString);
      const int d = text::hex_value(text_[pos_]);
      if (d < 0) return fail_here("invalid escape");
      unit = unit * 16 + static_cast<std::uint32_t>(d);
      ++pos_;
    }
    return true;
  }

  bool unicode_escape(std::string& out) {
    std::uint32_t unit;
    if (!hex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_at(last(), "lone leading surrogate in hex escape");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
        if (pos_ >= text_.size()) return fail_eof(kEofString);
        return fail_here("lone leading surrogate in hex escape");
      }
      pos_ += 2;
      std::uint32_t low;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail_at(last(), "lone leading surrogate in hex escape");
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    if (build_) text::append_utf8(out, unit);
    return true;
  }

  // The end of the run of plain characters (neither quote, backslash, control nor non-ASCII)
  // that starts at `from`. Sixteen bytes at a time (eight without SSE2): a base64 payload is one
  // run of megabytes.
  static std::size_t plain_run_end(std::string_view text, std::size_t from) {
    std::size_t run = from;
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    // As signed bytes, both the controls (0x00-0x1F) and the non-ASCII bytes (0x80-0xFF, negative)
    // are below 0x20.
    const __m128i space = _mm_set1_epi8(0x20);
    while (run + 16 <= text.size()) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + run));
      const __m128i flagged = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                                           _mm_cmplt_epi8(bytes, space));
      if (const int mask = _mm_movemask_epi8(flagged); mask != 0) {
        return run + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
      }
      run += 16;
    }
#else
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHigh = 0x8080808080808080;
    while (run + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + run, 8);
      // Some byte is below 0x20, is '"' or '\\' (a zero byte after the exclusive or), or has its
      // high bit set; the byte loop below then finds which.
      const std::uint64_t quote = word ^ (kOnes * '"');
      const std::uint64_t backslash = word ^ (kOnes * '\\');
      const std::uint64_t flagged =
          ((word - kOnes * 0x20) & ~word) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | word;
      if ((flagged & kHigh) != 0) break;
      run += 8;
    }
#endif
    while (run < text.size()) {
      const auto c = static_cast<unsigned char>(text[run]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++run;
    }
    return run;
  }

  // Reads a string body after its opening quote.
  bool string(std::string& out, Position& end) {
    while (true) {
      // Copy the run of plain characters at once.
      const std::size_t run = plain_run_end(text_, pos_);
      if (build_) out.append(text_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= text_.size()) return fail_eof(kEofString);
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        end = last();
        return true;
      }
      if (c < 0x20) return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        std::size_t next = pos_;
        if (!text::decode_utf8(text_, next)) return fail_here("invalid unicode code point");
        if (build_) out.append(text_.data() + pos_, next - pos_);
        pos_ = next;
        continue;
      }
      // Backslash escape.
      ++pos_;
      if (pos_ >= text_.size()) return fail_eof(kEofString);
      const char e = text_[pos_++];
      char decoded;
      switch (e) {
        case '"': decoded = '"'; break;
        case '\\': decoded = '\\'; break;
        case '/': decoded = '/'; break;
        case 'b': decoded = '\b'; break;
        case 'f': decoded = '\f'; break;
        case 'n': decoded = '\n'; break;
        case 'r': decoded = '\r'; break;
        case 't': decoded = '\t'; break;
        case 'u':
          if (!unicode_escape(out)) return false;
          continue;
        default: return fail_at(last(), "invalid escape");
      }
      if (build_) out.push_back(decoded);
    }
  }

  bool array(Value& out, std::size_t depth) {
    if (depth > kMaxDepth) return fail_here("recursion limit exceeded");
    out.type = Type::Array;
    const std::size_t open = pos_++;
    skip_white_space();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      out.end = last();
      return true;
    }
    Value scratch;  // each element in turn, when only checking
    std::size_t count = 0;
    while (true) {
      if (pos_ >= text_.size()) return fail_eof(kEofList);
      if (build_) out.items.emplace_back();
      if (!value(build_ ? out.items.back() : scratch, depth)) return false;
      ++count;
      skip_white_space();
      if (pos_ >= text_.size()) return fail_eof(kEofList);
      const char c = text_[pos_];
      if (c == ']') {
        ++pos_;
        out.end = last();
        if (array_counts_ != nullptr && count >= ArraySizes::kLargeArray) array_counts_->emplace_back(open, count);
        return true;
      }
      if (c != ',') return fail_here("expected `,` or `]`");
      ++pos_;
      skip_white_space();
      if (pos_ < text_.size() && text_[pos_] == ']') return fail_here("trailing comma");
    }
  }

  bool object(Value& out, std::size_t depth) {
    if (depth > kMaxDepth) return fail_here("recursion limit exceeded");
    out.type = Type::Object;
    Member scratch;  // each member in turn, when only checking
    ++pos_;
    skip_white_space();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      out.end = last();
      return true;
    }
    while (true) {
      if (pos_ >= text_.size()) return fail_eof(kEofObject);
      if (text_[pos_] != '"') return fail_here("key must be a string");
      ++pos_;
      if (build_) out.members.emplace_back();
      Member& member = build_ ? out.members.back() : scratch;
      if (!string(member.key, member.key_end)) return false;
      skip_white_space();
      if (pos_ >= text_.size()) return fail_eof(kEofObject);
      if (text_[pos_] != ':') return fail_here("expected `:`");
      ++pos_;
      skip_white_space();
      if (!value(member.value, depth)) return false;
      skip_white_space();
      if (pos_ >= text_.size()) return fail_eof(kEofObject);
      const char c = text_[pos_];
      if (c == '}') {
        ++pos_;
        out.end = last();
        return true;
      }
      if (c != ',') return fail_here("expected `,` or `}`");
      ++pos_;
      skip_white_space();
      if (pos_ < text_.size() && text_[pos_] == '}') return fail_here("trailing comma");
    }
  }
};

}  // namespace quarnelith::json
