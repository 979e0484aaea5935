// Server-given addresses: the allowed-host list, the download and sign-in policy, and the looser
// rule for links the page may open.
#include <fmt/format.h>

#include "quarnelith/config.hpp"
#include "quarnelith/text.hpp"
#include "quarnelith/trust_hosts.hpp"

namespace quarnelith::config {

std::vector<std::string> parse_allowed_hosts(std::string_view list) {
  std::vector<std::string> entries;
  std::size_t begin = 0;
  while (begin <= list.size()) {
    std::size_t comma = list.find(',', begin);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view piece = text::trim_white_space(list.substr(begin, comma - begin));
    while (!piece.empty() && piece.back() == '.') piece.remove_suffix(1);
    if (!piece.empty()) {
      std::string entry(piece);
      for (char& c : entry) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      entries.push_back(std::move(entry));
    }
    begin = comma + 1;
  }
  return entries;
}

Error untrusted_url_error(std::string_view label, std::string_view text, std::string_view reason) {
  return error::untrusted_url(label, fmt::format("{}: {}", url::redacted(text), reason));
}

Result<url::Url> check_url(const UrlPolicy& policy, std::string_view text, std::string_view label) {
  auto parsed = url::parse(text);
  if (!parsed) return std::unexpected(untrusted_url_error(label, text, parsed.error()));
  const url::Url& address = *parsed;

  const bool scheme_ok = address.scheme == "https" || (policy.permissive && address.scheme == "http");
  if (!scheme_ok) return std::unexpected(untrusted_url_error(label, text, "scheme must be https"));
  if (address.has_credentials()) {
    return std::unexpected(untrusted_url_error(label, text, "credentials are not allowed"));
  }
  if (address.query || address.fragment) {
    return std::unexpected(untrusted_url_error(label, text, "query and fragment are not allowed"));
  }
  const bool host_ok = address.host_kind == url::HostKind::Domain ||
                       (policy.permissive && address.host_kind == url::HostKind::Ipv4);
  if (!host_ok) return std::unexpected(untrusted_url_error(label, text, "host must be a domain name"));
  if (!trust::host_allowed(policy.allowed_hosts, address.host)) {
    return std::unexpected(untrusted_url_error(label, text, "host is not allowlisted"));
  }
  return std::move(*parsed);
}

std::optional<std::string> https_link(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = url::parse(text::trim_white_space(*text));
  if (!parsed || parsed->scheme != "https" || parsed->has_credentials()) return std::nullopt;
  const auto kind = parsed->host_kind;
  if (kind != url::HostKind::Domain && kind != url::HostKind::Ipv4 && kind != url::HostKind::Ipv6) {
    return std::nullopt;
  }
  return parsed->href();
}

}  // namespace quarnelith::config
