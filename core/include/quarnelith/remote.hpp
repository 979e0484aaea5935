// The configuration of a channel fetched from the content endpoint, and the last good copy of it
// kept per channel in the data root's `cache` directory for offline use and conditional requests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quarnelith/config.hpp"
#include "quarnelith/error.hpp"
#include "quarnelith/json/value.hpp"

namespace quarnelith {
namespace http {
class Client;
}
namespace state {
class StateStore;
}
}  // namespace quarnelith

namespace quarnelith::remote {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kConfigBodyLimit = 2 * 1024 * 1024;
inline constexpr std::string_view kConfigLabel = "configuration";

// 1 to 32 bytes of lowercase ASCII letters, digits and "-", the first not a "-".
bool is_valid_channel_name(std::string_view channel);

// One channel's cache file, "config-{channel}.json".
struct CachedConfig {
  std::optional<std::string> etag;  // the entity tag that came with `body`
  std::int64_t fetched_at = 0;      // epoch ms of the server's last confirmation of `body`
  std::string body;                 // the document exactly as the server sent it

  bool operator==(const CachedConfig&) const = default;
};

// A cache file with its body validated for the channel.
struct LoadedCache {
  CachedConfig cached;
  config::ChannelConfig config;
};

enum class ConfigSource { Network, Cache };
// "network" or "cache".
std::string_view source_name(ConfigSource source);

struct FetchedConfig {
  std::shared_ptr<const config::ChannelConfig> config;
  std::int64_t fetched_at = 0;  // now for a network result, the cache's time for a cache result
  ConfigSource source = ConfigSource::Network;
  std::optional<Error> fallback_error;  // with source cache: why the network result was not had
};

// The cache file of a channel; `invalid_channel` for a name that is not a channel name, since it
// becomes part of the file name.
Result<fs::path> cached_config_path(const fs::path& cache_dir, std::string_view channel);

json::Parsed<CachedConfig> parse_cached_config(std::string_view text);

// The channel's cache file when it exists, parses and holds a configuration valid for the channel
// under the policy; nothing otherwise (a damaged file is quarantined, an invalid one logged and
// left in place, an invalid channel name never touches the disk).
std::optional<LoadedCache> load_cached_config(const fs::path& cache_dir, const config::UrlPolicy& policy,
                                              std::string_view channel);

Status save_cached_config(const fs::path& path, const CachedConfig& cached);

// What a configuration fetch works with, borrowed from the caller for the length of the call.
struct ConfigEndpoint {
  const http::Client& client;       // the general client
  std::string_view base_url;        // the content endpoint, without a trailing "/"
  const config::UrlPolicy& policy;  // what the document's addresses must satisfy
  const fs::path& cache_dir;        // where the channel's cache file lives
  const state::StateStore& state;   // holds the install id sent with the request
};

// Fetches the channel's configuration with the general client, asking only for a changed
// document when a valid cache exists, and falls back to that cache when the server cannot give a
// usable answer (but not when it says the channel does not exist). Blocks until done.
Result<FetchedConfig> fetch_config(const ConfigEndpoint& endpoint, std::string_view channel);

// ---- Server status ----

inline constexpr std::uint64_t kStatusBodyLimit = 16'384;
inline constexpr std::string_view kStatusLabel = "server status";
// A status document older than this, measured against the server's clock, is stale.
inline constexpr std::int64_t kStatusFreshnessMs = 180'000;
// Larger player counts are not believed.
inline constexpr std::uint64_t kMaxPlayers = 1'000'000;

enum class StatusVerdict { Online, Offline, None };

// The judged status document of a channel.
struct ServerStatus {
  StatusVerdict verdict = StatusVerdict::None;
  std::optional<std::uint64_t> players;   // only with an online verdict
  std::optional<std::string> updated_at;  // the document's time exactly as received
  bool operator==(const ServerStatus&) const = default;
};

// "{files_base_url}/status/{channel}.json".
std::string status_url(const config::ChannelConfig& config);

// An HTTP-date (IMF-fixdate, RFC 850 or asctime form) in epoch milliseconds; nothing unless it is
// a real calendar date of the years 1970 to 9999 whose day name matches.
std::optional<std::int64_t> parse_http_date(std::string_view text);

// The verdict on a status body: `invalid_status` when it is not a status document or its time is
// not RFC 3339. The reference time is the server's clock when known, else `local_now_ms`.
Result<ServerStatus> judge_status(std::string_view body, std::optional<std::int64_t> server_time_ms,
                                  std::int64_t local_now_ms);

// GETs the channel's status document and judges it; a 404 is the verdict none. Blocks until done.
Result<ServerStatus> fetch_status(const http::Client& client, const config::ChannelConfig& config);

}  // namespace quarnelith::remote
