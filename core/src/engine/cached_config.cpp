// The engine's ways to a channel's configuration and server status.
#include <memory>
#include <utility>

#include "quarnelith/engine.hpp"

namespace quarnelith {

// Connects the engine's clients, paths and state to the remote calls for configuration and server
// status. The cached path uses no client and yields nothing when the channel name is invalid or
// the load fails.
Result<remote::ServerStatus> Engine::fetch_status(const config::ChannelConfig& config) const {
  return remote::fetch_status(general_client, config);
}

namespace engine {

remote::ConfigEndpoint config_endpoint(const Engine& engine) {
  return {engine.general_client, engine.content_base_url, engine.url_policy, engine.layout.cache, engine.state};
}

std::optional<remote::FetchedConfig> cached_config_for_channel(const Engine& engine, std::string_view channel) {
  // Tested before the name reaches the cache lookup.
  if (!remote::is_valid_channel_name(channel)) return std::nullopt;
  auto loaded = remote::load_cached_config(engine.layout.cache, engine.url_policy, channel);
  if (!loaded) return std::nullopt;
  // Only the config member is moved out, so reading fetched_at from the same result afterwards is
  // fine.
  return remote::FetchedConfig{std::make_shared<const config::ChannelConfig>(std::move(loaded->config)),
                               loaded->cached.fetched_at, remote::ConfigSource::Cache, std::nullopt};
}

}  // namespace engine
}  // namespace quarnelith
