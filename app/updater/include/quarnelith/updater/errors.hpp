// The failures only the launcher's own update raises.
#pragma once

#include <string>
#include <utility>

#include "quarnelith/error.hpp"

namespace quarnelith::updater::errors {

inline constexpr error::Row kCatalogue[] = {
    {"no_launcher_update", ErrorKind::Unavailable, true, "No launcher update is available yet."},
    {"launcher_update_busy", ErrorKind::Busy, true, "The launcher update is still being prepared."},
    {"launcher_update_failed", ErrorKind::Server, true, "The launcher update failed."},
};

consteval const error::Row& row(std::string_view key) { return error::row_of(kCatalogue, key); }

// The error of the row with this key: errors::raise("launcher_update_failed", details).
inline Error raise(error::RowKey<kCatalogue> key, std::string details = {}) {
  return error::from_row(key.row(), std::move(details));
}

}  // namespace quarnelith::updater::errors
