// The strict JSON reader every record of the launcher goes through: the value tree and the cursor.
//
// Reading keeps what a lenient parser throws away: the position of every value, object members in
// document order with their duplicates, and whether a number was written as an integer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarnelith/error.hpp"

namespace quarnelith::json {

// 1-based line and column (in bytes) of a character; line 0 means "no position".
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool operator==(const Position&) const = default;
};

struct Error {
  std::string message;  // without the position
  Position position;
  // "message at line L column C", or the message alone without a position.
  std::string text() const;
};

template <class T>
using Parsed = Expected<T, Error>;

enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object };

// How a number token was written: a non-negative integer that fits 64 bits, a negative integer
// that fits 64 bits, or anything else (fraction, exponent, -0, out of range).
enum class NumberKind : std::uint8_t { Unsigned, Negative, Float };

struct Member;

struct Value {
  Type type = Type::Null;
  NumberKind number_kind = NumberKind::Unsigned;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;  // NumberKind::Unsigned
  std::int64_t signed_value = 0;     // NumberKind::Negative
  double float_value = 0;            // every number, as the nearest double
  std::string string;
  std::vector<Value> items;     // Type::Array
  std::vector<Member> members;  // Type::Object, in document order, duplicates kept
  Position start;               // first character of the value
  Position end;                 // last character of the value

  bool is_null() const { return type == Type::Null; }
  // The first member with this key, or null.
  const Value* find(std::string_view key) const;
};

struct Member {
  std::string key;
  Position key_end;  // the key's closing quote
  Value value;
};

// Greatest nesting of arrays and objects accepted; one level more is "recursion limit exceeded".
inline constexpr std::size_t kMaxDepth = 128;

// Parses one complete document: the value, then only JSON white space. Strings must be valid
// UTF-8 and escapes may not produce lone surrogates.
Parsed<Value> parse(std::string_view text);

// Checks a document by the rules of parse(), failing with the same error at the same position,
// without building anything.
Parsed<void> validate(std::string_view text);

// The element counts of a document's large arrays (kLargeArray elements or more), which its
// validation learns on the way, so that a reader can reserve room for them before reading.
class ArraySizes {
 public:
  static constexpr std::size_t kLargeArray = 1024;
  // The count of the array whose opening bracket is at byte `offset`; 0 when it was not counted.
  std::size_t count_at(std::size_t offset) const;

 private:
  friend Parsed<void> validate(std::string_view text, ArraySizes& sizes);
  std::vector<std::pair<std::size_t, std::size_t>> counts_;  // (offset, count), by offset
};

// validate(), noting the large arrays' sizes into `sizes`.
Parsed<void> validate(std::string_view text, ArraySizes& sizes);

// Reads a document that validate() accepted one value at a time, front to back, without a tree:
// for large documents read straight into records (see the Cursor forms of the record readers in
// quarnelith/json/record.hpp). Its values are what parse() would have built, positions included.
// On text that was not validated its behaviour is undefined, except for a checking Cursor.
class Cursor {
 public:
  explicit Cursor(std::string_view validated_text, const ArraySizes* sizes = nullptr);
  // A Cursor over any text, which checks what it reads by the rules of validate() instead of
  // relying on them: at the first fault it meets it stops, every later step finding the end and
  // reading nothing. Only after a reading that leaves it complete() was the text a valid document
  // (and what was read is what a Cursor over the validated text reads); after any other, what was
  // read means nothing, and validate() tells the fault.
  static Cursor checking(std::string_view text);
  // Checking: the whole text was read, one value and white space, without a fault.
  bool complete() const { return checking_ && !broken_ && depth_ == 0 && pos_ == text_.size(); }

  // The value at the cursor: its type and its first character.
  Type peek() const;
  Position start() const;

  // Reads the value at the cursor, a container as a whole tree; the result stays valid until the
  // next call of the cursor.
  const Value& read();
  // The value at the cursor as messages name it, without reading past a container: a scalar read
  // in full, a container's type and start.
  Value value_for_message() const;
  // Reads past the value at the cursor.
  void skip();
  // Reads a string, giving its text between the quotes as written (escapes not decoded), a view
  // into the document.
  std::string_view raw_string();
  // Reads a string (the value at the cursor must be one) straight into `out`, escapes decoded.
  void read_string(std::string& out);
  // How many elements the array at the cursor holds, when the validation that gave the text
  // counted them (ArraySizes); else 0.
  std::size_t size_hint() const;
  // The string that a raw_string() text stands for, escapes decoded.
  static std::string unescape(std::string_view raw);

  // Containers: enter() reads the opening bracket; then each next_item() (arrays) or
  // next_member() (objects) either finds another element and leaves the cursor on its value
  // (after the member's key and colon) or reads the closing bracket and returns false.
  void enter();
  bool next_item();
  bool next_member();
  // The key of the member found last, and the position of its closing quote.
  std::string_view key() const { return key_; }
  Position key_end() const { return key_end_; }
  // The closing bracket read last.
  Position end() const { return end_; }

 private:
  friend class ParserAccess;
  // The steps taken here instead of through the parser's: the punctuation, and the plain strings
  // and integers most values of a large document are.
  void skip_white_space();
  void close();
  void read_key();
  // The end of the string body that starts at `from` when it holds no escape (and, checking,
  // neither control characters nor non-ASCII bytes): its closing quote; else npos.
  std::size_t plain_string_end(std::size_t from) const;
  bool read_plain_string();
  bool read_plain_integer();
  // Checking: a fault was met; the cursor goes to the end.
  void fail();

  bool checking_ = false;
  bool broken_ = false;
  bool entered_ = false;   // a container was entered and none of its elements looked for yet
  std::size_t depth_ = 0;  // the containers entered and not yet closed

  std::string_view text_;
  const ArraySizes* sizes_ = nullptr;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
  Value value_;
  std::string key_storage_;
  std::string_view key_;
  Position key_end_;
  Position end_;
};

}  // namespace quarnelith::json

namespace quarnelith::error {
// details = the JSON error's message with " at line L column C" when it has a position.
Error with_json_detail(Error error, const json::Error& json_error);
// The internal error with that detail.
Error internal_from(const json::Error& json_error);
}  // namespace quarnelith::error
