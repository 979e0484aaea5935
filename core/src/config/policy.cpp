// Server-given addresses: the allowed-host list, the download and sign-in policy, and the looser
// rules for the configuration's links and for links that leave the program.
#include <fmt/format.h>

#include "quarnelith/config.hpp"
#include "quarnelith/text.hpp"
#include "quarnelith/trust_hosts.hpp"

namespace quarnelith::config {

namespace {

constexpr std::string_view kCredentials = "credentials are not allowed";

bool is_slash(char c) { return c == '/' || c == '\\'; }

// Does the text name its host itself: exactly two slashes after the scheme's colon, then the
// host? The parser reads "https:///x", "https:/x" and "https:x" as the host "x"; such a text
// does not say which host it means. `text` is one the parser read with the scheme https.
bool writes_its_host(std::string_view text) {
  // What the parser ignores: C0 controls and spaces at either end, tabs and newlines anywhere.
  std::string kept;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') kept.push_back(c);
  }
  std::string_view rest = kept;
  while (!rest.empty() && static_cast<unsigned char>(rest.front()) <= 0x20) rest.remove_prefix(1);
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return false;
  rest.remove_prefix(colon + 1);
  return rest.size() > 2 && is_slash(rest[0]) && is_slash(rest[1]) && !is_slash(rest[2]);
}

// Both link rules ask this of the parsed URL: https with a host, which may be an IP address.
bool https_with_host(const url::Url& link) {
  const auto kind = link.host_kind;
  const bool has_host = (kind == url::HostKind::Domain || kind == url::HostKind::Ipv4 || kind == url::HostKind::Ipv6) &&
                        !link.host.empty();
  return link.scheme == "https" && has_host;
}

}  // namespace

std::vector<std::string> parse_allowed_hosts(std::string_view list) {
  std::vector<std::string> entries;
  std::size_t begin = 0;
  while (begin <= list.size()) {
    std::size_t comma = list.find(',', begin);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view piece = text::trim_white_space(list.substr(begin, comma - begin));
    while (!piece.empty() && piece.back() == '.') piece.remove_suffix(1);
    if (!piece.empty()) {
      entries.push_back(text::ascii_lowered(piece));
    }
    begin = comma + 1;
  }
  return entries;
}

Error untrusted_url_error(std::string_view label, std::string_view text, std::string_view reason) {
  return error::raise_with("untrusted_url", {label},
                           fmt::format("{}: {}", text::quoted_cut(url::redacted(text)), reason));
}

Result<url::Url> check_url(const UrlPolicy& policy, std::string_view text, std::string_view label) {
  auto parsed = url::parse(text);
  if (!parsed) return std::unexpected(untrusted_url_error(label, text, parsed.error()));
  const url::Url& address = *parsed;

  const bool scheme_ok = address.scheme == "https" || (policy.permissive && address.scheme == "http");
  if (!scheme_ok) return std::unexpected(untrusted_url_error(label, text, "scheme must be https"));
  if (address.has_credentials()) {
    return std::unexpected(untrusted_url_error(label, text, kCredentials));
  }
  if (address.query || address.fragment) {
    return std::unexpected(untrusted_url_error(label, text, "query and fragment are not allowed"));
  }
  const bool host_ok =
      address.host_kind == url::HostKind::Domain || (policy.permissive && address.host_kind == url::HostKind::Ipv4);
  if (!host_ok) return std::unexpected(untrusted_url_error(label, text, "host must be a domain name"));
  if (!trust::host_allowed(policy.allowed_hosts, address.host)) {
    return std::unexpected(untrusted_url_error(label, text, "host is not allowlisted"));
  }
  return std::move(*parsed);
}

std::expected<url::Url, RefusedLink> external_link(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) return std::unexpected(RefusedLink{RefusedLink::Reason::Unparsable, std::move(parsed.error())});
  if (!https_with_host(*parsed) || !writes_its_host(text)) {
    return std::unexpected(RefusedLink{RefusedLink::Reason::NotHttps, {}});
  }
  if (parsed->has_credentials()) {
    return std::unexpected(RefusedLink{RefusedLink::Reason::Credentials, std::string(kCredentials)});
  }
  return std::move(*parsed);
}

std::optional<std::string> https_link(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // The parser's reading of the text is the link: "https:news.example/x" is kept as
  // "https://news.example/x", which is all the page is ever given.
  auto parsed = url::parse(text::trim_white_space(*text));
  if (!parsed || !https_with_host(*parsed) || parsed->has_credentials()) return std::nullopt;
  return parsed->href();
}

}  // namespace quarnelith::config
