// The engine record as the launcher's set-up builds it.

#include "operations.hpp"
#include "quarnelith/accounts.hpp"
#include "quarnelith/build_config.hpp"
#include "quarnelith/engine.hpp"
#include "quarnelith/fsutil.hpp"
#include "quarnelith/install/build.hpp"
#include "quarnelith/instances.hpp"
#include "quarnelith/runtime/runtime.hpp"

namespace quarnelith::engine {

namespace {

namespace fs = std::filesystem;

// Stops at the first failure and leaves the directories made so far in place. One that exists
// already counts as made, so this can run on every start.
Status create_layout(const DataLayout& layout) {
  for (const fs::path& dir :
       {layout.root, layout.builds, layout.staging, layout.data, layout.logs, layout.instances, layout.cache}) {
    if (auto made = fsutil::create_dir_all(dir); !made) return made;
  }
  return {};
}

// Rows that fail their checks are logged and skipped; an engine without a key could verify
// nothing.
Result<std::vector<trust::TrustedKey>> collect_keys(const std::optional<std::vector<trust::KeyEntry>>& given) {
  // A given list replaces the built-in keys even when it is empty; the two are never joined.
  return trust::load_trusted_keys(given ? std::span<const trust::KeyEntry>(*given)
                                        : std::span<const trust::KeyEntry>(trust::builtin_manifest_keys()));
}

struct Clients {
  http::Client general;
  http::Client download;
};

// Both clients get the same user agent and options, and `permissive` is handed to the builders
// inverted. The first failure is returned and no half-filled pair leaves here.
Result<Clients> build_clients(std::string_view launcher_version, bool permissive, const http::ClientOptions& options) {
  const std::string agent = http::user_agent(launcher_version, build_config::platform_key);
  // The builders' errors already read "http client: " and the cause.
  auto general = http::build_client(agent, !permissive, options);
  if (!general) return std::unexpected(std::move(general.error()));
  auto download = http::build_download_client(agent, !permissive, options);
  if (!download) return std::unexpected(std::move(download.error()));
  return Clients{std::move(*general), std::move(*download)};
}

config::UrlPolicy url_policy(const EngineOptions& options) {
  config::UrlPolicy policy;
  // A list in the options replaces the build's own, also when it is empty.
  policy.allowed_hosts =
      options.allowed_hosts ? *options.allowed_hosts : config::parse_allowed_hosts(build_config::allowed_hosts);
  policy.permissive = options.permissive;
  return policy;
}

// Drops every slash at the end, not just one: "base//" becomes "base", and a text of slashes alone
// becomes empty, which ends the loop.
std::string without_trailing_slash(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

}  // namespace

std::shared_ptr<Engine> make_engine(EngineParts parts) {
  // Must come before the layout is moved into the engine below, since a registry made here is
  // built from parts.layout.
  std::shared_ptr<InstanceRegistry> instances =
      parts.instances ? std::move(parts.instances) : std::make_shared<InstanceRegistry>(parts.layout);
  std::string version =
      parts.launcher_version.empty() ? std::string(build_config::launcher_version) : std::move(parts.launcher_version);
  // Uses new because make_shared cannot forward designated initialisers. A null runtime falls back
  // to default_runtime(), while accounts and free_space go in as given.
  return std::shared_ptr<Engine>(new Engine{
      .layout = std::move(parts.layout),
      .state = std::move(parts.state),
      .launcher_version = std::move(version),
      .content_base_url = without_trailing_slash(std::move(parts.content_base_url)),
      .platform_key = build_config::platform_key,
      .url_policy = std::move(parts.url_policy),
      .trusted_keys = std::move(parts.trusted_keys),
      .attempt_limit = kAttemptLimit,
      .general_client = std::move(parts.general_client),
      .download_client = std::move(parts.download_client),
      .instances = std::move(instances),
      .runtime = parts.runtime ? std::move(parts.runtime) : default_runtime(),
      .accounts = std::move(parts.accounts),
      .free_space = std::move(parts.free_space),
  });
}

// The directories are made before anything is loaded from the layout. A failure of the layout, the
// state, the clients or the keys ends the load; the registry and the accounts are passed on
// without a check here.
Result<std::shared_ptr<Engine>> load_engine(EngineOptions options) {
  const DataLayout layout = DataLayout::under(options.root);
  if (auto made = create_layout(layout); !made) return std::unexpected(std::move(made.error()));
  auto state = state::load_state(layout);
  if (!state) return std::unexpected(std::move(state.error()));
  auto registry = instances::load_registry(layout);
  auto accounts = accounts::load_accounts_file(layout, options.skip_keychain);
  // Settled here because the user agent needs the version before make_engine applies the same
  // fallback.
  const std::string version =
      options.launcher_version.empty() ? std::string(build_config::launcher_version) : options.launcher_version;
  auto clients = build_clients(version, options.permissive, options.client_options);
  if (!clients) return std::unexpected(std::move(clients.error()));
  auto keys = collect_keys(options.keys);
  if (!keys) return std::unexpected(std::move(keys.error()));
  install::raise_fd_limit();

  // The fields are evaluated in the order written, so content_base_url has left the options when
  // url_policy reads them; that works because url_policy looks only at allowed_hosts and
  // permissive.
  return make_engine({
      .layout = layout,
      .state = std::move(*state),
      .trusted_keys = std::move(*keys),
      .general_client = std::move(clients->general),
      .download_client = std::move(clients->download),
      .content_base_url = std::move(options.content_base_url),
      .launcher_version = version,
      .url_policy = url_policy(options),
      .instances = std::move(registry),
      .runtime = std::make_shared<runtime::Runtime>(std::move(options.runtime_options)),
      .accounts = std::move(accounts),
  });
}

}  // namespace quarnelith::engine
