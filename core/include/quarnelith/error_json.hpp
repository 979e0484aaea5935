// The error object the page receives for a failed command, and that qcore prints.
#pragma once

#include <nlohmann/json.hpp>

#include "quarnelith/error.hpp"

namespace quarnelith::error {

// {code, details, kind, message, retryable}: all five members always, "details" "" when there is
// none; the members are sorted by key.
nlohmann::json to_page_json(const Error& error);

}  // namespace quarnelith::error
