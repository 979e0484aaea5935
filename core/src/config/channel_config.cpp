// The configuration document of a channel and its validation into a ChannelConfig.
#include <algorithm>

#include <fmt/format.h>

#include "entries.hpp"
#include "quarnelith/config.hpp"
#include "quarnelith/json/record.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/text.hpp"

namespace quarnelith::config {
namespace {

// In the raw structs an unset optional means the document gave no value. Defaults and ranges are
// applied later, in parse_channel_config, so the readers only judge shape and type.
struct RawDownload {
  std::optional<std::uint64_t> concurrency;
};

struct RawMaintenance {
  std::optional<bool> active;
  std::optional<std::string> message;
};

// Versions stay text here so that a malformed one can be dropped with a warning by
// parse_launcher_version instead of failing the whole document.
struct RawLauncher {
  std::optional<std::string> min_version;
  std::optional<std::string> latest_version;
};

struct RawAuth {
  std::optional<std::string> login_url;
};

// The news and links arrays stay plain values inside the parsed document, judged entry by entry.
struct RawConfig {
  // Zero doubles as the mark of a missing schema: parse_channel_config refuses it, whether it was
  // left out or written as 0.
  std::uint32_t schema = 0;
  std::string channel;
  std::string files_base_url;
  std::optional<std::uint64_t> poll_interval_secs;
  std::optional<RawDownload> download;
  std::optional<RawMaintenance> maintenance;
  std::optional<RawLauncher> launcher;
  std::optional<RawAuth> auth;
  std::optional<RawRelease> release;
  // Entries are views into the parsed document, not copies, so a RawConfig must not outlive the
  // tree it was read from.
  Entries news;
  Entries links;
};

// Unlike a news item or a link, a nested record that fails to read fails the whole configuration.
json::Parsed<RawDownload> read_download(const json::Value& value) {
  static const std::vector<json::Field<RawDownload>> fields = {
      json::optional_field("concurrency", &RawDownload::concurrency, json::read_u64),
  };
  return json::read_record<RawDownload>(value, "struct RawDownload", fields);
}

json::Parsed<RawMaintenance> read_maintenance(const json::Value& value) {
  static const std::vector<json::Field<RawMaintenance>> fields = {
      json::optional_field("active", &RawMaintenance::active, json::read_bool),
      json::optional_field("message", &RawMaintenance::message, json::read_string),
  };
  return json::read_record<RawMaintenance>(value, "struct RawMaintenance", fields);
}

json::Parsed<RawLauncher> read_launcher(const json::Value& value) {
  static const std::vector<json::Field<RawLauncher>> fields = {
      json::optional_field("min_version", &RawLauncher::min_version, json::read_string),
      json::optional_field("latest_version", &RawLauncher::latest_version, json::read_string),
  };
  return json::read_record<RawLauncher>(value, "struct RawLauncher", fields);
}

json::Parsed<RawAuth> read_auth(const json::Value& value) {
  static const std::vector<json::Field<RawAuth>> fields = {
      json::optional_field("login_url", &RawAuth::login_url, json::read_string),
  };
  return json::read_record<RawAuth>(value, "struct RawAuth", fields);
}

// `platforms` must be an object; its members stay plain values, the later of two equal keys wins.
json::Parsed<void> read_platforms(const json::Value& value, RawRelease& release) {
  if (value.type != json::Type::Object) return std::unexpected(json::invalid_type(value, "a map"));
  // Stores the address of the value inside the parsed tree, so the release is usable only while
  // that tree lives. insert_or_assign is what lets a later equal key replace an earlier one;
  // insert would keep the first.
  for (const auto& member : value.members) release.platforms.insert_or_assign(member.key, &member.value);
  return {};
}

// A document may leave the release out, but one that is present must carry both version and seq.
json::Parsed<RawRelease> read_release(const json::Value& value) {
  using json::Presence;
  static const std::vector<json::Field<RawRelease>> fields = {
      json::field("version", Presence::Required, &RawRelease::version, json::read_string),
      json::field("seq", Presence::Required, &RawRelease::seq, json::read_u64),
      json::optional_field("published_at", &RawRelease::published_at, json::read_string),
      json::optional_field("required", &RawRelease::required, json::read_bool),
      json::optional_field("notes", &RawRelease::notes, json::read_string),
      json::Field<RawRelease>{"platforms", Presence::Defaulted, read_platforms},
  };
  return json::read_record<RawRelease>(value, "struct RawRelease", fields);
}

// Builds the field for an array of entries. The pointer to member is captured by value, so one
// reader serves both news and links and stays valid inside the static table.
json::Field<RawConfig> entries_field(std::string_view name, Entries RawConfig::*member) {
  return json::Field<RawConfig>{name, json::Presence::Optional,
                                [member](const json::Value& value, RawConfig& raw) -> json::Parsed<void> {
                                  if (value.type != json::Type::Array) {
                                    return std::unexpected(json::invalid_type(value, "a sequence"));
                                  }
                                  // Only the array itself is checked. Its elements are left
                                  // unread, so a malformed entry is dropped later by
                                  // next_news_item or next_link and cannot fail the document.
                                  raw.*member = Entries(value.items);
                                  return {};
                                }};
}

const std::vector<json::Field<RawConfig>>& config_fields() {
  using json::Presence;
  // The schema and channel are Defaulted rather than Required, so a missing one is reported by the
  // later checks in parse_channel_config, with their own message.
  static const std::vector<json::Field<RawConfig>> fields = {
      json::field("schema", Presence::Defaulted, &RawConfig::schema, json::read_u32),
      json::field("channel", Presence::Defaulted, &RawConfig::channel, json::read_string),
      json::field("files_base_url", Presence::Defaulted, &RawConfig::files_base_url, json::read_string),
      json::optional_field("poll_interval_secs", &RawConfig::poll_interval_secs, json::read_u64),
      json::optional_field("download", &RawConfig::download, read_download),
      json::optional_field("maintenance", &RawConfig::maintenance, read_maintenance),
      json::optional_field("launcher", &RawConfig::launcher, read_launcher),
      json::optional_field("auth", &RawConfig::auth, read_auth),
      json::optional_field("release", &RawConfig::release, read_release),
      entries_field("news", &RawConfig::news),
      entries_field("links", &RawConfig::links),
  };
  return fields;
}

Result<std::string> files_base(const UrlPolicy& policy, std::string_view given) {
  auto checked = check_url(policy, text::trim_white_space(given), kDownloadLocation);
  if (!checked) return std::unexpected(std::move(checked.error()));
  std::string base = checked->href();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Has three outcomes: no address when the key is missing or blank, an error when the address
// breaks the policy, and otherwise the parser's spelling of the address. A bad login address
// therefore fails the configuration, while a blank one does not.
Result<std::optional<std::string>> login_address(const UrlPolicy& policy, const std::optional<RawAuth>& auth) {
  if (!auth || !auth->login_url) return std::nullopt;
  const std::string_view trimmed = text::trim_white_space(*auth->login_url);
  if (trimmed.empty()) return std::nullopt;
  auto checked = check_url(policy, trimmed, kLoginAddress);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return checked->href();
}

// The limit counts accepted items, so dropped entries do not use up places. `entries` is a view
// passed by value; consuming it leaves the caller's view as it was.
std::vector<NewsItem> read_news(Entries entries, std::string_view files_base_url) {
  std::vector<NewsItem> news;
  std::set<std::string> seen_ids;
  while (news.size() < kMaxNews) {
    auto item = next_news_item(entries, seen_ids, files_base_url);
    if (!item) break;
    news.push_back(std::move(*item));
  }
  return news;
}

std::vector<Link> read_links(Entries entries) {
  std::vector<Link> links;
  std::set<std::string> seen_ids;
  // next_link lowers this count for each link it accepts and returns nothing once it reaches zero,
  // which ends the loop.
  std::size_t left = kMaxLinks;
  while (auto link = next_link(entries, seen_ids, left)) links.push_back(std::move(*link));
  return links;
}

}  // namespace

// Returns nothing for both a missing and an unparsable version; only the latter is logged. Neither
// fails the configuration.
std::optional<semver::Version> parse_launcher_version(std::string_view field, const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto version = semver::parse(text::trim_white_space(*text));
  if (!version) {
    log::warn(detail::kTarget, "config launcher.{} {} ignored: {}", field, text::quoted_cut(*text), version.error());
    return std::nullopt;
  }
  return std::move(*version);
}

// Works in two stages. Shape, schema, channel and the two addresses are strict, and the first
// failure is returned. What follows is lenient: numbers are clamped, and bad launcher versions,
// news items and links are dropped.
Result<ChannelConfig> parse_channel_config(std::string_view body, std::string_view channel, const UrlPolicy& policy) {
  // The tree has to stay alive until the end of this function, since the news, links and platforms
  // in `raw` refer into it.
  auto tree = json::parse(body);
  if (!tree) return std::unexpected(error::with_json_detail(error::raise("invalid_config"), tree.error()));
  auto raw = json::read_record<RawConfig>(*tree, "struct RawConfig", config_fields());
  if (!raw) return std::unexpected(error::with_json_detail(error::raise("invalid_config"), raw.error()));

  if (raw->schema == 0) return std::unexpected(error::raise("invalid_config", fmt::format("schema {}", raw->schema)));
  if (raw->schema > kCurrentSchema) {
    log::warn(detail::kTarget, "config schema {} is newer than {}; reading known fields only", raw->schema,
              kCurrentSchema);
  }
  // The comparison is exact, with no trimming or case folding, so a document meant for another
  // channel is refused before any of its addresses are used.
  if (raw->channel != channel) {
    return std::unexpected(error::raise("invalid_config", fmt::format("config is for channel {}, expected {}",
                                                                      text::quoted_cut(raw->channel), channel)));
  }

  ChannelConfig config;
  config.schema = raw->schema;
  config.channel = raw->channel;
  // Must be settled before the news is read, because images are checked against this base.
  auto base = files_base(policy, raw->files_base_url);
  if (!base) return std::unexpected(std::move(base.error()));
  config.files_base_url = std::move(*base);
  auto login = login_address(policy, raw->auth);
  if (!login) return std::unexpected(std::move(login.error()));
  config.login_url = std::move(*login);

  // A missing interval becomes 600; a given 5 is raised to 60 and 100000 is lowered to 86400.
  config.poll_interval_secs = std::clamp<std::uint64_t>(raw->poll_interval_secs.value_or(600), 60, 86400);
  // A missing download block and a block without concurrency both end up as 64. A given 0 becomes
  // 1 and 1000 becomes 256.
  const auto concurrency = raw->download ? raw->download->concurrency : std::nullopt;
  config.download_concurrency = std::clamp<std::uint64_t>(concurrency.value_or(64), 1, 256);
  if (raw->maintenance) {
    // A maintenance block without `active` does not turn maintenance on, even when it carries a
    // message.
    config.maintenance.active = raw->maintenance->active.value_or(false);
    config.maintenance.message = clean_text(raw->maintenance->message, 500);
  }
  if (raw->launcher) {
    config.min_launcher_version = parse_launcher_version("min_version", raw->launcher->min_version);
    config.latest_launcher_version = parse_launcher_version("latest_version", raw->launcher->latest_version);
  }
  if (raw->release) config.release = validate_release(*raw->release, channel);
  // Passes the normalized base, not the document's text: the image check compares prefixes
  // character by character, so a leftover trailing slash would make it refuse valid images.
  config.news = read_news(raw->news, config.files_base_url);
  config.links = read_links(raw->links);
  return config;
}

}  // namespace quarnelith::config
