// The allow-list match for server-given download and sign-in hosts.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quarnelith::trust {

// True when the host equals an entry or lies under one on a label boundary ("cdn.example.test"
// under "example.test"; "badexample.test" is not). ASCII letters of the host are lower-cased
// first; nothing else is normalised, so a trailing dot matches no entry.
bool host_allowed(std::span<const std::string> allowed_hosts, std::string_view host);

}  // namespace quarnelith::trust
