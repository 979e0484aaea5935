/*
 * Turns parsed Values into plain C++ types, or into an Error that says what is wrong and where.
 * Each reader checks the type first, then the range or form where that matters, and words its
 * failure through invalid_type, invalid_value or value_error, which all take their position from
 * reported_position. For integers, number_kind tells which field holds the number. The functions
 * in detail word errors about a whole record or array, whose position the caller supplies.
 */
#include "quarnelith/json/record.hpp"

#include <charconv>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "quarnelith/text.hpp"
#include "quarnelith/url.hpp"
#include "quarnelith/util.hpp"

namespace quarnelith::json {
namespace {

// The shortest text that reads back as the same double, in the reader's message style:
// "600.0", "0.001", "1e20", "1.8446744073709552e19".
std::string format_float(double value) {
  char buffer[64];
  // Scientific form gives a finite number one fixed shape to take apart, such as 6e+02 for 600;
  // the layout is then chosen from its digits and exponent.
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
  // from_chars accepts a minus sign but no plus, which would leave the exponent at 0.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int length = static_cast<int>(digits.size());
  // For 12.5 the digits are 125 and the exponent is 1, so kk is 2 and the point goes after the
  // second digit.
  const int kk = exponent + 1;  // position of the decimal point
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    // 600 has one digit and kk 3, so two zeros are added. 1e16 has kk 17 and falls through to the
    // exponent form.
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // For 0.001 kk is -2, which puts two zeros between the point and the 1; 1e-6 has kk -5 and
    // takes the exponent form.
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
  // In [1, 250] an error about 250 points at its last digit, column 7. A container needs only type
  // and start here, which is all that Cursor::value_for_message fills in for one.
  return value.type == Type::Array || value.type == Type::Object ? value.start : value.end;
}

}  // namespace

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

// A float is the wrong type even when whole, so 1.0 fails with invalid type, as do -0 and integers
// beyond 64 bits, which the parser stores as floats. For u32, 4294967295 passes and 4294967296 is
// an invalid value.
template <class T>
Parsed<T> read_unsigned(const Value& value, std::string_view name) {
  if (value.type != Type::Number || value.number_kind == NumberKind::Float) {
    return std::unexpected(invalid_type(value, name));
  }
  // The kind must be tested first: for a negative number the parser sets signed_value and leaves
  // unsigned_value alone.
  if (value.number_kind == NumberKind::Negative || value.unsigned_value > std::numeric_limits<T>::max()) {
    return std::unexpected(invalid_value(value, name));
  }
  return static_cast<T>(value.unsigned_value);
}

}  // namespace

Parsed<std::uint32_t> read_u32(const Value& value) { return read_unsigned<std::uint32_t>(value, "u32"); }
Parsed<std::uint64_t> read_u64(const Value& value) { return read_unsigned<std::uint64_t>(value, "u64"); }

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
  // The parser fills float_value for integers too, so every kind of number is accepted; integers
  // above 2^53 may be rounded.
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
  // Unlike invalid_value, this message does not quote the string that was read.
  if (!digest) return std::unexpected(value_error(value, "expected 64 lowercase hex chars"));
  return *digest;
}

namespace detail {

// An absent field has no place of its own in the text, so the error points at the end of the
// record.
Error missing_field(Position record_end, std::string_view field) {
  return Error{fmt::format("missing field `{}`", field), record_end};
}

Error duplicate_field(std::string_view key, Position key_end) {
  return Error{fmt::format("duplicate field `{}`", key), key_end};
}

Error invalid_length(Position array_end, std::size_t index, std::string_view name, std::size_t count) {
  return Error{fmt::format("invalid length {}, expected {} with {} elements", index, name, count), array_end};
}

Error trailing_characters(Position extra_start) { return Error{"trailing characters", extra_start}; }

}  // namespace detail

}  // namespace quarnelith::json
