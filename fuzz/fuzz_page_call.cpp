// The page's call texts on arbitrary bytes. The reader takes a text's fields as they pass; what it
// takes must be what a whole parse of the same text holds: a call only from a JSON object with a
// text kind and name, the token, the id the page's numbers hold exactly, and the argument text.
// Texts that name a top-level member twice are only read, not compared: either value would do.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quarnelith/shell/page_call.hpp"

namespace {

using quarnelith::shell::kLargestCallId;
using quarnelith::shell::ReadCall;
using Json = nlohmann::json;

std::optional<std::string> text_member(const Json& call, const char* name) {
  const auto found = call.find(name);
  if (found == call.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

void compare(const ReadCall& read, const Json& call) {
  const std::optional<std::string> kind = text_member(call, "kind");
  const std::optional<std::string> name = text_member(call, "name");
  if (read.refusal.has_value() != (!kind || !name)) std::abort();
  if (read.call.token != text_member(call, "token").value_or("")) std::abort();
  std::optional<std::uint64_t> id;
  if (const auto found = call.find("id");
      found != call.end() && found->is_number_unsigned() && found->get<std::uint64_t>() <= kLargestCallId) {
    id = found->get<std::uint64_t>();
  }
  if (read.call.id != id) std::abort();
  if (read.refusal) return;
  if (read.call.kind != *kind || read.call.name != *name) std::abort();
  const auto bytes = call.find("bytes");
  const bool is_bytes = bytes != call.end() && bytes->is_boolean() && bytes->get<bool>();
  if (is_bytes ? read.call.args.has_value() : read.call.args != text_member(call, "args").value_or("{}")) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ReadCall read = quarnelith::shell::read_page_call(text);
  std::set<std::string> members;
  bool twice = false;
  const Json whole = Json::parse(
      text,
      [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::key && depth == 1 && !members.insert(parsed.get<std::string>()).second) {
          twice = true;
        }
        return true;
      },
      false);
  if (whole.is_discarded() || !whole.is_object()) {
    if (!read.refusal) std::abort();
    return 0;
  }
  if (!twice) compare(read, whole);
  return 0;
}
