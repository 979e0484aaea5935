// The strict JSON reader and the record reader on arbitrary bytes: no crash, no sanitizer
// report, every failure carries a message, and a record read from a Cursor is the one read from
// the tree, or fails with the same message at the same position; a checking Cursor reads a record
// to the end of exactly the valid texts that give one, and reads the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quarnelith/json/record.hpp"
#include "quarnelith/manifest.hpp"

namespace {

using namespace quarnelith;

// The initializers matter: a field missing from the text keeps the same value in both readings, so
// records compare equal. JSON has no NaN, so comparing real with == cannot fail for two identical
// readings.
struct Sample {
  bool flag = false;
  std::uint32_t small = 0;
  std::uint64_t big = 0;
  std::int64_t signed_number = 0;
  double real = 0;
  std::string text;
  std::array<std::uint8_t, 32> digest{};
  std::optional<std::string> note;
  std::vector<std::string> list;
  std::map<std::string, std::uint64_t> counts;
  bool operator==(const Sample&) const = default;
};

// Fixes the element reader, leaving a function of one value as the field table needs.
json::Parsed<std::vector<std::string>> read_list(const json::Value& v) {
  return json::read_vec<std::string>(v, json::ValueReader<std::string>(&json::read_string));
}
json::Parsed<std::map<std::string, std::uint64_t>> read_counts(const json::Value& v) {
  return json::read_map<std::uint64_t>(v, json::ValueReader<std::uint64_t>(&json::read_u64));
}

// Has to list the same names with the same presence as sample_cursor_fields(), since the target
// compares the two readings down to the error text. The table is a function static, built on the
// first call and kept for later inputs.
const std::vector<json::Field<Sample>>& sample_fields() {
  using json::Presence;
  static const std::vector<json::Field<Sample>> fields = {
      json::field("flag", Presence::Required, &Sample::flag, &json::read_bool),
      json::field("small", Presence::Defaulted, &Sample::small, &json::read_u32),
      json::field("big", Presence::Optional, &Sample::big, &json::read_u64),
      json::field("signed", Presence::Optional, &Sample::signed_number, &json::read_i64),
      json::field("real", Presence::Optional, &Sample::real, &json::read_f64),
      json::field("text", Presence::Optional, &Sample::text, &json::read_string),
      json::field("digest", Presence::Optional, &Sample::digest, &json::read_sha256_hex),
      json::optional_field("note", &Sample::note, &json::read_string),
      json::field("list", Presence::Optional, &Sample::list, &read_list),
      json::field("counts", Presence::Optional, &Sample::counts, &read_counts),
  };
  return fields;
}

// Takes one element off the cursor and hands it to the string reader the tree side uses, so a
// wrong element type should give the same message both ways.
json::Parsed<std::string> read_list_item(json::Cursor& cursor) { return json::read_string(cursor.read()); }

// The cursor counterpart of sample_fields(); a field added to one table must be added to the
// other, or the target aborts on valid input.
const std::vector<json::CursorField<Sample>>& sample_cursor_fields() {
  using json::Presence;
  static const std::vector<json::CursorField<Sample>> fields = {
      json::cursor_field("flag", Presence::Required, &Sample::flag, &json::read_bool),
      json::cursor_field("small", Presence::Defaulted, &Sample::small, &json::read_u32),
      json::cursor_field("big", Presence::Optional, &Sample::big, &json::read_u64),
      json::cursor_field("signed", Presence::Optional, &Sample::signed_number, &json::read_i64),
      json::cursor_field("real", Presence::Optional, &Sample::real, &json::read_f64),
      json::cursor_field("text", Presence::Optional, &Sample::text, &json::read_string),
      json::cursor_field("digest", Presence::Optional, &Sample::digest, &json::read_sha256_hex),
      json::CursorField<Sample>{"note", Presence::Optional,
                                [](json::Cursor& cursor, Sample& sample) -> json::Parsed<void> {
                                  // The sample is only written after the read succeeded; a failure
                                  // is passed on unchanged so that its text can be compared.
                                  auto note = json::read_string(cursor.read());
                                  if (!note) return std::unexpected(std::move(note.error()));
                                  sample.note = std::move(*note);
                                  return {};
                                }},
      json::CursorField<Sample>{"list", Presence::Optional,
                                [](json::Cursor& cursor, Sample& sample) -> json::Parsed<void> {
                                  // Reads the list element by element from the cursor, where the
                                  // tree side walks a finished array. Both must stop at the same
                                  // bad element.
                                  auto list = json::read_vec<std::string>(cursor, &read_list_item);
                                  if (!list) return std::unexpected(std::move(list.error()));
                                  sample.list = std::move(*list);
                                  return {};
                                }},
      // A map read as a whole value, as a field reader of trees does.
      json::cursor_field("counts", Presence::Optional, &Sample::counts, &read_counts),
  };
  return fields;
}

// Aborting is how a broken rule becomes a finding, as libFuzzer treats it like a crash.
void require_message(const json::Error& error) {
  if (error.message.empty()) std::abort();
}

}  // namespace

// Compares several readings of one text. Parsing, validation and the checking cursor run on any
// input; the plain cursor runs only after the tree parse has succeeded.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = json::parse(text);
  auto valid = json::validate(text);
  if (valid.has_value() != tree.has_value()) std::abort();
  // A checking Cursor reads any text; it reads one to the end only when the text is valid.
  json::Cursor checking = json::Cursor::checking(text);
  auto checked = json::read_record<Sample>(checking, "struct Sample", sample_cursor_fields());
  // A record alone proves little: in `{"flag":true} x` the object can be read although the text as
  // a whole is invalid. So the abort needs the record and complete() together.
  if (checked && checking.complete() && !valid) std::abort();
  // Two more readers get the same raw bytes, valid JSON or not. Success is ignored, as only the
  // message of a failure is checked.
  if (auto payload = manifest::read_payload(text); !payload) require_message(payload.error());
  if (auto envelope = manifest::read_envelope(text); !envelope) require_message(envelope.error());
  if (!tree) {
    require_message(tree.error());
    // Both failed here, because the check above made the two outcomes agree, so valid.error() may
    // be read.
    if (valid.error().text() != tree.error().text()) std::abort();
    return 0;
  }
  auto sample = json::read_record<Sample>(*tree, "struct Sample", sample_fields());
  if (!sample) require_message(sample.error());
  json::Cursor cursor(text);
  auto streamed = json::read_record<Sample>(cursor, "struct Sample", sample_cursor_fields());
  if (sample.has_value() != streamed.has_value()) std::abort();
  // The outcomes already agree, so one test picks the comparison: records if both succeeded, error
  // texts if both failed. For `{}`, which lacks the required flag, both must report the same
  // error.
  if (sample ? !(*sample == *streamed) : sample.error().text() != streamed.error().text()) {
    std::abort();
  }
  // Stricter than the check above it: on valid text the checking cursor must succeed and reach the
  // end exactly when the plain one gives a record.
  if (streamed.has_value() != (checked && checking.complete())) std::abort();
  // Dereferencing checked is fine here, since the line above aborts if streamed has a record and
  // checked has none.
  if (streamed && !(*checked == *streamed)) std::abort();
  return 0;
}
