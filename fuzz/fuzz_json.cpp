// The strict JSON reader and the record reader on arbitrary bytes: no crash, no sanitizer
// report, and every failure carries a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quarnelith/json.hpp"
#include "quarnelith/manifest.hpp"

namespace {

using namespace quarnelith;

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
};

json::Parsed<std::vector<std::string>> read_list(const json::Value& v) {
  return json::read_vec<std::string>(v, json::ValueReader<std::string>(&json::read_string));
}
json::Parsed<std::map<std::string, std::uint64_t>> read_counts(const json::Value& v) {
  return json::read_map<std::uint64_t>(v, json::ValueReader<std::uint64_t>(&json::read_u64));
}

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

void require_message(const json::Error& error) {
  if (error.message.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = json::parse(text);
  if (!tree) {
    require_message(tree.error());
    return 0;
  }
  if (auto sample = json::read_record<Sample>(*tree, "struct Sample", sample_fields()); !sample) {
    require_message(sample.error());
  }
  if (auto payload = manifest::read_payload(*tree); !payload) require_message(payload.error());
  if (auto envelope = manifest::read_envelope(*tree); !envelope) require_message(envelope.error());
  return 0;
}
