// libFuzzer target: any byte string through the configuration validation. Besides crashes and
// sanitizer reports it checks that an accepted configuration keeps its bounds and can be written.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quarnelith/config.hpp"
#include "quarnelith/log.hpp"

namespace {

using quarnelith::config::ChannelConfig;

void check_bounds(const ChannelConfig& config) {
  namespace config = quarnelith::config;
  const bool ok = config.schema >= 1 && config.channel == "live" && !config.files_base_url.ends_with('/') &&
                  config.poll_interval_secs >= 60 && config.poll_interval_secs <= 86400 &&
                  config.download_concurrency >= 1 && config.download_concurrency <= 256 &&
                  config.news.size() <= config::kMaxNews && config.links.size() <= config::kMaxLinks &&
                  (!config.release || (config.release->seq >= 1 && config.release->seq <= config::kMaxSeq));
  if (!ok) std::abort();
  for (const auto& item : config.news) {
    if (item.body.size() > config::kMaxBodyParagraphs) std::abort();
  }
  // Every kept text must be valid UTF-8, or writing the picture would throw.
  (void)config::to_json(config).dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    quarnelith::log::set_stderr(false);
    return true;
  }();
  (void)quiet;
  static const quarnelith::config::UrlPolicy strict{{"pinewick.test"}, false};
  static const quarnelith::config::UrlPolicy permissive{{"pinewick.test", "10.0.0.1"}, true};
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // The first byte picks the policy so both paths get explored from one corpus.
  const auto& policy = (size > 0 && (data[0] & 1)) ? permissive : strict;
  if (auto parsed = quarnelith::config::parse_channel_config(body, "live", policy)) check_bounds(*parsed);
  return 0;
}
