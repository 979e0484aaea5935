// The text forms the launcher writes its JSON records in.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "quarnelith/json/value.hpp"

namespace quarnelith::json {

// The file form: two-space indent, one member per line, no final newline.
Parsed<std::string> dump_pretty(const nlohmann::ordered_json& value);

}  // namespace quarnelith::json
