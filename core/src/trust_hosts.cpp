#include "quarnelith/trust_hosts.hpp"

#include <algorithm>

namespace quarnelith::trust {

bool host_allowed(std::span<const std::string> allowed_hosts, std::string_view host) {
  std::string lowered(host);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return std::any_of(allowed_hosts.begin(), allowed_hosts.end(), [&](const std::string& entry) {
    // An empty entry would admit every host that ends in a dot.
    if (entry.empty()) return false;
    if (entry == lowered) return true;
    return entry.size() < lowered.size() && lowered.ends_with(entry) &&
           lowered[lowered.size() - entry.size() - 1] == '.';
  });
}

}  // namespace quarnelith::trust
