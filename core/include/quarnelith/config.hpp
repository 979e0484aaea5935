// The remote configuration of a channel: the policy for server-given addresses, the sanitiser of
// server-given texts, news and community links, the release with its platform builds, and the
// validation of the whole document into a ChannelConfig.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarnelith/error.hpp"
#include "quarnelith/json/value.hpp"
#include "quarnelith/semver.hpp"
#include "quarnelith/url.hpp"
#include "quarnelith/util.hpp"

namespace quarnelith::config {

// ---- Addresses ----

// Built once at start-up from the built-in list and never changed afterwards.
struct UrlPolicy {
  // Non-empty, no surrounding white space, no trailing dot, no ASCII upper case.
  std::vector<std::string> allowed_hosts;
  // Also admits "http" and IPv4 hosts (development servers).
  bool permissive = false;
};

inline constexpr std::string_view kDownloadLocation = "download location";
inline constexpr std::string_view kLoginAddress = "login address";

// Entries of a comma-separated host list, in order, empty pieces skipped.
std::vector<std::string> parse_allowed_hosts(std::string_view list);

// The parsed URL when it passes the policy; otherwise `untrusted_url` naming the first rule that
// failed. `label` names the address's role in the user message.
Result<url::Url> check_url(const UrlPolicy& policy, std::string_view text, std::string_view label);

// `untrusted_url` with the detail "<address>: <reason>". The address is shown as given, except
// that user info is masked and query and fragment are cut, because signed addresses carry
// secrets there.
Error untrusted_url_error(std::string_view label, std::string_view text, std::string_view reason);

// Why a text is not a link that may leave the program.
struct RefusedLink {
  enum class Reason : std::uint8_t {
    Unparsable,   // not a URL at all; `detail` is the parser's text
    NotHttps,     // another scheme, or no host written between "https://" and the path
    Credentials,  // a user name or a password; `detail` is "credentials are not allowed"
  };
  Reason reason;
  std::string detail;
};

// The one rule for links that leave the program, whoever asks: https, a host written after
// exactly two slashes (a text the parser would give a host it does not name, such as
// "https:///x" or "https:x", is refused), no user name or password; any host, port, query and
// fragment allowed. The result is the parsed URL; its href() is the text to open.
std::expected<url::Url, RefusedLink> external_link(std::string_view text);

// A news or community link from the configuration: the text trimmed of white space, parsed, with
// the scheme https, a host and no user name or password; any host, query and fragment allowed.
// The result is the normalised URL text, so a text the parser reads with its host after fewer or
// more than two slashes ("https:x.test/a") is kept as the URL it names ("https://x.test/a").
std::optional<std::string> https_link(const std::optional<std::string>& text);

// ---- Texts, news and links ----

inline constexpr std::size_t kMaxNews = 50;
inline constexpr std::size_t kMaxLinks = 16;
inline constexpr std::size_t kMaxBodyParagraphs = 30;

// Trims Unicode white space, drops control characters (C0 but line feed, DEL and C1) and keeps at
// most `limit` characters. Nothing for no text or a blank one.
std::optional<std::string> clean_text(std::optional<std::string_view> text, std::size_t limit);

struct NewsItem {
  std::string id;
  std::string title;
  std::optional<std::string> summary;
  std::vector<std::string> body;
  std::optional<std::string> url;
  std::optional<std::string> image;
  std::optional<std::string> tag;
  bool pinned = false;
  bool featured = false;
  std::optional<std::string> published_at;

  bool operator==(const NewsItem&) const = default;
};

struct Link {
  std::string id;
  std::string label;
  std::optional<std::string> detail;
  std::string url;

