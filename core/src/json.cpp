/*
 * Turns JSON text into Value trees, checks it, or walks it step by step, and turns values into
 * typed results or worded errors. Parser holds the whole grammar, and its build flag decides
 * whether text and children are stored. A Cursor handles plain strings and short integers itself
 * and hands the rest to a Parser started at its own position through ParserAccess. A walk calls
 * enter, then next_item or next_member before each value, and must read, skip or walk that value
 * before the next step. Positions are a line and a byte column, both from 1, kept by offset and
 * line start.
 */
#include "quarnelith/json/value.hpp"
#include "quarnelith/json/record.hpp"
#include "quarnelith/json/write.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "quarnelith/text.hpp"
#include "quarnelith/url.hpp"
#include "quarnelith/util.hpp"

namespace quarnelith::json {
namespace {

// The innermost construct still open at the end picks the message: `[1` ends in a list, `{"a"` in
// an object, `{"a` in a string, and `{"a":` or `tru` in a value.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
// An integer token of at most this many characters is below 1e300: even beyond 64 bits it reads
// as a double without overflow, so checking it needs no conversion.
constexpr std::size_t kLongestSafeInteger = 300;

// Past the white space at `pos`, counting the lines it ends.
void skip_json_white_space(std::string_view text, std::size_t& pos, std::uint32_t& line, std::size_t& line_start) {
  // Only the four white space characters of JSON are passed; another control character stops the
  // loop and is left for the caller to refuse. Since `\r` counts as a blank, `\r\n` ends one line,
  // not two.
  while (pos < text.size()) {
    const char c = text[pos];
    if (static_cast<unsigned char>(c) > ' ') return;  // most tokens follow one another at once
    if (c == ' ' || c == '\t' || c == '\r') {
      ++pos;
    } else if (c == '\n') {
      ++pos;
      ++line;
      // Columns are offsets minus this one, so it has to move with each line counted.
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
  // The parser keeps only a view, so the text must outlive it.
  Parser(std::string_view text, bool build) : text_(text), build_(build) {}

  // Reads exactly one value with white space around it. What follows the value is refused here and
  // not in value(), which is also used in the middle of a text: `1 2` fails at column 3.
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
  // When false, strings, items and members stay empty, while types, starts and ends are still
  // filled in.
  bool build_;
  // Where the large arrays' (opening offset, count) go, when asked for.
  std::vector<std::pair<std::size_t, std::size_t>>* array_counts_ = nullptr;
  // Set just before a step returns false. Each caller passes the false on at once, so the first
  // error is the one reported.
  Error error_;

  // Position of the character at `offset` (which lies on the current line).
  Position at(std::size_t offset) const {
    // Offsets are 0-based and columns 1-based, counted in bytes: offset 7 on a line starting at 5
    // is column 3.
    return Position{line_, static_cast<std::uint32_t>(offset - line_start_ + 1)};
  }
  // Position of the last character read; at the very start, column 0.
  Position last() const {
    // Right after a newline the last character belongs to the line before, whose start is no
    // longer known, so this too gives column 0 of the current line.
    return pos_ == line_start_ ? Position{line_, 0} : at(pos_ - 1);
  }

  bool fail_at(Position where, std::string_view message) {
    error_ = Error{std::string(message), where};
    return false;
  }
  // Errors about the next character point at it; at the end of input, at the last one.
  bool fail_here(std::string_view message) { return fail_at(pos_ < text_.size() ? at(pos_) : last(), message); }
  // The end of input is blamed on the last character there is: `[1,` fails at column 3, its comma.
  bool fail_eof(std::string_view message) { return fail_at(last(), message); }

  void skip_white_space() { skip_json_white_space(text_, pos_, line_, line_start_); }

  // Expects white space to be skipped already and leaves what follows the value unread. It does
  // not clear `out`, and strings and containers append to it, so a building caller must pass empty
  // ones.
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
      // Only containers add depth: in `[[1]]` the outer array is at depth 1, the inner at 2, and
      // the number adds none.
      case '[': return array(out, depth + 1);
      case '{': return object(out, depth + 1);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        return fail_here("expected value");
    }
  }

  // Matches character by character, so the error points at the first wrong one: `nulx` fails at
  // column 4. What follows the word is not looked at; `nullx` reads as null and the caller then
  // refuses the `x`.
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

  // False when there is no digit at all. The position is then unmoved, so fail_here points at the
  // character that should have been one.
  bool digits() {
    const std::size_t begin = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ > begin;
  }

  // First walks the token by the JSON grammar, then converts it. The grammar has to come first
  // because from_chars would take forms JSON forbids, such as `01` or `1.`.
  bool number(Value& out) {
    const std::size_t begin = pos_;
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    if (pos_ >= text_.size()) return fail_eof(kEofValue);
    if (text_[pos_] == '0') {
      ++pos_;
      // A leading zero must stand alone: `01` fails at its second digit, while `0`, `0.5` and
      // `0e1` go on.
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
    // Without building, the number fields stay unset. Fractions, exponents and longer integers
    // still go through the conversion below, since they may be out of range and checking must fail
    // where parsing does.
    if (!build_ && integer && token.size() <= kLongestSafeInteger) return true;

    if (integer) {
      const std::string_view magnitude = negative ? token.substr(1) : token;
      std::uint64_t u = 0;
      auto [ptr, ec] = std::from_chars(magnitude.data(), magnitude.data() + magnitude.size(), u);
      if (ec == std::errc{} && ptr == magnitude.data() + magnitude.size()) {
        if (!negative) {
          out.number_kind = NumberKind::Unsigned;
          out.unsigned_value = u;
          // The double is filled for integers too, so read_f64 need not look at the kind. Above
          // 2^53 it may be rounded; the integer field stays exact.
          out.float_value = static_cast<double>(u);
          return true;
        }
        // The magnitude may be one more than INT64_MAX, for -9223372036854775808. Negating in
        // unsigned arithmetic avoids signed overflow: 0 - 2^63 wraps to 2^63, which converts to
        // INT64_MIN. Zero is left out so that `-0` becomes the double -0.0 and keeps its sign.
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
      // from_chars gives the same error for too large and too small, and leaves the result
      // untouched. The sign of the exponent tells them apart: `1e400` is refused, `1e-400` becomes
      // 0.
      if (!has_exponent || !exponent_negative) return fail_at(out.end, "number out of range");
      magnitude = 0;  // underflow reads as zero
    } else if (ec != std::errc{}) {
      return fail_at(out.end, "invalid number");
    }
    (void)ptr;
    out.float_value = negative ? -magnitude : magnitude;
    return true;
  }

  // Reads exactly four hex digits into `unit`. After success the last digit is the last character
  // read, which is where the surrogate errors point.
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
    // The load needs no alignment, but all sixteen bytes must lie inside the text; a shorter tail
    // is left to the byte loop.
    while (run + 16 <= text.size()) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + run));
      const __m128i flagged = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)), _mm_cmplt_epi8(bytes, space));
      // Bit i of the mask stands for byte i, so the number of trailing zeros is the distance to
      // the first flagged byte: for `abc"` the lowest set bit is 3.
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
      const std::uint64_t flagged = ((word - kOnes * 0x20) & ~word) | ((quote - kOnes) & ~quote) |
                                    ((backslash - kOnes) & ~backslash) | word;
      // A borrow can also flag a byte above a truly flagged one, so the mask only says that the
      // word holds a stop, not where. Leaving the word to the byte loop settles that.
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
    // Each round copies one plain run and then deals with the character that ended it: the closing
    // quote, an error, a UTF-8 sequence or an escape. A raw newline is an error, so a string stays
    // on one line and its columns can be counted from the current line start.
    while (true) {
      // Copy the run of plain characters at once.
      const std::size_t run = plain_run_end(text_, pos_);
      if (build_) out.append(text_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= text_.size()) return fail_eof(kEofString);
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        // The position of the closing quote itself, since that is the last character read.
        end = last();
        return true;
      }
      if (c < 0x20) return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        std::size_t next = pos_;
        if (!text::decode_utf8(text_, next)) return fail_here("invalid unicode code point");
        // The sequence is checked by decoding but copied as its original bytes.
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
          // unicode_escape has already appended its bytes, so this must bypass the push_back
          // below.
          continue;
        default:
          return fail_at(last(), "invalid escape");
      }
      if (build_) out.push_back(decoded);
    }
  }

  bool array(Value& out, std::size_t depth) {
    // `depth` counts this array, so kMaxDepth nested containers are accepted and one more is
    // refused, at its bracket. The limit bounds the recursion between value, array and object, and
    // with it the stack used by hostile or broken input.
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
      // The element is added before it is read so that it is built in place. The reference holds
      // during the call, because nested values grow their own vectors and not this one. After a
      // failure the unfinished element stays in the array.
      if (build_) out.items.emplace_back();
      if (!value(build_ ? out.items.back() : scratch, depth)) return false;
      ++count;
      skip_white_space();
      if (pos_ >= text_.size()) return fail_eof(kEofList);
      const char c = text_[pos_];
      if (c == ']') {
        ++pos_;
        out.end = last();
        // Small arrays are not recorded, which keeps the list short; count_at answers 0 for them.
        // Empty arrays have already returned above.
        if (array_counts_ != nullptr && count >= ArraySizes::kLargeArray) array_counts_->emplace_back(open, count);
        return true;
      }
      if (c != ',') return fail_here("expected `,` or `]`");
      ++pos_;
      skip_white_space();
      // Checked here so that `[1,]` is reported as a trailing comma at the bracket instead of as
      // an expected value.
      if (pos_ < text_.size() && text_[pos_] == ']') return fail_here("trailing comma");
    }
  }

  // Members are kept in the order of the text, and a repeated key is stored again, not refused.
  // Depth is counted as in array.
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
      // Valid until the next emplace_back on this object's members, which comes only after this
      // member is complete.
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

