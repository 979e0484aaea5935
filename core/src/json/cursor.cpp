#include "quarnelith/json/value.hpp"

#include <string>
#include <string_view>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "parser.hpp"

namespace quarnelith::json {

// The Cursor's steps that build containers or decode escapes are the parser's own, run from where
// the cursor stands, at the cursor's depth. On validated text none of them fails, and the depth
// never reaches the limit; a checking cursor stops at the first that fails.
class ParserAccess {
 public:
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

Cursor::Cursor(std::string_view validated_text, const ArraySizes* sizes) : text_(validated_text), sizes_(sizes) {
  skip_white_space();
}

Cursor Cursor::checking(std::string_view text) {
  Cursor cursor(text);
  cursor.checking_ = true;
  return cursor;
}

void Cursor::fail() {
  broken_ = true;
  pos_ = text_.size();
}

void Cursor::skip_white_space() { skip_json_white_space(text_, pos_, line_, line_start_); }

// At a closing bracket, which lies on the current line.
void Cursor::close() {
  ++pos_;
  --depth_;
  end_ = Position{line_, static_cast<std::uint32_t>(pos_ - line_start_)};
  skip_white_space();
}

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
    const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
    if (mask != 0) {
      at += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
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
  value_.items.clear();
  value_.members.clear();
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
  if (end - pos_ > 19 || (text_[pos_] == '0' && end - pos_ > 1)) return false;
  if (end < text_.size() && (text_[end] == '.' || text_[end] == 'e' || text_[end] == 'E')) return false;
  value_.type = Type::Number;
  value_.number_kind = NumberKind::Unsigned;
  value_.unsigned_value = number;
  value_.float_value = static_cast<double>(number);
  value_.string.clear();
  value_.items.clear();
  value_.members.clear();
  value_.start = start();
  value_.end = Position{line_, static_cast<std::uint32_t>(end - line_start_)};
  pos_ = end;
  skip_white_space();
  return true;
}

Type Cursor::peek() const {
  if (pos_ >= text_.size()) return Type::Null;  // only a checking cursor gets here
  switch (text_[pos_]) {
    case 'n': return Type::Null;
    case 't':
    case 'f': return Type::Bool;
    case '"': return Type::String;
    case '[': return Type::Array;
    case '{': return Type::Object;
    default: return Type::Number;
  }
}

Position Cursor::start() const { return Position{line_, static_cast<std::uint32_t>(pos_ - line_start_ + 1)}; }

const Value& Cursor::read() {
  if (pos_ < text_.size()) {
    // Most values of a large document are plain strings and small integers.
    const char c = text_[pos_];
    if (c == '"' && read_plain_string()) return value_;
    if (c >= '0' && c <= '9' && read_plain_integer()) return value_;
  }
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
    Cursor copy = *this;
    out = copy.read();
  }
  return out;
}

void Cursor::skip() {
  Value unused;
  if (!ParserAccess::read(*this, unused, false)) fail();
}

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

std::size_t Cursor::size_hint() const { return sizes_ != nullptr ? sizes_->count_at(pos_) : 0; }

std::string Cursor::unescape(std::string_view raw) {
  std::string quoted(raw);
  quoted.push_back('"');
  Parser parser(quoted, true);
  std::string out;
  Position end;
  parser.string(out, end);
  return out;
}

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
  if (pos_ >= text_.size() || text_[pos_] != '"') {
    fail();
    return false;
  }
  read_key();
  return !broken_;
}

}  // namespace quarnelith::json
