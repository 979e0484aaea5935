// qcore fetch-config: one configuration fetch as the launcher makes it, leaving the cache file
// behind as the launcher would.
#include <fmt/format.h>

#include "qcore.hpp"
#include "quarnelith/build_config.hpp"
#include "quarnelith/config.hpp"
#include "quarnelith/error_json.hpp"
#include "quarnelith/fsutil.hpp"
#include "quarnelith/http.hpp"
#include "quarnelith/remote.hpp"
#include "quarnelith/state.hpp"

namespace qcore {
namespace {

namespace q = quarnelith;

// Both clients of this kind are described by options that stay at their defaults unless --ca names
// a file. The permissive flag is passed on inverted, so leaving it out hands build_client true.
q::Result<q::http::Client> client_for(const std::string& user_agent, bool permissive,
                                      const std::optional<std::string>& ca_file) {
  q::http::ClientOptions options;
  if (ca_file) options.extra_ca_file = *ca_file;
  return q::http::build_client(user_agent, !permissive, options);
}

// Expects a successful fetch: fetched.config is dereferenced without a test.
nlohmann::ordered_json outcome_json(const q::remote::FetchedConfig& fetched) {
  nlohmann::ordered_json out;
  out["source"] = q::remote::source_name(fetched.source);
  out["fetched_at"] = fetched.fetched_at;
  // The key is present either way, with null when nothing went wrong. Both branches name
  // ordered_json because the conditional needs one common type.
  out["fallback_error"] = fetched.fallback_error
                              ? nlohmann::ordered_json(q::error::to_page_json(*fetched.fallback_error))
                              : nlohmann::ordered_json(nullptr);
  out["config"] = q::config::to_json(*fetched.config);
  return out;
}

int fetch_config(ArgReader& args) {
  auto root = args.required("root");
  if (!root) return print_error(root.error());
  auto base_url = args.required("base-url");
  if (!base_url) return print_error(base_url.error());
  auto channel = args.required("channel");
  if (!channel) return print_error(channel.error());
  const std::string allowed = args.option("allowed").value_or(q::build_config::allowed_hosts);
  const bool permissive = args.flag("permissive");
  const auto ca_file = args.option("ca");
  // Called after the last option has been read and before the first directory is made, so a
  // command line that it rejects leaves nothing behind on disk.
  if (auto done = args.finish(); !done) return print_error(done.error());

  const auto layout = q::DataLayout::under(*root);
  // Made before load_state and the fetch, which are both handed paths from this layout; the first
  // failure ends the command.
  for (const auto& dir : {layout.root, layout.cache}) {
    if (auto made = q::fsutil::create_dir_all(dir); !made) return print_error(made.error());
  }
  auto store = q::state::load_state(layout);
  if (!store) return print_error(store.error());
  const std::string user_agent = q::http::user_agent(q::build_config::launcher_version, q::build_config::platform_key);
  auto general = client_for(user_agent, permissive, ca_file);
  if (!general) return print_error(general.error());

  // The same permissive value reaches the client and the URL policy, so the two cannot disagree
  // about how strict this run is.
  const q::config::UrlPolicy policy{q::config::parse_allowed_hosts(allowed), permissive};
  // A result that carries a fallback_error still counts as success here: it is printed through
  // print_json with the error inside, and print_error is kept for a fetch that yields no
  // configuration.
  auto fetched = q::remote::fetch_config({*general, *base_url, policy, layout.cache, *store}, *channel);
  if (!fetched) return print_error(fetched.error());
  return print_json(outcome_json(*fetched));
}

const Registration fetch_config_command(
    "fetch-config", "--root DIR --base-url URL --channel C [--allowed LIST] [--permissive] [--ca FILE]", fetch_config);

}  // namespace
}  // namespace qcore