  bool operator==(const Link&) const = default;
};

// The news or link entries not looked at yet; each reader takes entries off the front.
using Entries = std::span<const json::Value>;

// The next acceptable news item, or nothing at the end of the entries. An unreadable entry is
// logged and skipped; every other bad entry is skipped silently. Its id is claimed in `seen_ids`
// before its title is judged.
std::optional<NewsItem> next_news_item(Entries& remaining, std::set<std::string>& seen_ids,
                                       std::string_view files_base_url);

// The next acceptable link, or nothing at the end or once `links_left` is 0 (it counts down with
// every link returned). Bad entries are skipped silently.
std::optional<Link> next_link(Entries& remaining, std::set<std::string>& seen_ids, std::size_t& links_left);

// ---- Release and platform builds ----

inline constexpr std::uint64_t kMaxSeq = 9007199254740991;  // 2^53 - 1
inline constexpr std::uint64_t kMaxManifestSize = 8 * 1024 * 1024;

struct PlatformBuild {
  util::Sha256 manifest_sha256{};
  std::uint64_t manifest_size = 0;
  std::uint64_t download_size = 0;
  std::uint64_t install_size = 0;

  bool operator==(const PlatformBuild&) const = default;
};

struct Release {
  std::string version;  // exactly as received; a valid semantic version
  std::uint64_t seq = 0;
  std::optional<std::string> published_at;
  std::string notes;
  bool required = true;
  std::map<std::string, PlatformBuild> platforms;  // ascending byte order of the keys

  bool operator==(const Release&) const = default;
};

// The release member as the document gives it. The platform entries stay plain JSON values
// (pointing into the parsed document) so that a bad entry costs that entry alone.
struct RawRelease {
  std::string version;
  std::uint64_t seq = 0;
  std::optional<std::string> published_at;
  std::optional<bool> required;
  std::optional<std::string> notes;
  std::map<std::string, const json::Value*> platforms;  // the later of two equal keys
};

// A release and the build it offers for one platform.
struct ReleaseBuild {
  Release release;
  PlatformBuild build;
};

// The release, or nothing after a warning when its version or sequence number is invalid.
std::optional<Release> validate_release(const RawRelease& raw, std::string_view channel);
// One member of `platforms`, or nothing after a warning.
std::optional<PlatformBuild> next_platform_build(std::string_view key, const json::Value& value);
// 64 characters of 0-9 and a-f, else "expected 64 lowercase hex chars".
json::Parsed<util::Sha256> deserialize_sha256_hex(const json::Value& value);

// ---- The document ----

struct Maintenance {
  bool active = false;
  std::optional<std::string> message;

  bool operator==(const Maintenance&) const = default;
};

inline constexpr std::uint32_t kCurrentSchema = 1;

struct ChannelConfig {
  std::uint32_t schema = kCurrentSchema;
  std::string channel;
  std::string files_base_url;  // normalised, without trailing "/"
  std::uint64_t poll_interval_secs = 600;
  std::uint64_t download_concurrency = 64;
  Maintenance maintenance;
  std::optional<std::string> login_url;  // none: sign-in is disabled
  std::optional<semver::Version> min_launcher_version;
  std::optional<semver::Version> latest_launcher_version;
  std::optional<Release> release;
  std::vector<NewsItem> news;
  std::vector<Link> links;
};

// Validates a configuration document for the requested channel. Refusals are `invalid_config`
// or `untrusted_url`; everything else ends in a smaller configuration and warnings.
Result<ChannelConfig> parse_channel_config(std::string_view body, std::string_view channel, const UrlPolicy& policy);

// A launcher version of the document, trimmed and parsed; nothing after a warning.
std::optional<semver::Version> parse_launcher_version(std::string_view field, const std::optional<std::string>& text);

// The release and this platform's build, when the configuration has both.
std::optional<ReleaseBuild> platform_build(std::string_view platform_key, const ChannelConfig& config);

// The configuration with the document's field names (digests as lowercase hex, versions as text,
// absent values as null), for the developer tools and the page's snapshot.
nlohmann::ordered_json to_json(const ChannelConfig& config);
nlohmann::ordered_json to_json(const Release& release);
nlohmann::ordered_json to_json(const NewsItem& item);
nlohmann::ordered_json to_json(const Link& link);

// "{files_base_url}/chunks/{first two hex digits}/{64 hex digits}.zst": where a chunk is served.
std::string chunk_url(std::string_view files_base_url, const util::Sha256& sha256);

}  // namespace quarnelith::config

namespace quarnelith::error {
// The pair when present, else `no_build`.
Result<config::ReleaseBuild> ok_or_no_build(std::optional<config::ReleaseBuild> found);
}  // namespace quarnelith::error
