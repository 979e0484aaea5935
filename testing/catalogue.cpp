/*
 * Checks tables of error rows against the conventions of the catalogue and returns a line for each
 * breach, so an empty result means none was found.
 */
#include "quarnelith/testing/catalogue.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

namespace quarnelith::testing {
namespace {

bool snake_case(std::string_view text) {
  // True for empty text, which is why the caller tests for an empty key separately and lets an
  // empty code through to the last check.
  return std::ranges::all_of(text, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

}  // namespace

std::vector<std::string> catalogue_faults(std::initializer_list<std::span<const error::Row>> tables) {
  std::vector<std::string> faults;
  // Shared by all tables, unlike `keys`. Since `retryable` is part of the entry, two rows may
  // share code and message if they differ in that.
  std::set<std::tuple<std::string_view, std::string_view, bool>> texts;
  for (const auto& table : tables) {
    std::set<std::string_view> keys;  // each table is asked by key on its own
    for (const error::Row& row : table) {
      const std::string_view key = row.key();
      auto fault = [&](std::string_view what) { faults.push_back(fmt::format("{}: {}", key, what)); };
      if (!keys.insert(key).second) fault("key twice");
      if (!texts.emplace(row.code, row.message, row.retryable).second) fault("code and message twice");
      if (key.empty() || !snake_case(key) || !snake_case(row.code)) fault("not snake case");
      if (!row.name.empty() && row.name == row.code) fault("name repeats the code");
      if (row.message.empty() || row.message.back() != '.') fault("message is not a sentence");
      if (row.kind == ErrorKind::Unsupported) fault("nothing raises unsupported");
      if (row.code.empty() && row.kind != ErrorKind::Integrity) fault("raiser-named code outside verification");
    }
  }
  return faults;
}

}  // namespace quarnelith::testing