// The shortest text that reads back as the same double, in the reader's message style:
// "600.0", "0.001", "1e20", "1.8446744073709552e19".
std::string format_float(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc{}) return "NaN";
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  // to_chars writes a plus sign on positive exponents, as in `6e+02`, and from_chars does not
  // accept one.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int length = static_cast<int>(digits.size());
  // For 600 the digits are `6` and the exponent 2, so kk is 3 and k is 2: two zeros are appended,
  // then `.0`. For 1.5 the digits are `15`, kk is 1 and k is -1, so the point goes after the first
  // digit.
  const int kk = exponent + 1;  // position of the decimal point
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += fmt::format("e{}", kk - 1);
  } else {
    out.push_back(digits[0]);
    out.push_back('.');
    out += digits.substr(1);
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

// Where the reader stands after having looked at a value: past a scalar, at a container's start.
Position reported_position(const Value& value) {
  return value.type == Type::Array || value.type == Type::Object ? value.start : value.end;
}

}  // namespace

std::string Error::text() const {
  if (position.line == 0) return message;
  return fmt::format("{} at line {} column {}", message, position.line, position.column);
}

// A linear search in which the first of several equal keys wins. The pointer leads into `members`,
// so changing or destroying this value may invalidate it. Null when the key is absent.
const Value* Value::find(std::string_view key) const {
  for (const auto& member : members) {
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

Parsed<Value> parse(std::string_view text) { return Parser(text, true).document(); }

// Walks the same code as parse with nothing stored, so memory does not grow with the strings or
// arrays in the text.
Parsed<void> validate(std::string_view text) {
  auto checked = Parser(text, false).document();
  if (!checked) return std::unexpected(std::move(checked.error()));
  return {};
}

// Also records the element counts of large arrays, for a Cursor over the same text. Use `sizes`
// only after success: on failure it holds just the arrays closed before the error, unsorted.
Parsed<void> validate(std::string_view text, ArraySizes& sizes) {
  sizes.counts_.clear();
  Parser parser(text, false);
  parser.array_counts_ = &sizes.counts_;
  auto checked = parser.document();
  if (!checked) return std::unexpected(std::move(checked.error()));
  // An inner array closes before the one around it: order them by where they open.
  std::sort(sizes.counts_.begin(), sizes.counts_.end());
  return {};
}

std::size_t ArraySizes::count_at(std::size_t offset) const {
  // Pairs compare by offset first, and 0 is the smallest count, so this lands on the entry for
  // `offset` if there is one. It relies on the sorting done in validate.
  const auto found = std::lower_bound(counts_.begin(), counts_.end(), std::pair<std::size_t, std::size_t>(offset, 0));
  return found != counts_.end() && found->first == offset ? found->second : 0;
}

// The Cursor's steps that build containers or decode escapes are the parser's own, run from where
// the cursor stands, at the cursor's depth. On validated text none of them fails, and the depth
// never reaches the limit; a checking cursor stops at the first that fails.
class ParserAccess {
 public:
  // A fresh parser with a copy of the cursor's place. Only advance writes back, so a step that
  // fails leaves the cursor where it stood.
  static Parser at(const Cursor& cursor, bool build) {
    Parser parser(cursor.text_, build);
    parser.pos_ = cursor.pos_;
    parser.line_ = cursor.line_;
    parser.line_start_ = cursor.line_start_;
    return parser;
  }
  // Moves the cursor to where the parser stands, past the white space that follows.
  static void advance(Cursor& cursor, Parser& parser) {
    parser.skip_white_space();
    cursor.pos_ = parser.pos_;
    cursor.line_ = parser.line_;
    cursor.line_start_ = parser.line_start_;
  }
  static bool read(Cursor& cursor, Value& out, bool build) {
    Parser parser = at(cursor, build);
    // Passing the cursor's depth makes the limit count from the outermost container, as in a parse
    // of the whole text.
    if (!parser.value(out, cursor.depth_)) return false;
    advance(cursor, parser);
    return true;
  }
  // At a string's opening quote: its text as written, or false.
  static bool raw_string(Cursor& cursor, std::string_view& raw) {
    Parser parser = at(cursor, false);
    const std::size_t open = parser.pos_++;
    std::string unused;
    Position end;
    if (!parser.string(unused, end)) return false;
    // The parser now stands one past the closing quote, and the two quotes are not part of the
    // text: with `"ab"` opening at 5 it stands at 9, and 9 - 5 - 2 = 2 characters.
    raw = cursor.text_.substr(open + 1, parser.pos_ - open - 2);
    advance(cursor, parser);
    return true;
  }
  static bool string(Cursor& cursor, std::string& out) {
    Parser parser = at(cursor, true);
    ++parser.pos_;
    out.clear();
    Position end;
    if (!parser.string(out, end)) return false;
    advance(cursor, parser);
    return true;
  }
  // At a key's opening quote: the key, up to the white space after it, or false.
  static bool key(Cursor& cursor) {
    const std::size_t open = cursor.pos_;
    Parser parser = at(cursor, false);
    ++parser.pos_;
    std::string unused;
    if (!parser.string(unused, cursor.key_end_)) return false;
    const std::string_view raw = cursor.text_.substr(open + 1, parser.pos_ - open - 2);
    advance(cursor, parser);
    // A key can come here without a backslash: a checking cursor also sends keys with non-ASCII
    // bytes. Those can remain a view of the text; only an escaped key needs decoded storage, which
    // the next escaped key overwrites.
    if (raw.find('\\') == std::string_view::npos) {
      cursor.key_ = raw;
    } else {
      cursor.key_storage_ = Cursor::unescape(raw);
      cursor.key_ = cursor.key_storage_;
    }
    return true;
  }
  static std::size_t plain_run_end(std::string_view text, std::size_t from) {
    return Parser::plain_run_end(text, from);
  }
};

// The text is viewed, not copied, and `sizes` is kept as a pointer, so both must outlive the
// cursor. The sizes must come from this same text, since they are looked up by offset.
Cursor::Cursor(std::string_view validated_text, const ArraySizes* sizes) : text_(validated_text), sizes_(sizes) {
  skip_white_space();
}

Cursor Cursor::checking(std::string_view text) {
  Cursor cursor(text);
  cursor.checking_ = true;
  return cursor;
}

// Moving to the end makes the failure stick: later steps find no input, and next_item and
// next_member return false, so loops over containers end. No message or position is kept.
void Cursor::fail() {
  broken_ = true;
  pos_ = text_.size();
}

void Cursor::skip_white_space() { skip_json_white_space(text_, pos_, line_, line_start_); }

// At a closing bracket, which lies on the current line.
void Cursor::close() {
  ++pos_;
  --depth_;
  // The position is now one past the bracket, so the difference is already the bracket's 1-based
  // column. It must be taken before the white space is skipped, which may move to another line.
  end_ = Position{line_, static_cast<std::uint32_t>(pos_ - line_start_)};
  skip_white_space();
}

// Gives the offset of the closing quote if the text between can be used as it stands, else npos,
// which sends the caller to the parser. A checking cursor also gets npos for control and non-ASCII
// bytes, which still have to be checked. On validated text only a backslash matters: bytes of a
// UTF-8 sequence are 0x80 or above and cannot be mistaken for a quote.
std::size_t Cursor::plain_string_end(std::size_t from) const {
  if (checking_) {
    const std::size_t run = ParserAccess::plain_run_end(text_, from);
    return run < text_.size() && text_[run] == '"' ? run : std::string_view::npos;
  }
  std::size_t at = from;
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (at + 16 <= text_.size()) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text_.data() + at));
    const int mask =
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
    if (mask != 0) {
      at += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
      // Whichever comes first decides: a quote ends a plain string, a backslash means there are
      // escapes to decode.
      return text_[at] == '"' ? at : std::string_view::npos;
    }
    at += 16;
  }
