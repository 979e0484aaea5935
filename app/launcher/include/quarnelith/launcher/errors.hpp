// The failures only the launcher's commands and loops raise; the core's are in error.hpp.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "quarnelith/error.hpp"
#include "quarnelith/text.hpp"

namespace quarnelith::launcher::errors {

inline constexpr error::Row kCatalogue[] = {
    {"auth_disabled", ErrorKind::Auth, false, "Sign-in is not available right now."},
    {"game_crashed", ErrorKind::Internal, false, "The game closed unexpectedly."},
    {"invalid_url", ErrorKind::InvalidData, false, "That link is not valid.", "invalid_link"},
    {"invalid_url", ErrorKind::InvalidData, false, "Only https links can be opened.", "link_not_https"},
    {"open_failed", ErrorKind::Io, false, "Could not open that."},
    {"launcher_update_required", ErrorKind::Unavailable, false, "Update the launcher to play."},
    {"update_required", ErrorKind::Unavailable, false, "Update the game to play."},
    {"busy", ErrorKind::Busy, false, "A download is already running.", "download_running"},
    {"busy", ErrorKind::Busy, false, "Wait for the repair to finish.", "repair_running"},
    {"busy", ErrorKind::Busy, false, "Wait for the current download to finish or pause it first.",
     "download_in_the_way"},
    {"unknown_channel", ErrorKind::InvalidData, false, "Unknown channel {}."},
};

consteval const error::Row& row(std::string_view key) { return error::row_of(kCatalogue, key); }

// The error of the row with this key: errors::raise("game_crashed", details).
inline Error raise(error::RowKey<kCatalogue> key, std::string details = {}) {
  return error::from_row(key.row(), std::move(details));
}

// The channel as the page sent it, quoted and cut: it is outside text of any size.
inline Error unknown_channel(std::string_view channel) {
  const std::string quoted = text::quoted_cut(channel);
  const std::string_view values[] = {quoted};
  return error::from_row_with(row("unknown_channel"), values);
}

}  // namespace quarnelith::launcher::errors
