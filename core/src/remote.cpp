/*
 * Fetches a channel's configuration over HTTP and keeps the last good answer on disk for times
 * when the server can't give one. fetch_config checks the channel name, loads the cached document
 * into an Attempt, and hands that to request. A 200 is parsed and then cached, a 304 renews the
 * cached copy, and every other outcome is an error for fall_back, which answers from the cache if
 * there is one. Failing to write the cache is only logged and doesn't fail the fetch.
 */
#include "quarnelith/json/record.hpp"
#include "quarnelith/json/write.hpp"
#include "quarnelith/remote.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quarnelith/fsutil.hpp"
#include "quarnelith/http.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/state.hpp"
#include "quarnelith/text.hpp"
#include "quarnelith/url.hpp"
#include "quarnelith/util.hpp"

namespace quarnelith::remote {
namespace {

constexpr std::string_view kTarget = "quarnelith_core::remote";

// What a header value may hold: visible ASCII, blanks and tabs. Anything else could end the
// header line early or be refused by the server.
bool is_header_text(std::string_view text) {
  // Bytes from 0x80 up fail whether char is signed or not: as negative values they are below 0x20,
  // as positive ones above 0x7e. Empty text passes.
  return std::ranges::all_of(text, [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

// The keys have to match the ones save_cached_config writes, since this list is what reads its
// files back.
std::vector<json::Field<CachedConfig>> cached_config_fields() {
  return {
      json::optional_field<CachedConfig, std::string>("etag", &CachedConfig::etag, json::read_string),
      json::field<CachedConfig, std::int64_t>("fetched_at", json::Presence::Required, &CachedConfig::fetched_at,
                                              json::read_i64),
      json::field<CachedConfig, std::string>("body", json::Presence::Required, &CachedConfig::body, json::read_string),
  };
}

// What one fetch_config call carries through its helpers. The endpoint and the channel are
// borrowed, so an Attempt must not outlive that call's arguments.
struct Attempt {
  const ConfigEndpoint& endpoint;
  std::string_view channel;
  std::string url;
  std::optional<LoadedCache> cache;
  fs::path cache_path;
};

void save_or_warn(const fs::path& path, const CachedConfig& cached) {
  if (auto saved = save_cached_config(path, cached); !saved)
    log::warn(kTarget, "config cache: {}", saved.error().text());
}

Result<FetchedConfig> accept_new_document(Attempt& attempt, http::Response& response) {
  std::optional<std::string> etag = response.header("ETag");
  // An unusable tag costs only the later 304 shortcut, so the document is still accepted without
  // it.
  if (etag && !is_header_text(*etag)) etag.reset();
  auto body = http::read_body_limited(response, kConfigBodyLimit, kConfigLabel);
  if (!body) return std::unexpected(std::move(body.error()));
  // Parsing comes before saving, so a document that is refused here leaves the previous cache file
  // in place for fall_back.
  auto parsed = config::parse_channel_config(*body, attempt.channel, attempt.endpoint.policy);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  std::int64_t now = util::now_ms();
  // The body is stored as a JSON string, which has to be valid UTF-8.
  if (!text::is_valid_utf8(*body)) return std::unexpected(error::raise("invalid_config_utf8"));
  save_or_warn(attempt.cache_path, CachedConfig{std::move(etag), now, std::move(*body)});
  return FetchedConfig{
      std::make_shared<const config::ChannelConfig>(std::move(*parsed)), now, ConfigSource::Network, {}};
}

// A 304 brings no body, so the tag and body are written back unchanged with a new fetched_at. The
// source is Network because the server has just vouched for the content. The config is moved out
// of the attempt, which is fine as this path can't fail and so fall_back never runs after it.
Result<FetchedConfig> confirm_cached_document(Attempt& attempt) {
  std::int64_t now = util::now_ms();
  LoadedCache& cache = *attempt.cache;
  save_or_warn(attempt.cache_path, CachedConfig{cache.cached.etag, now, cache.cached.body});
  return FetchedConfig{
      std::make_shared<const config::ChannelConfig>(std::move(cache.config)), now, ConfigSource::Network, {}};
}

Result<FetchedConfig> request(Attempt& attempt) {
  std::vector<http::Header> headers = {{"X-Quarnelith-Install", state::install_id(attempt.endpoint.state)}};
  // The tag comes from a file on disk, so it is checked again before it goes into a header.
  if (attempt.cache && attempt.cache->cached.etag && is_header_text(*attempt.cache->cached.etag)) {
    headers.push_back({"If-None-Match", *attempt.cache->cached.etag});
  }
  auto response = attempt.endpoint.client.fetch({.method = "GET", .url = attempt.url, .headers = std::move(headers)});
  if (!response) return std::unexpected(std::move(response.error()));
  int status = response->status();
  if (status == 200) return accept_new_document(attempt, *response);
  // Without a cached document there is nothing a 304 could confirm, so it ends up as an HTTP error
  // below.
  if (status == 304 && attempt.cache) return confirm_cached_document(attempt);
  // Details name the request without any query part, where signed addresses keep their secrets.
  if (status == 404) {
    return std::unexpected(error::raise_with("unknown_channel", {attempt.channel}, url::redacted(attempt.url)));
  }
  return std::unexpected(error::from_http_status(status, fmt::format("GET {}", url::redacted(attempt.url))));
}

// Only unknown_channel removes the cache: the server has said that the channel doesn't exist.
// Other failures, including a new document that didn't parse, use the cached config with its old
// fetched_at and hand the failure along, so the caller can tell why the data is not current.
Result<FetchedConfig> fall_back(Attempt& attempt, Error failure) {
  if (failure.code == "unknown_channel") {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing and hiding the real failure.
    fs::remove(attempt.cache_path, ignored);
    return std::unexpected(std::move(failure));
  }
  if (!attempt.cache) return std::unexpected(std::move(failure));
  log::warn(kTarget, "config for {} unavailable, using cache: {}", attempt.channel, failure.text());
  LoadedCache& cache = *attempt.cache;
  return FetchedConfig{std::make_shared<const config::ChannelConfig>(std::move(cache.config)), cache.cached.fetched_at,
                       ConfigSource::Cache, std::move(failure)};
}

}  // namespace

// The name becomes part of a file name and of a URL path, so slashes, dots and blanks are out.
// "beta-2" passes; "-beta", "Beta" and a name of 33 characters do not.
bool is_valid_channel_name(std::string_view channel) {
  if (channel.empty() || channel.size() > 32 || channel.front() == '-') return false;
  return std::ranges::all_of(channel,
                             [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

std::string_view source_name(ConfigSource source) { return source == ConfigSource::Network ? "network" : "cache"; }

Result<fs::path> cached_config_path(const fs::path& cache_dir, std::string_view channel) {
  if (!is_valid_channel_name(channel)) return std::unexpected(error::raise_with("invalid_channel", {channel}));
  return cache_dir / fmt::format("config-{}.json", channel);
}

json::Parsed<CachedConfig> parse_cached_config(std::string_view text) {
  return json::parse_record<CachedConfig>(text, "struct CachedConfig", cached_config_fields());
}

std::optional<LoadedCache> load_cached_config(const fs::path& cache_dir, const config::UrlPolicy& policy,
                                              std::string_view channel) {
  auto path = cached_config_path(cache_dir, channel);
  if (!path) return std::nullopt;
  auto read = fsutil::read_or_quarantine<CachedConfig>(*path, parse_cached_config);
  if (!read || !*read) return std::nullopt;
  // The file holds the document as raw text, so it is parsed anew under the policy in force now. A
  // body that was accepted under another policy can be refused here, and then counts as no cache.
  auto parsed = config::parse_channel_config((*read)->body, channel, policy);
  if (!parsed) {
    log::warn(kTarget, "cached config for {} is unusable: {}", channel, parsed.error().text());
    return std::nullopt;
  }
  return LoadedCache{std::move(**read), std::move(*parsed)};
}

Status save_cached_config(const fs::path& path, const CachedConfig& cached) {
  nlohmann::ordered_json document;
  document["etag"] = cached.etag ? nlohmann::ordered_json(*cached.etag) : nlohmann::ordered_json(nullptr);
  document["fetched_at"] = cached.fetched_at;
  document["body"] = cached.body;
  auto text = json::dump_pretty(document);
  if (!text) return std::unexpected(error::internal_from(text.error()));
  return fsutil::write_atomic(path, *text);
}

Result<FetchedConfig> fetch_config(const ConfigEndpoint& endpoint, std::string_view channel) {
  // This check must come first: the value() call below relies on cached_config_path accepting the
  // same name.
  if (!is_valid_channel_name(channel)) return std::unexpected(error::raise_with("invalid_channel", {channel}));
  Attempt attempt{endpoint, channel, fmt::format("{}/v1/config/{}", endpoint.base_url, channel),
                  load_cached_config(endpoint.cache_dir, endpoint.policy, channel),
                  cached_config_path(endpoint.cache_dir, channel).value()};
  auto result = request(attempt);
  if (result) return result;
  return fall_back(attempt, std::move(result.error()));
}

}  // namespace quarnelith::remote