#endif
  // The text was validated: the string's closing quote comes before its end.
  while (at < text_.size() && text_[at] != '"' && text_[at] != '\\') ++at;
  return at < text_.size() && text_[at] == '"' ? at : std::string_view::npos;
}

// At a member's opening quote: its key, then the colon.
void Cursor::read_key() {
  // Both branches leave the cursor past the key and its white space, where the colon must be. On
  // success the cursor ends on the member's value.
  const std::size_t close_quote = plain_string_end(pos_ + 1);
  if (close_quote == std::string_view::npos) {
    if (!ParserAccess::key(*this)) return fail();
  } else {
    key_ = text_.substr(pos_ + 1, close_quote - pos_ - 1);
    key_end_ = Position{line_, static_cast<std::uint32_t>(close_quote - line_start_ + 1)};
    pos_ = close_quote + 1;
    skip_white_space();
  }
  if (pos_ >= text_.size() || text_[pos_] != ':') return fail();
  ++pos_;
  skip_white_space();
  if (pos_ >= text_.size()) fail();
}

// A string without escapes, read into value_ as the parser would; false (nothing read) else.
bool Cursor::read_plain_string() {
  const std::size_t close_quote = plain_string_end(pos_ + 1);
  if (close_quote == std::string_view::npos) return false;
  value_.type = Type::String;
  value_.string.assign(text_.data() + pos_ + 1, close_quote - pos_ - 1);
  // value_ is reused from read to read, so children of an earlier container have to be dropped
  // here.
  value_.items.clear();
  value_.members.clear();
  // Taken before the position moves, since start() describes where the cursor stands now.
  value_.start = start();
  value_.end = Position{line_, static_cast<std::uint32_t>(close_quote - line_start_ + 1)};
  pos_ = close_quote + 1;
  skip_white_space();
  return true;
}

