#include "quarnelith/trust_hosts.hpp"

#include <algorithm>

#include "quarnelith/text.hpp"

namespace quarnelith::trust {

bool host_allowed(std::span<const std::string> allowed_hosts, std::string_view host) {
  const std::string lowered = text::ascii_lowered(host);
  return std::any_of(allowed_hosts.begin(), allowed_hosts.end(), [&](const std::string& entry) {
    // An empty entry would admit every host that ends in a dot.
    if (entry.empty()) return false;
    if (entry == lowered) return true;
    return entry.size() < lowered.size() && lowered.ends_with(entry) &&
           lowered[lowered.size() - entry.size() - 1] == '.';
  });
}

}  // namespace quarnelith::trust
