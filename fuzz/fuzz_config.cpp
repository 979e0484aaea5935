// libFuzzer target: any byte string through the configuration validation. Besides crashes and
// sanitizer reports it checks that an accepted configuration keeps its bounds and can be written.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quarnelith/config.hpp"
#include "quarnelith/log.hpp"

namespace {

namespace config = quarnelith::config;

void check_bounds(const config::ChannelConfig& parsed) {
  const auto& c = parsed;
  const bool ok = c.schema >= 1 && c.channel == "live" && !c.files_base_url.ends_with('/') &&
                  c.poll_interval_secs >= 60 && c.poll_interval_secs <= 86400 && c.download_concurrency >= 1 &&
                  c.download_concurrency <= 256 && c.news.size() <= config::kMaxNews &&
                  c.links.size() <= config::kMaxLinks &&
                  (!c.release || (c.release->seq >= 1 && c.release->seq <= config::kMaxSeq));
  if (!ok) std::abort();
  for (const auto& item : c.news) {
    if (item.body.size() > config::kMaxBodyParagraphs) std::abort();
  }
  // Every kept text must be valid UTF-8, or writing the picture would throw.
  (void)config::to_json(c).dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    quarnelith::log::set_stderr(false);
    return true;
  }();
  (void)quiet;
  static const config::UrlPolicy strict{{"pinewick.test"}, false};
  static const config::UrlPolicy permissive{{"pinewick.test", "10.0.0.1"}, true};
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // The first byte picks the policy so both paths get explored from one corpus.
  const auto& policy = (size > 0 && (data[0] & 1)) ? permissive : strict;
  if (auto parsed = config::parse_channel_config(body, "live", policy)) check_bounds(*parsed);
  return 0;
}