// A non-negative integer of at most 19 digits (which always fits 64 bits) and no leading zero,
// read into value_ as the parser would; false (nothing read) for any other number.
bool Cursor::read_plain_integer() {
  std::size_t end = pos_;
  std::uint64_t number = 0;
  while (end < text_.size() && text_[end] >= '0' && text_[end] <= '9') {
    number = number * 10 + static_cast<std::uint64_t>(text_[end] - '0');
    ++end;
  }
  // The largest 19-digit number, 9999999999999999999, is below 2^64. Longer runs may have wrapped
  // in the loop, which unsigned arithmetic allows, and are dropped here for the parser to read
  // again. So is `01`, which the parser refuses.
  if (end - pos_ > 19 || (text_[pos_] == '0' && end - pos_ > 1)) return false;
  // In `12.5` the digits are only the start of the number, so the parser must read it from the
  // beginning.
  if (end < text_.size() && (text_[end] == '.' || text_[end] == 'e' || text_[end] == 'E')) return false;
  value_.type = Type::Number;
  value_.number_kind = NumberKind::Unsigned;
  value_.unsigned_value = number;
  value_.float_value = static_cast<double>(number);
  value_.string.clear();
  value_.items.clear();
  value_.members.clear();
  value_.start = start();
  // `end` is one past the last digit, so the difference is that digit's 1-based column.
  value_.end = Position{line_, static_cast<std::uint32_t>(end - line_start_)};
  pos_ = end;
  skip_white_space();
  return true;
}

