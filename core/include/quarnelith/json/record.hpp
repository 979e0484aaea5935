// The declarative record reader on top of the JSON reader (quarnelith/json/value.hpp).
//
// Records are read from the tree, or straight from a cursor, by a table of fields, with one set of
// rules and messages: "missing field `x`", "duplicate field `x`",
// "invalid type: string \"a\", expected u64",
// "invalid length 1, expected struct StateFile with 4 elements", "trailing characters", each
// followed by " at line L column C".
#pragma once

#include <array>
#include <cassert>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarnelith/json/value.hpp"
#include "quarnelith/util.hpp"

namespace quarnelith::json {

// ---- Errors about a value, positioned where the reader stands after it ----

// An error at the value's position, for checks of a record's own (e.g. "expected 64 lowercase
// hex chars").
Error value_error(const Value& value, std::string message);
// "invalid type: <what the value is>, expected <expected>"
Error invalid_type(const Value& value, std::string_view expected);
// "invalid value: <what the value is>, expected <expected>"
Error invalid_value(const Value& value, std::string_view expected);
// How the reader names a value in its messages: "string \"a\"", "integer `5`",
// "floating point `6.0`", "boolean `true`", "null", "sequence", "map".
std::string describe(const Value& value);

// ---- Readers of single values ----

Parsed<bool> read_bool(const Value& value);
Parsed<std::uint32_t> read_u32(const Value& value);
Parsed<std::uint64_t> read_u64(const Value& value);
Parsed<std::int64_t> read_i64(const Value& value);
Parsed<double> read_f64(const Value& value);
Parsed<std::string> read_string(const Value& value);
// A string of exactly 64 characters of 0-9 and a-f, as 32 bytes.
Parsed<std::array<std::uint8_t, 32>> read_sha256_hex(const Value& value);

template <class T>
using ValueReader = std::function<Parsed<T>(const Value&)>;

// A JSON array, each element read by `element` (any callable from a Value to Parsed<T>; a plain
// function pointer keeps large arrays free of per-element indirection).
template <class T, class F>
Parsed<std::vector<T>> read_vec(const Value& value, F&& element);
// A JSON object as a map; a key given twice keeps its later value.
template <class T, class F>
Parsed<std::map<std::string, T>> read_map(const Value& value, F&& element);

// ---- Records ----

enum class Presence : std::uint8_t {
  Required,   // absent: "missing field `x`"; null goes to the field's reader
  Defaulted,  // absent: the record's initial value stays; null goes to the field's reader
  Optional,   // absent or null: the record's initial value stays
};

template <class R>
struct Field {
  std::string_view name;
  Presence presence;
  std::function<Parsed<void>(const Value&, R&)> read;
};

// The same for records read from a Cursor: `read` reads exactly the field's value.
template <class R>
struct CursorField {
  std::string_view name;
  Presence presence;
  std::function<Parsed<void>(Cursor&, R&)> read;
};

// A field stored straight into a member of the record.
template <class R, class M>
Field<R> field(std::string_view name, Presence presence, M R::*member, Parsed<M> (*reader)(const Value&)) {
  return Field<R>{name, presence, [member, reader](const Value& v, R& record) -> Parsed<void> {
                    auto parsed = reader(v);
                    if (!parsed) return std::unexpected(std::move(parsed.error()));
                    record.*member = std::move(*parsed);
                    return {};
                  }};
}

// An optional member (std::optional<M>): absent and null leave it empty.
template <class R, class M>
Field<R> optional_field(std::string_view name, std::optional<M> R::*member, Parsed<M> (*reader)(const Value&)) {
  return Field<R>{name, Presence::Optional, [member, reader](const Value& v, R& record) -> Parsed<void> {
                    auto parsed = reader(v);
                    if (!parsed) return std::unexpected(std::move(parsed.error()));
                    record.*member = std::move(*parsed);
                    return {};
                  }};
}

// A field of a Cursor record stored straight into a member, read by a reader of values.
template <class R, class M>
CursorField<R> cursor_field(std::string_view name, Presence presence, M R::*member, Parsed<M> (*reader)(const Value&)) {
  return CursorField<R>{name, presence, [member, reader](Cursor& cursor, R& record) -> Parsed<void> {
                          auto parsed = reader(cursor.read());
                          if (!parsed) return std::unexpected(std::move(parsed.error()));
                          record.*member = std::move(*parsed);
                          return {};
                        }};
}

// Reads a record given as an object (unknown keys skipped, duplicates of known keys refused,
// required keys checked in declaration order) or as an array of its values in declaration order
// (trailing non-required values may be left off; extra values are "trailing characters").
// `name` is the record's name in messages: "struct StateFile".
template <class R>
Parsed<R> read_record(const Value& value, std::string_view name, std::span<const Field<R>> fields, R initial = R{});

template <class R>
Parsed<R> read_record(const Value& value, std::string_view name, const std::vector<Field<R>>& fields, R initial = R{}) {
  return read_record<R>(value, name, std::span<const Field<R>>(fields), std::move(initial));
}

// The same read from a Cursor, with the same rules, messages and positions; `element` of the
// array and map forms is a callable from a Cursor& to Parsed<T> that reads exactly one value.
template <class R>
Parsed<R> read_record(Cursor& cursor, std::string_view name, std::span<const CursorField<R>> fields, R initial = R{});
template <class R>
Parsed<R> read_record(Cursor& cursor, std::string_view name, const std::vector<CursorField<R>>& fields,
                      R initial = R{}) {
  return read_record<R>(cursor, name, std::span<const CursorField<R>>(fields), std::move(initial));
}
template <class T, class F>
Parsed<std::vector<T>> read_vec(Cursor& cursor, F&& element);
// The same two read in place: the record's members are read straight into `record` (which holds
// the initial values), and each element of the array is made in `out` (emptied first, reserved
// by the cursor's size hint) and then read into by `element`, a callable from a Cursor& and a T&
// to Parsed<void>. On failure the target holds what was read so far.
template <class R>
Parsed<void> read_record_into(Cursor& cursor, std::string_view name, std::span<const CursorField<R>> fields, R& record);
template <class T, class F>
Parsed<void> read_vec_into(Cursor& cursor, std::vector<T>& out, F&& element);

// Parses a whole document as one record.
template <class R>
Parsed<R> parse_record(std::string_view text, std::string_view name, const std::vector<Field<R>>& fields) {
  auto tree = parse(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return read_record<R>(*tree, name, fields);
}

// ---- Template definitions ----

namespace detail {
// Each at the position the reader reports for it: the record's closing bracket, the key's
// closing quote, the array's closing bracket, the extra value's first character.
Error missing_field(Position record_end, std::string_view field);
Error duplicate_field(std::string_view key, Position key_end);
Error invalid_length(Position array_end, std::size_t index, std::string_view name, std::size_t count);
Error trailing_characters(Position extra_start);
}  // namespace detail

template <class T, class F>
Parsed<std::vector<T>> read_vec(const Value& value, F&& element) {
  if (value.type != Type::Array) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<T> out;
  out.reserve(value.items.size());
  for (const auto& item : value.items) {
    auto parsed = element(item);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    out.push_back(std::move(*parsed));
  }
  return out;
}

template <class T, class F>
Parsed<std::map<std::string, T>> read_map(const Value& value, F&& element) {
  if (value.type != Type::Object) return std::unexpected(invalid_type(value, "a map"));
  std::map<std::string, T> out;
  for (const auto& member : value.members) {
    auto parsed = element(member.value);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    out.insert_or_assign(member.key, std::move(*parsed));
  }
  return out;
}

template <class R>
Parsed<R> read_record(const Value& value, std::string_view name, std::span<const Field<R>> fields, R initial) {
  R record = std::move(initial);
  if (value.type == Type::Object) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& member : value.members) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != member.key) continue;
        if (seen[i]) return std::unexpected(detail::duplicate_field(member.key, member.key_end));
        seen[i] = true;
        if (fields[i].presence == Presence::Optional && member.value.is_null()) break;
        if (auto read = fields[i].read(member.value, record); !read) return std::unexpected(std::move(read.error()));
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].presence == Presence::Required) {
        return std::unexpected(detail::missing_field(value.end, fields[i].name));
      }
    }
    return record;
  }
  if (value.type == Type::Array) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= value.items.size()) {
        if (fields[i].presence == Presence::Required) {
          return std::unexpected(detail::invalid_length(value.end, i, name, fields.size()));
        }
        continue;
      }
      const Value& item = value.items[i];
      if (fields[i].presence == Presence::Optional && item.is_null()) continue;
      if (auto read = fields[i].read(item, record); !read) return std::unexpected(std::move(read.error()));
    }
    if (value.items.size() > fields.size()) {
      return std::unexpected(detail::trailing_characters(value.items[fields.size()].start));
    }
    return record;
  }
  return std::unexpected(invalid_type(value, name));
}

