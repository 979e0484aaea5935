/*
 * Serialises an ordered JSON tree as text indented by two spaces, returning the library's
 * exceptions as error values.
 */
#include "quarnelith/json/write.hpp"

namespace quarnelith::json {
namespace {

Parsed<std::string> dump(const nlohmann::ordered_json& value, int indent) {
  try {
    // Strict handling makes invalid UTF-8 throw rather than be replaced.
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error{e.what(), {}});
  }
}

}  // namespace

Parsed<std::string> dump_pretty(const nlohmann::ordered_json& value) { return dump(value, 2); }

}  // namespace quarnelith::json