// Judges by the first character alone and moves nothing. In a checking cursor a wrong character
// also comes out as Number; the fault shows when the value is read or skipped.
Type Cursor::peek() const {
  if (pos_ >= text_.size()) return Type::Null;  // only a checking cursor gets here
  switch (text_[pos_]) {
    case 'n': return Type::Null;
    case 't': case 'f': return Type::Bool;
    case '"': return Type::String;
    case '[': return Type::Array;
    case '{': return Type::Object;
    default: return Type::Number;
  }
}

Position Cursor::start() const {
  return Position{line_, static_cast<std::uint32_t>(pos_ - line_start_ + 1)};
}

// The reference is to the cursor's own value_, which the next read overwrites: copy what must
// last. After a failure it is a default Value and the cursor is broken.
const Value& Cursor::read() {
  if (pos_ < text_.size()) {
    // Most values of a large document are plain strings and small integers.
    const char c = text_[pos_];
    if (c == '"' && read_plain_string()) return value_;
    if (c >= '0' && c <= '9' && read_plain_integer()) return value_;
  }
  // The parser appends to these, so leftovers of the last read would end up in this value.
  // Clearing the string and vectors keeps their storage for reuse.
  value_.string.clear();
  value_.items.clear();
  value_.members.clear();
  if (!ParserAccess::read(*this, value_, true)) {
    value_ = Value{};
    fail();
  }
  return value_;
}

