/*
 * Turns the text of one call from the page into a PageCall, or a reason to refuse it.
 * read_page_call streams the text through a SAX handler that picks out the top-level fields
 * without building a JSON tree, then checks length, shape and required fields in that order. A
 * refused call still carries the token and the id if they were read.
 */
#include "quarnelith/shell/page_call.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quarnelith::shell {

namespace {

// Reads the top-level fields of a call's text as they pass, keeping nothing else of it. With
// `head_only` it stops once the token and the id are read: all a call too long to take is read for.
class CallFields final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit CallFields(bool head_only) : head_only_(head_only) {}

  PageCall call;
  bool object = false;  // the text is an object
  std::optional<std::string> kind, name, args;
  bool bytes = false;

  bool null() override { return more(); }
  bool boolean(bool value) override {
    if (at_top() && key_ == "bytes") bytes = value;
    return more();
  }
  bool number_integer(number_integer_t) override { return more(); }  // negative: no id of the page's
  bool number_unsigned(number_unsigned_t value) override {
    // A larger number leaves the id unset, as does a value of another type.
    if (at_top() && key_ == "id" && value <= kLargestCallId) call.id = value;
    return more();
  }
  bool number_float(number_float_t, const string_t&) override { return more(); }
  bool string(string_t& value) override {
    if (at_top()) {
      if (key_ == "token") call.token = std::move(value);
      else if (key_ == "kind") kind = std::move(value);
      else if (key_ == "name") name = std::move(value);
      else if (key_ == "args") args = std::move(value);
    }
    return more();
  }
  bool binary(binary_t&) override { return more(); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) object = true;
    ++depth_;
    return true;
  }
  bool key(string_t& key) override {
    // Keys of nested objects are passed over; their values arrive at a depth above 1 and match no
    // field.
    if (depth_ == 1) key_ = std::move(key);
    return true;
  }
  bool end_object() override {
    --depth_;
    return more();
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return more();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Depth 1 is also the inside of a top-level array, but there key_ is still empty and matches no
  // field.
  bool at_top() const { return depth_ == 1; }
  // Returning false makes the parser stop, and sax_parse then answers false. This is why
  // read_page_call tests too_long before it looks at `whole`.
  bool more() const { return !head_only_ || call.token.empty() || !call.id; }

  bool head_only_;
  std::size_t depth_ = 0;
  std::string key_;
};

}  // namespace

ReadCall read_page_call(std::string_view text) {
  const bool too_long = text.size() > kMaxCallText;
  CallFields fields(too_long);
  const bool whole = nlohmann::json::sax_parse(text, &fields);
  ReadCall read{.call = std::move(fields.call), .refusal = {}};
  if (too_long)
    read.refusal =
        fmt::format("a call of {} bytes is longer than the {} bytes a call may have", text.size(), kMaxCallText);
  else if (!whole || !fields.object) read.refusal = "a call must be a JSON object";
  else if (!fields.kind || !fields.name) read.refusal = "a call needs a kind and a name";
  if (read.refusal) return read;
  read.call.kind = std::move(*fields.kind);
  read.call.name = std::move(*fields.name);
  // With `bytes` set, the args text is left out of the call; otherwise missing args count as an
  // empty object.
  if (!fields.bytes) read.call.args = fields.args.value_or("{}");
  return read;
}

}  // namespace quarnelith::shell