template <class T, class F>
Parsed<std::vector<T>> read_vec(Cursor& cursor, F&& element) {
  if (cursor.peek() != Type::Array) return std::unexpected(invalid_type(cursor.value_for_message(), "a sequence"));
  std::vector<T> out;
  out.reserve(cursor.size_hint());
  cursor.enter();
  while (cursor.next_item()) {
    auto parsed = element(cursor);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    out.push_back(std::move(*parsed));
  }
  return out;
}

template <class T, class F>
Parsed<void> read_vec_into(Cursor& cursor, std::vector<T>& out, F&& element) {
  if (cursor.peek() != Type::Array) return std::unexpected(invalid_type(cursor.value_for_message(), "a sequence"));
  out.clear();
  out.reserve(cursor.size_hint());
  util::prefault(out.data(), out.capacity() * sizeof(T));
  cursor.enter();
  while (cursor.next_item()) {
    if (auto read = element(cursor, out.emplace_back()); !read) return std::unexpected(std::move(read.error()));
  }
  return {};
}

template <class R>
Parsed<R> read_record(Cursor& cursor, std::string_view name, std::span<const CursorField<R>> fields, R initial) {
  R record = std::move(initial);
  auto read = read_record_into<R>(cursor, name, fields, record);
  if (!read) return std::unexpected(std::move(read.error()));
  return record;
}