Value Cursor::value_for_message() const {
  Value out;
  out.start = start();
  out.type = peek();
  if (out.type != Type::Array && out.type != Type::Object) {
    // Reading moves a cursor, so a copy does it and this one stays on the value. Containers are
    // not read at all: a message uses only their type and start.
    Cursor copy = *this;
    out = copy.read();
  }
  return out;
}

void Cursor::skip() {
  Value unused;
  if (!ParserAccess::read(*this, unused, false)) fail();
}

// The string as written, with escapes left in, as a view of the text; unescape decodes it. The
// cursor must stand on the opening quote. A broken cursor gives an empty view.
std::string_view Cursor::raw_string() {
  if (pos_ >= text_.size()) {
    fail();
    return {};
  }
  const std::size_t close_quote = plain_string_end(pos_ + 1);
  std::string_view raw;
  if (close_quote == std::string_view::npos) {
    if (!ParserAccess::raw_string(*this, raw)) fail();
    return raw;
  }
  raw = text_.substr(pos_ + 1, close_quote - pos_ - 1);
  pos_ = close_quote + 1;
  skip_white_space();
  return raw;
}

// Decodes into the caller's string, replacing what it held. If the parser fails midway, `out` may
// hold the part before the error.
void Cursor::read_string(std::string& out) {
  out.clear();
  if (pos_ >= text_.size()) return fail();
  const std::size_t close_quote = plain_string_end(pos_ + 1);
  if (close_quote == std::string_view::npos) {
    if (!ParserAccess::string(*this, out)) fail();
    return;
  }
  out.assign(text_.data() + pos_ + 1, close_quote - pos_ - 1);
  pos_ = close_quote + 1;
  skip_white_space();
}

