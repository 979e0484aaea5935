// Install or update: brings one channel to the build its configuration names.
#include <set>
#include <string>

#include <fmt/format.h>

#include "operations.hpp"
#include "quarnelith/engine.hpp"
#include "quarnelith/fsutil.hpp"
#include "quarnelith/install/build.hpp"
#include "quarnelith/install/cleanup.hpp"
#include "quarnelith/install/context.hpp"
#include "quarnelith/install/finalize.hpp"
#include "quarnelith/install/lock.hpp"
#include "quarnelith/install/staging.hpp"
#include "quarnelith/instances.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/manifest.hpp"
#include "quarnelith/remote.hpp"
#include "quarnelith/runtime/cancel.hpp"
#include "quarnelith/runtime/memory.hpp"

namespace quarnelith::engine {

namespace {

namespace fs = std::filesystem;

// Brings a channel to the offered build under the install lock. install_or_update judges the offer
// against the recorded state, obtains a verified manifest from disk or the network, stages the
// files, finalises them into a build directory and only then records the result. The recorded
// state decides which offers are refused and which directories count as in use, so it is read
// again as soon as the lock is held. When staging runs out of space, previous builds are pruned
// and staging is tried once more.
bool is_build_directory(const fs::path& path) {
  // The error_code overload turns a file system failure into false instead of an exception.
  std::error_code ignored;
  return fs::is_directory(path, ignored);
}

// Whether the offered release may be installed over what the channel has: an error, the
// installed version when that very build is in place, or nothing to go on.
Result<std::optional<std::string>> judge_offer(const state::ChannelState& channel_state,
                                               const config::ReleaseBuild& offered, const fs::path& builds) {
  // With a highest seen seq of 7, an offer of 6 is refused. An offer of 7 that is already
  // installed needs the same manifest digest and an existing directory to end the work early. An
  // offer of 8 gives nullopt and the install goes on.
  const std::uint64_t seq = offered.release.seq;
  if (seq < channel_state.max_seq) {
    return std::unexpected(
        error::raise("rollback_rejected", fmt::format("offered seq {}, installed seq {}", seq, channel_state.max_seq)));
  }
  const auto& installed = channel_state.installed;
  if (!installed || installed->seq != seq) return std::nullopt;
  // One sequence number must stand for one manifest, so a differing digest is an error and not an
  // update.
  if (installed->manifest_sha256 != offered.build.manifest_sha256) {
    return std::unexpected(error::integrity("release_conflict",
                                            fmt::format("seq {} is already installed with a different manifest", seq)));
  }
  // A vanished directory is installed again.
  if (is_build_directory(builds / installed->dir)) return installed->version;
  return std::nullopt;
}

// A copy left by an interrupted attempt (staging) or the build itself saves the request.
std::shared_ptr<const manifest::VerifiedManifest> stored_manifest(const Engine& engine, const std::string& name,
                                                                  const util::Sha256& expected) {
  // Staging is tried before the finished build. A copy that is missing, too large, altered or not
  // verifiable is passed over, and when neither serves, the null result makes the caller download.
  for (const fs::path& dir : {engine.layout.staging / name, engine.layout.builds / name}) {
    auto bytes = fsutil::read_file_limited(dir / ".quarnelith" / "manifest.json", manifest::kMaxDocumentBytes);
    // The digest is compared first, so a stale copy is dropped before the signature is checked.
    if (!bytes || !*bytes || util::sha256(**bytes) != expected) continue;
    auto verified = manifest::verify_manifest(**bytes, expected, engine.trusted_keys);
    if (!verified) continue;
    return std::make_shared<const manifest::VerifiedManifest>(std::move(*verified));
  }
  return nullptr;
}

// Both sources end in the same checks: the digest and keys through verify_manifest, then
// check_pointer against the channel, platform and release. A stored copy therefore gets no
// shortcut past the pointer check.
Result<std::shared_ptr<const manifest::VerifiedManifest>> obtain_manifest(const Engine& engine,
                                                                          std::string_view channel,
                                                                          const config::ChannelConfig& config,
                                                                          const config::ReleaseBuild& offered,
                                                                          const runtime::CancelToken& cancel) {
  const util::Sha256& digest = offered.build.manifest_sha256;
  const std::string name = install::build_dir_name(offered.release.version, offered.release.seq);
  auto verified = stored_manifest(engine, name, digest);
  if (!verified) {
    auto bytes = fetch_manifest(engine, config, digest, offered.build.manifest_size, cancel);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto checked = manifest::verify_manifest(*bytes, digest, engine.trusted_keys);
    if (!checked) return std::unexpected(std::move(checked.error()));
    verified = std::make_shared<const manifest::VerifiedManifest>(std::move(*checked));
  }
  if (auto matched = manifest::check_pointer(verified->payload, channel, engine.platform_key, offered.release);
      !matched) {
    return std::unexpected(std::move(matched.error()));
  }
  return verified;
}

// Tries staging at most twice. The second try happens only after an insufficient_space error and
// only if pruning dropped a record; otherwise the first result is returned unchanged.
Result<fs::path> stage_with_space_retry(Engine& engine, const InstallContext& context,
                                        const std::shared_ptr<const manifest::VerifiedManifest>& manifest,
                                        std::string_view channel, std::string_view working_name) {
  auto staged = install::install_build(find_reusable_build(engine, working_name), context, manifest, channel);
  if (staged || staged.error().code != "insufficient_space") return staged;
  if (!prune_previous_builds(engine)) return staged;
  log::info(kLogTarget, "freed space by removing previous builds; retrying");
  // The reusable build is looked up again because pruning may have removed the one found before.
  return install::install_build(find_reusable_build(engine, working_name), context, manifest, channel);
}

// With "a" installed, recording "b" makes "a" the previous build. Recording "a" again leaves the
// previous build alone, since a build must not become its own predecessor. max_seq never falls,
// which is what the rollback test relies on.
void record_install(state::StateFile& file, std::string_view channel, const state::BuildRecord& record) {
  state::ChannelState& entry = file.channels[std::string(channel)];
  if (entry.installed && entry.installed->dir != record.dir) entry.previous = entry.installed;
  entry.installed = record;
  entry.max_seq = std::max(entry.max_seq, record.seq);
}

}  // namespace

bool dir_in_use(const Engine& engine, std::string_view name, const state::BuildRecord* replaced) {
  // Works on a copy of the state, so the loop is not affected by later updates.
  const state::StateFile file = state::clone_state(engine.state);
  for (const auto& [channel, entry] : file.channels) {
    for (const auto* record : {&entry.installed, &entry.previous}) {
      if (!*record || (*record)->dir != name) continue;
      if (replaced != nullptr && **record == *replaced) continue;
      return true;
    }
  }
  // A game may still run from a directory that no record names any more, so the running instances
  // are asked too.
  return instances::build_dirs_in_use(*engine.instances).contains(fs::path(name));
}

InstallContext operation_context(const Engine& engine, const config::ChannelConfig& config,
                                 std::shared_ptr<InstallProgress> progress, runtime::CancelToken cancel) {
  InstallContext context = make_install_context(engine, config, std::move(progress), std::move(cancel));
  if (engine.free_space) context.free_space = engine.free_space;
  return context;
}

// Callers must keep the returned lock for as long as they rely on the state. If the reload fails,
// the lock goes out of scope here and the caller gets only the error.
Result<install::InstallLock> take_install_lock(Engine& engine) {
  auto lock = install::acquire_install_lock(engine.layout.root);
  if (!lock) return lock;
  if (auto reloaded = state::reload_state(engine.state, engine.layout.builds); !reloaded) {
    return std::unexpected(std::move(reloaded.error()));
  }
  return lock;
}

Result<state::BuildRecord> finalize_build(const Engine& engine, const fs::path& staging,
                                          std::shared_ptr<const manifest::VerifiedManifest> manifest,
                                          std::string_view channel, install::ExistingBuildPolicy policy) {
  return install::finalize_build(
      runtime_of(engine)->blocking(),
      install::FinalizeRequest{engine.layout, staging, std::move(manifest), std::string(channel), policy});
}

Result<std::string> install_or_update(Engine& engine, std::string_view channel,
                                      std::shared_ptr<const config::ChannelConfig> config,
                                      std::shared_ptr<InstallProgress> progress, runtime::CancelToken cancel) {
  // The chunks' buffers, freed by then, stay with the allocator unless handed back.
  const runtime::ReleaseFreeMemoryOnExit release;
  if (!remote::is_valid_channel_name(channel)) return std::unexpected(error::raise_with("invalid_channel", {channel}));
  // The shell starts an install only with a configuration; without one nothing can be offered.
  if (!config) return std::unexpected(error::raise("offline"));
  // A configuration of another channel would install that channel's build under this name, so a
  // mismatch stops before the lock is taken.
  if (config->channel != channel) {
    return std::unexpected(
        error::raise("internal", fmt::format("config for {} used to install {}", config->channel, channel)));
  }
  auto lock = take_install_lock(engine);
  if (!lock) return std::unexpected(std::move(lock.error()));
  // Progress is reset only once the lock is held, so a refused attempt leaves the shown progress
  // alone.
  progress->reset();

  const auto offered = config::platform_build(engine.platform_key, *config);
  if (!offered) return std::unexpected(error::raise("no_build"));
  const state::StateFile before = state::clone_state(engine.state);
  const auto found = before.channels.find(std::string(channel));
  // A channel without an entry is judged as an empty state, with nothing installed.
  const state::ChannelState channel_state = found == before.channels.end() ? state::ChannelState{} : found->second;
  auto judged = judge_offer(channel_state, *offered, engine.layout.builds);
  if (!judged) return std::unexpected(std::move(judged.error()));
  // The build is already in place, so its version is returned without staging or a state change.
  if (*judged) return std::move(**judged);

  auto manifest = obtain_manifest(engine, channel, *config, *offered, cancel);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  const std::string working_name = install::build_dir_name((*manifest)->payload.version, (*manifest)->payload.seq);
  const InstallContext context = operation_context(engine, *config, progress, cancel);
  auto staged = stage_with_space_retry(engine, context, *manifest, channel, working_name);
  if (!staged) return std::unexpected(std::move(staged.error()));
  // The last look at the token: finalize_build is not given it, so a later cancel no longer stops
  // the install.
  if (cancel.is_cancelled()) return std::unexpected(error::raise("cancelled"));

  progress->phase.store(TaskPhase::Finalizing);
  // A directory that a record or a running game uses must not be moved away, so the policy depends
  // on that test. The resulting directory is taken from the record, not from working_name.
  const auto policy = dir_in_use(engine, working_name, nullptr) ? install::ExistingBuildPolicy::ReuseOrNewName
                                                                : install::ExistingBuildPolicy::MoveAside;
  auto record = finalize_build(engine, *staged, *manifest, channel, policy);
  if (!record) return std::unexpected(std::move(record.error()));
  // Saved only after finalising succeeded, so the state does not name a build that was never
  // completed.
  if (auto saved =
          state::update_state(engine.state, [&](state::StateFile& file) { record_install(file, channel, *record); });
      !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  log::info(kLogTarget, "installed {} {} (seq {}) into {}", channel, record->version, record->seq, record->dir);
  // Comes after the save, so the cleanup works from a state that already names the new build.
  install::cleanup_leftovers(engine.layout, engine.state, *engine.instances);
  return record->version;
}

// Drops the previous-build records that nothing needs and lets cleanup_leftovers deal with the
// directories. Returns true only when a record was dropped and the state was saved, which tells
// the staging retry whether another try is worthwhile.
bool prune_previous_builds(Engine& engine) {
  const auto running = instances::build_dirs_in_use(*engine.instances);
  bool removed = false;
  auto saved = state::update_state(engine.state, [&](state::StateFile& file) {
    removed = false;
    // Collected over all channels before anything is dropped, because one channel's previous build
    // may be another's installed one.
    std::set<std::string, std::less<>> installed;
    for (const auto& [channel, entry] : file.channels) {
      if (entry.installed) installed.insert(entry.installed->dir);
    }
    for (auto& [channel, entry] : file.channels) {
      if (!entry.previous) continue;
      // This refers into the record, so it must not be read after the reset below.
      const std::string& dir = entry.previous->dir;
      if (running.contains(fs::path(dir)) || installed.contains(dir)) continue;
      entry.previous.reset();
      removed = true;
    }
  });
  if (!saved) {
    log::warn(kLogTarget, "could not prune previous builds: {}", saved.error().text());
    return false;
  }
  if (!removed) return false;
  install::cleanup_leftovers(engine.layout, engine.state, *engine.instances);
  return true;
}

}  // namespace quarnelith::engine
