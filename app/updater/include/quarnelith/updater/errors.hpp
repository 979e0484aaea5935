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

inline Error no_launcher_update() { return error::from_row(row("no_launcher_update")); }
inline Error launcher_update_busy() { return error::from_row(row("launcher_update_busy")); }
inline Error launcher_update_failed(std::string details = {}) {
  return error::from_row(row("launcher_update_failed"), std::move(details));
}

}  // namespace quarnelith::updater::errors