// Ask before enter(), while the cursor is on the opening bracket, because that offset is the key.
// 0 means no count is known, not that the array is empty.
std::size_t Cursor::size_hint() const { return sizes_ != nullptr ? sizes_->count_at(pos_) : 0; }

std::string Cursor::unescape(std::string_view raw) {
  std::string quoted(raw);
  // Parser::string reads up to a closing quote, which a raw string no longer has. The result of
  // that read is not checked, so `raw` must be the inside of a string already found valid.
  quoted.push_back('"');
  Parser parser(quoted, true);
  std::string out;
  Position end;
  parser.string(out, end);
  return out;
}

// Does not check which bracket it passes, so the caller must know it stands on one, as from peek.
// The depth limit is the parser's.
void Cursor::enter() {
  if (pos_ >= text_.size() || depth_ + 1 > kMaxDepth) return fail();
  ++pos_;
  ++depth_;
  entered_ = true;
  skip_white_space();
}

// After the opening bracket or a value: the next value, or the closing bracket. What else may stand
// there (nothing, a comma first or last, two values without one) only a checking cursor meets.
bool Cursor::next_item() {
  // Set by enter, so the first step in a container expects no comma. One flag serves all depths,
  // since an inner walk clears it before the outer one goes on.
  const bool first = std::exchange(entered_, false);
  if (pos_ >= text_.size()) {
    fail();
    return false;
  }
  const char c = text_[pos_];
  if (c == ']') {
    close();
    return false;
  }
  // In `[1,2]` the calls stop at 1, pass the comma to 2, then close and return false. A value left
  // unread would stand where the comma is expected and break the cursor, even on validated text.
  if (c == ',' && !first) {
    ++pos_;
    skip_white_space();
    if (pos_ < text_.size() && text_[pos_] != ']') return true;
  } else if (c != ',' && first) {
    return true;
  }
  fail();
  return false;
}

// On true the key is set and the cursor stands on its value. False means either the end of the
// object or a broken cursor.
bool Cursor::next_member() {
  const bool first = std::exchange(entered_, false);
  if (pos_ >= text_.size()) {
    fail();
    return false;
  }
  const char c = text_[pos_];
  if (c == '}') {
    close();
    return false;
  }
  if (c == ',' && !first) {
    ++pos_;
    skip_white_space();
  } else if (!first) {
    fail();
    return false;
  }
  // This also catches a trailing comma: in `{"a":1,}` a brace stands where the next key's quote
  // should be.
  if (pos_ >= text_.size() || text_[pos_] != '"') {
    fail();
    return false;
  }
  read_key();
  return !broken_;
}

// The wording of the found value in messages. Containers are named by kind only, so their contents
// do not appear.
std::string describe(const Value& value) {
  switch (value.type) {
    case Type::Null: return "null";
    case Type::Bool: return value.boolean ? "boolean `true`" : "boolean `false`";
    case Type::Number:
      switch (value.number_kind) {
        case NumberKind::Unsigned: return fmt::format("integer `{}`", value.unsigned_value);
        case NumberKind::Negative: return fmt::format("integer `{}`", value.signed_value);
        case NumberKind::Float: return fmt::format("floating point `{}`", format_float(value.float_value));
      }
      break;
    case Type::String:
      // Messages reach logs and error details: an address quoted here must not carry its user
      // info, query or fragment (signed addresses put tokens there).
      if (value.string.find("://") != std::string::npos) {
        return "string " + text::quoted_cut(url::redacted(value.string));
      }
      return "string " + text::quoted_cut(value.string);
    case Type::Array: return "sequence";
    case Type::Object: return "map";
  }
  return "value";
}

// In `{"n": "x"}` an error about the string points at its closing quote, column 9; about the whole
// object it would point at column 1.
Error value_error(const Value& value, std::string message) {
  return Error{std::move(message), reported_position(value)};
}

