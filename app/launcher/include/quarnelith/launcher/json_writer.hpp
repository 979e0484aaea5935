// A streaming writer of compact JSON into one growing buffer: keys in the order they are written,
// strings escaped as JSON requires with ill-formed UTF-8 replaced by U+FFFD, doubles in the
// shortest form that reads back to the same value and non-finite ones as null. The snapshot goes
// out ten times a second while a task runs, so it is written without building a tree first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarnelith::launcher {

class JsonWriter {
 public:
  JsonWriter() = default;
  explicit JsonWriter(std::size_t reserve) { out_.reserve(reserve); }

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next value inside an object; `name` is a plain ASCII literal, written as is.
  JsonWriter& key(std::string_view name);

  void null();
  void boolean(bool value);
  void number(std::uint64_t value);
  void number(std::int64_t value);
  void number(std::int32_t value) { number(static_cast<std::int64_t>(value)); }
  void number(double value);  // null when not finite
  void string(std::string_view value);

  // The value, or null when absent.
  void string_or_null(const std::optional<std::string>& value) { value ? string(*value) : null(); }
  void number_or_null(const std::optional<std::uint64_t>& value) { value ? number(*value) : null(); }
  void number_or_null(const std::optional<std::int64_t>& value) { value ? number(*value) : null(); }
  void number_or_null(const std::optional<double>& value) { value ? number(*value) : null(); }

  const std::string& text() const& { return out_; }
  std::string text() && { return std::move(out_); }

 private:
  // A comma unless the value opens its container or follows its key.
  void separate();

  std::string out_;
};

}  // namespace quarnelith::launcher
