// Helpers shared by the readers of the document's entries (news, links, platform builds).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "quarnelith/json/record.hpp"

namespace quarnelith::config::detail {

inline constexpr std::string_view kTarget = "quarnelith_core::config";

// Entries are judged as plain JSON values, where the later of two equal keys wins. The strict
// record reader refuses duplicates, so an object with a repeated listed key is rebuilt with only
// the last occurrence of each listed key. Nothing is copied when no listed key repeats.
template <class R>
std::optional<json::Value> last_occurrences(const json::Value& entry, const std::vector<json::Field<R>>& fields) {
  if (entry.type != json::Type::Object) return std::nullopt;
  std::vector<std::size_t> last(fields.size(), entry.members.size());
  bool repeated = false;
  for (std::size_t m = 0; m < entry.members.size(); ++m) {
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (fields[f].name != entry.members[m].key) continue;
      repeated = repeated || last[f] != entry.members.size();
      last[f] = m;
      break;
    }
  }
  if (!repeated) return std::nullopt;
  json::Value rebuilt;
  rebuilt.type = json::Type::Object;
  rebuilt.start = entry.start;
  rebuilt.end = entry.end;
  for (std::size_t m = 0; m < entry.members.size(); ++m) {
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (last[f] == m) rebuilt.members.push_back(entry.members[m]);
    }
  }
  return rebuilt;
}

// Reads one entry as a record under the plain-value rules above.
template <class R>
json::Parsed<R> read_entry(const json::Value& entry, std::string_view name, const std::vector<json::Field<R>>& fields) {
  if (auto rebuilt = last_occurrences(entry, fields)) return json::read_record<R>(*rebuilt, name, fields);
  return json::read_record<R>(entry, name, fields);
}

}  // namespace quarnelith::config::detail
