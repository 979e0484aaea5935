/*
 * Runs the parser over a whole text, either to build a Value tree or only to check it, and passes
 * on the Error it leaves on failure. A checking run can also record where large arrays open and
 * how many elements they hold, which a Cursor looks up later.
 */
#include "quarnelith/json/value.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "parser.hpp"

namespace quarnelith::json {

std::string Error::text() const {
  if (position.line == 0) return message;
  return fmt::format("{} at line {} column {}", message, position.line, position.column);
}

const Value* Value::find(std::string_view key) const {
  for (const auto& member : members) {
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

Parsed<Value> parse(std::string_view text) { return Parser(text, true).document(); }

Parsed<void> validate(std::string_view text) {
  auto checked = Parser(text, false).document();
  if (!checked) return std::unexpected(std::move(checked.error()));
  return {};
}

Parsed<void> validate(std::string_view text, ArraySizes& sizes) {
  sizes.counts_.clear();
  Parser parser(text, false);
  parser.array_counts_ = &sizes.counts_;
  auto checked = parser.document();
  if (!checked) return std::unexpected(std::move(checked.error()));
  // An inner array closes before the one around it: order them by where they open.
  std::sort(sizes.counts_.begin(), sizes.counts_.end());
  return {};
}

std::size_t ArraySizes::count_at(std::size_t offset) const {
  // Paired with 0, the offset sorts no later than an entry opening there, so the search lands on
  // that entry; an unrecorded array gives 0.
  const auto found = std::lower_bound(counts_.begin(), counts_.end(), std::pair<std::size_t, std::size_t>(offset, 0));
  return found != counts_.end() && found->first == offset ? found->second : 0;
}

}  // namespace quarnelith::json

namespace quarnelith::error {

Error with_json_detail(Error error, const json::Error& json_error) {
  error.details = json_error.text();
  return error;
}

Error internal_from(const json::Error& json_error) { return with_json_detail(raise("internal"), json_error); }

}  // namespace quarnelith::error
