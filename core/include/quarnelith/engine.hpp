// The one engine record that set-up builds and every engine operation, and the configuration
// fetch, take; and the engine operations that work on it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarnelith/config.hpp"
#include "quarnelith/http.hpp"
#include "quarnelith/install.hpp"
#include "quarnelith/instances.hpp"
#include "quarnelith/layout.hpp"
#include "quarnelith/remote.hpp"
#include "quarnelith/runtime.hpp"
#include "quarnelith/state.hpp"
#include "quarnelith/trust.hpp"

namespace quarnelith {

namespace install {
struct ReuseSource;
}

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
  std::uint32_t attempt_limit = 6;  // most attempts of one download
  http::Client general_client;      // configuration, server status, sign-in
  http::Client download_client;     // manifests and chunks
  std::shared_ptr<InstanceRegistry> instances;  // the running games
  // Pools, clock and random source of every operation; null: one default runtime per process.
  std::shared_ptr<runtime::Runtime> runtime;
};

namespace engine {

inline constexpr std::uint32_t kAttemptLimit = 6;

// The channel's cached configuration with source cache, or nothing when the name is not a channel
// name or the cache holds no usable configuration. Never fails; logs only what the cache reader
// rejects.
std::optional<remote::FetchedConfig> cached_config_for_channel(const Engine& engine, std::string_view channel);

// Builds recorded in the install state (every channel, installed before previous), then other
// staging directories whose manifest verifies, at most 8; the staging directory named
// `current_staging_name` is the caller's own and never a candidate. Never fails.
std::vector<install::ReuseSource> find_reusable_build(const Engine& engine, std::string_view current_staging_name);

// The instance monitor's cleanup: takes the install lock, or skips its turn when it is busy.
void cleanup_blocking(const Engine& engine);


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

}  // namespace engine
}  // namespace quarnelith