Error invalid_type(const Value& value, std::string_view expected) {
  return value_error(value, fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

Error invalid_value(const Value& value, std::string_view expected) {
  return value_error(value, fmt::format("invalid value: {}, expected {}", describe(value), expected));
}

Parsed<bool> read_bool(const Value& value) {
  if (value.type != Type::Bool) return std::unexpected(invalid_type(value, "a boolean"));
  return value.boolean;
}

namespace {

template <class T>
Parsed<T> read_unsigned(const Value& value, std::string_view name) {
  // A Float is a wrong type even when it is whole: for u32, `1.0` is an invalid type, while `-1`
  // and `4294967296` are invalid values. Integers the reader could not fit in 64 bits are Floats,
  // so they count as a wrong type too.
  if (value.type != Type::Number || value.number_kind == NumberKind::Float) {
    return std::unexpected(invalid_type(value, name));
  }
  if (value.number_kind == NumberKind::Negative || value.unsigned_value > std::numeric_limits<T>::max()) {
    return std::unexpected(invalid_value(value, name));
  }
  return static_cast<T>(value.unsigned_value);
}

}  // namespace

Parsed<std::uint32_t> read_u32(const Value& value) { return read_unsigned<std::uint32_t>(value, "u32"); }
Parsed<std::uint64_t> read_u64(const Value& value) { return read_unsigned<std::uint64_t>(value, "u64"); }

// 9223372036854775808 is one too large and an invalid value; -9223372036854775809 was already read
// as a Float and is an invalid type.
Parsed<std::int64_t> read_i64(const Value& value) {
  if (value.type != Type::Number || value.number_kind == NumberKind::Float) {
    return std::unexpected(invalid_type(value, "i64"));
  }
  if (value.number_kind == NumberKind::Negative) return value.signed_value;
  if (value.unsigned_value > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(invalid_value(value, "i64"));
  return static_cast<std::int64_t>(value.unsigned_value);
}

Parsed<double> read_f64(const Value& value) {
  if (value.type != Type::Number) return std::unexpected(invalid_type(value, "f64"));
  // Valid for each number kind, since a building reader fills the double for integers as well.
  return value.float_value;
}

Parsed<std::string> read_string(const Value& value) {
  if (value.type != Type::String) return std::unexpected(invalid_type(value, "a string"));
  return value.string;
}

Parsed<std::array<std::uint8_t, 32>> read_sha256_hex(const Value& value) {
  if (value.type != Type::String) return std::unexpected(invalid_type(value, "a string"));
  const std::string& s = value.string;
  auto digest = util::parse_sha256_hex(s);
  // The message states the expected form without quoting the string that was refused.
  if (!digest) return std::unexpected(value_error(value, "expected 64 lowercase hex chars"));
  return *digest;
}

namespace detail {

Error missing_field(Position record_end, std::string_view field) {
  return Error{fmt::format("missing field `{}`", field), record_end};
}

Error duplicate_field(std::string_view key, Position key_end) {
  return Error{fmt::format("duplicate field `{}`", key), key_end};
}

Error invalid_length(Position array_end, std::size_t index, std::string_view name, std::size_t count) {
  // With index 2, name `pair` and count 3 this reads: invalid length 2, expected pair with 3
  // elements.
  return Error{fmt::format("invalid length {}, expected {} with {} elements", index, name, count), array_end};
}

// The same words as Parser::document, so leftover text reads alike whichever way it was found.
Error trailing_characters(Position extra_start) { return Error{"trailing characters", extra_start}; }

}  // namespace detail

namespace {

Parsed<std::string> dump(const nlohmann::ordered_json& value, int indent) {
  try {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error{e.what(), {}});
  }
}

}  // namespace

Parsed<std::string> dump_pretty(const nlohmann::ordered_json& value) { return dump(value, 2); }

}  // namespace quarnelith::json

namespace quarnelith::error {

// Works on its own copy of the error and replaces any details it already had with the JSON message
// and its position.
Error with_json_detail(Error error, const json::Error& json_error) {
  error.details = json_error.text();
  return error;
}

Error internal_from(const json::Error& json_error) { return with_json_detail(raise("internal"), json_error); }

}  // namespace quarnelith::error
