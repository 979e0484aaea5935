#include <memory>
#include <utility>

#include "quarnelith/engine.hpp"

namespace quarnelith::engine {

std::optional<remote::FetchedConfig> cached_config_for_channel(const Engine& engine, std::string_view channel) {
  if (!remote::is_valid_channel_name(channel)) return std::nullopt;
  auto loaded = remote::load_cached_config(engine.layout.cache, engine.url_policy, channel);
  if (!loaded) return std::nullopt;
  return remote::FetchedConfig{std::make_shared<const config::ChannelConfig>(std::move(loaded->config)),
                               loaded->cached.fetched_at, remote::ConfigSource::Cache, std::nullopt};
}

}  // namespace quarnelith::engine
