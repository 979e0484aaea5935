// A WHATWG URL Standard parser for absolute URLs without a base.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quarnelith::url {

enum class HostKind : std::uint8_t {
  None,    // no host at all (e.g. "mailto:x", "a:/path")
  Empty,   // an empty host (e.g. "file:///x", "foo://")
  Domain,  // a domain (special schemes) after IDNA processing
  Ipv4,
  Ipv6,    // serialised in brackets
  Opaque,  // an opaque host of a non-special scheme
};

struct Url {
  std::string scheme;    // lowercase, without ":"
  std::string username;  // percent-encoded as serialised
  std::string password;
  HostKind host_kind = HostKind::None;
  std::string host;                   // serialised host ("[::1]" for IPv6); empty without one
  std::optional<std::uint16_t> port;  // nothing when absent or the scheme's default
  std::string path;                   // serialised path: "/a/b", or the opaque path
  bool opaque_path = false;
  std::optional<std::string> query;     // without "?"; present but empty for a bare "?"
  std::optional<std::string> fragment;  // without "#"

  bool special() const;
  bool has_credentials() const { return !username.empty() || !password.empty(); }
  // The URL Standard's serialisation: the normalised text callers store.
  std::string href() const;
};

// Parses the text. A failure is one of the reason texts: "empty host", "invalid international
// domain name", "invalid port number", "invalid IPv4 address", "invalid IPv6 address",
// "invalid domain character", "relative URL without a base". Ill-formed UTF-8 in the input
// reads as U+FFFD.
std::expected<Url, std::string> parse(std::string_view input);

// The text for logs and error details: unchanged when it parses and has no user info, query or
// fragment; otherwise the parsed URL with its user info replaced by "***" and without query or
// fragment. A text that does not parse loses everything from the first "?" or "#", its tabs and
// newlines, and whatever stands before the last "@" of its authority (which starts after the
// scheme's ":" and any slashes or backslashes).
std::string redacted(std::string_view text);

}  // namespace quarnelith::url
