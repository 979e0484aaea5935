// The one engine record, the factory that puts it together, the set-up that loads its parts, and
// the engine operations that work on it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarnelith/config.hpp"
#include "quarnelith/http.hpp"
#include "quarnelith/install/context.hpp"
#include "quarnelith/install/finalize.hpp"
#include "quarnelith/instances.hpp"
#include "quarnelith/layout.hpp"
#include "quarnelith/progress.hpp"
#include "quarnelith/remote.hpp"
#include "quarnelith/runtime/cancel.hpp"
#include "quarnelith/runtime/runtime.hpp"
#include "quarnelith/state.hpp"
#include "quarnelith/trust.hpp"

namespace quarnelith {

namespace install {
struct ReuseSource;
}
class AccountStore;

// Shared by reference for the whole run. Only the install state changes after set-up, and only
// through its own operations; every other field is fixed once the record is built.
struct Engine {
  DataLayout layout;
  state::StateStore state;
  std::string launcher_version;
  std::string content_base_url;  // without a trailing "/"
  std::string platform_key;      // "linux-x86_64"
  config::UrlPolicy url_policy;
  std::vector<trust::TrustedKey> trusted_keys;  // never empty
  std::uint32_t attempt_limit = 6;              // most attempts of one download
  http::Client general_client;                  // configuration, server status, sign-in
  http::Client download_client;                 // manifests and chunks
  std::shared_ptr<InstanceRegistry> instances;  // the running games
  // Pools, clock and random source of every operation; null: one default runtime per process.
  std::shared_ptr<runtime::Runtime> runtime;
  std::shared_ptr<AccountStore> accounts;  // the signed-in players and the selected one; null: none
  // Free space of the file system holding a path; null: the file system's own answer. Tests
  // replace it to run out of space on purpose.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;

  // The channel's server status through the general client (remote::fetch_status).
  Result<remote::ServerStatus> fetch_status(const config::ChannelConfig& config) const;
};

namespace engine {

inline constexpr std::uint32_t kAttemptLimit = 6;

// The records the configuration fetch takes, borrowed from the engine.
remote::ConfigEndpoint config_endpoint(const Engine& engine);

// The channel's cached configuration with source cache, or nothing when the name is not a channel
// name or the cache holds no usable configuration. Never fails; logs only what the cache reader
// rejects.
std::optional<remote::FetchedConfig> cached_config_for_channel(const Engine& engine, std::string_view channel);

// Builds recorded in the install state (every channel, installed before previous), then other
// staging directories whose manifest verifies, at most 8; the staging directory named
// `current_staging_name` is the caller's own and never a candidate. Never fails.
std::vector<install::ReuseSource> find_reusable_build(const Engine& engine, std::string_view current_staging_name);

// The instance monitor's cleanup: takes the install lock, or skips its turn when it is busy.
void cleanup_blocking(Engine& engine);

// ---- Install context and manifest fetch ----

inline constexpr std::uint32_t kManifestAttempts = 4;
inline constexpr std::uint64_t kManifestBodyLimit = 8 * 1024 * 1024;

// The engine's runtime, or the process's default one when the engine was built without.
const std::shared_ptr<runtime::Runtime>& runtime_of(const Engine& engine);

// The per-operation values the installer and the transfers work with. Cannot fail.
InstallContext make_install_context(const Engine& engine, const config::ChannelConfig& config,
                                    std::shared_ptr<InstallProgress> progress, runtime::CancelToken cancel);

// The signed manifest document's bytes, not yet verified, with at most four attempts.
Result<std::string> fetch_manifest(const Engine& engine, const config::ChannelConfig& config,
                                   const util::Sha256& manifest_sha256, std::uint64_t manifest_size,
                                   const runtime::CancelToken& cancel);

// ---- Operations ----

// Finalisation of a staged build with the engine's data layout, as a job of the blocking pool,
// waited for; a job that cannot be joined is the internal "worker failed" error.
Result<state::BuildRecord> finalize_build(const Engine& engine, const std::filesystem::path& staging,
                                          std::shared_ptr<const manifest::VerifiedManifest> manifest,
                                          std::string_view channel, install::ExistingBuildPolicy policy);

// What a repair found and the build installed on the channel afterwards.
struct RepairReport {
  state::BuildRecord record;
  std::vector<std::string> missing;  // manifest paths, ascending byte order
  // Manifest paths, ascending byte order: other content, or executable bits not as installed.
  std::vector<std::string> damaged;
};

// Brings the channel to the build its configuration names, under the install lock; the installed
// version on success. Blocks until done (run it on a worker thread).
Result<std::string> install_or_update(Engine& engine, std::string_view channel,
                                      std::shared_ptr<const config::ChannelConfig> config,
                                      std::shared_ptr<InstallProgress> progress, runtime::CancelToken cancel);

// Gives up every channel's previous build that no running game and no installed record uses,
// and deletes them; true when something was given up. The caller holds the install lock.
bool prune_previous_builds(Engine& engine);

// Checks every file of the channel's installed build and rebuilds it when something is missing
// or damaged; executable bits alone are given back in place. `config` may be null (no
// configuration known). Blocks until done.
Result<RepairReport> repair(Engine& engine, std::string_view channel,
                            std::shared_ptr<const config::ChannelConfig> config,
                            std::shared_ptr<InstallProgress> progress, runtime::CancelToken cancel);

// The pre-launch checks, then the game's start. `config` may be null. Blocks (file metadata,
// secret store, process start).
Result<InstanceRecord> launch_blocking(Engine& engine, std::string_view channel,
                                       std::shared_ptr<const config::ChannelConfig> config);

// ---- Set-up ----

// The parts of an engine, each already loaded or built by the caller.
struct EngineParts {
  DataLayout layout;
  state::StateStore state;
  std::vector<trust::TrustedKey> trusted_keys;
  http::Client general_client;
  http::Client download_client;
  std::string content_base_url;  // a trailing "/" is dropped
  std::string launcher_version;  // empty: the built-in version
  config::UrlPolicy url_policy;
  std::shared_ptr<InstanceRegistry> instances;  // null: no game running (an empty registry)
  std::shared_ptr<runtime::Runtime> runtime;    // null: the process's default runtime
  std::shared_ptr<AccountStore> accounts;       // null: nobody signed in
  // Null: the file system's own answer.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;
};

// The one place an engine record is put together: the built-in platform and attempt limit, and
// every part the caller leaves out filled in as its comment says, so no operation finds a null.
std::shared_ptr<Engine> make_engine(EngineParts parts);

struct EngineOptions {
  std::filesystem::path root;
  std::string content_base_url;  // a trailing "/" is dropped
  std::string launcher_version;  // empty: the built-in version
  // Allowed download and sign-in hosts; nothing: the built-in list.
  std::optional<std::vector<std::string>> allowed_hosts;
  bool permissive = false;  // http and IPv4 hosts allowed; the clients then allow http too
  // Rows of trusted manifest keys; nothing: the built-in table. Rows that fail their checks are
  // logged and skipped; the set-up fails when none survives.
  std::optional<std::vector<trust::KeyEntry>> keys;
  http::ClientOptions client_options;  // for tests and the developer tool
  runtime::RuntimeOptions runtime_options;
  bool skip_keychain = false;  // keep new sessions in files instead of the secret store
};

// Loads the engine as the launcher's set-up does: the data root's directories, the install
// state, the running games, the accounts, the URL policy, the two clients, the trusted keys and
// the runtime; raises the descriptor limit.
Result<std::shared_ptr<Engine>> load_engine(EngineOptions options);

}  // namespace engine
}  // namespace quarnelith
