// What the URL parser's state machine (url.cpp) and its host parser (host.cpp) share. Kept out of
// the public header.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "quarnelith/url.hpp"

namespace quarnelith::url {

inline constexpr std::string_view kEmptyHost = "empty host";

using Failure = std::unexpected<std::string_view>;

enum EncodeSet : std::uint8_t {
  kC0Control = 1,
  kFragment = 2,
  kQuery = 4,
  kSpecialQuery = 8,
  kPath = 16,
  kUserinfo = 32,
};

void percent_encode(std::string& out, std::string_view text, EncodeSet set);

struct Host {
  HostKind kind = HostKind::None;
  std::string text;
};

std::expected<Host, std::string_view> parse_host(std::string_view input, bool special);

}  // namespace quarnelith::url