template <class R>
Parsed<void> read_record_into(Cursor& cursor, std::string_view name, std::span<const CursorField<R>> fields,
                              R& record) {
  const Type type = cursor.peek();
  if (type == Type::Object) {
    // Fields seen so far, one bit each.
    assert(fields.size() <= 64);
    std::uint64_t seen = 0;
    // Members mostly come in declaration order: the search starts after the field found last.
    std::size_t next = 0;
    cursor.enter();
    while (cursor.next_member()) {
      std::size_t i = fields.size();
      for (std::size_t k = 0; k < fields.size(); ++k) {
        const std::size_t candidate = next + k < fields.size() ? next + k : next + k - fields.size();
        if (fields[candidate].name == cursor.key()) {
          i = candidate;
          break;
        }
      }
      if (i == fields.size()) {
        cursor.skip();
        continue;
      }
      next = i + 1;
      if (seen & (std::uint64_t{1} << i))
        return std::unexpected(detail::duplicate_field(cursor.key(), cursor.key_end()));
      seen |= std::uint64_t{1} << i;
      if (fields[i].presence == Presence::Optional && cursor.peek() == Type::Null) {
        cursor.skip();
        continue;
      }
      if (auto read = fields[i].read(cursor, record); !read) return std::unexpected(std::move(read.error()));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!(seen & (std::uint64_t{1} << i)) && fields[i].presence == Presence::Required) {
        return std::unexpected(detail::missing_field(cursor.end(), fields[i].name));
      }
    }
    return {};
  }
  if (type == Type::Array) {
    cursor.enter();
    bool more = true;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (more) more = cursor.next_item();
      if (!more) {
        if (fields[i].presence == Presence::Required) {
          return std::unexpected(detail::invalid_length(cursor.end(), i, name, fields.size()));
        }
        continue;
      }
      if (fields[i].presence == Presence::Optional && cursor.peek() == Type::Null) {
        cursor.skip();
        continue;
      }
      if (auto read = fields[i].read(cursor, record); !read) return std::unexpected(std::move(read.error()));
    }
    if (more && cursor.next_item()) return std::unexpected(detail::trailing_characters(cursor.start()));
    return {};
  }
  return std::unexpected(invalid_type(cursor.value_for_message(), name));
}

}  // namespace quarnelith::json
