// Repair: every file of an installed build checked against the manifest the build keeps, and
// the build rebuilt from intact data and downloads when something is missing or damaged.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "operations.hpp"
#include "quarnelith/engine.hpp"
#include "quarnelith/install/build.hpp"
#include "quarnelith/install/cleanup.hpp"
#include "quarnelith/install/context.hpp"
#include "quarnelith/install/file_check.hpp"
#include "quarnelith/install/files.hpp"
#include "quarnelith/install/finalize.hpp"
#include "quarnelith/install/reuse.hpp"
#include "quarnelith/install/staging.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/manifest.hpp"
#include "quarnelith/remote.hpp"
#include "quarnelith/runtime/memory.hpp"
#include "quarnelith/runtime/cancel.hpp"
#include "quarnelith/runtime/pool.hpp"
#include "quarnelith/runtime/task_group.hpp"

namespace quarnelith::engine {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kRepairManifestLimit = 8 * 1024 * 1024;

struct CheckedFile {
  std::size_t index = 0;
  install::FileCheck result = install::FileCheck::Intact;
};

struct Findings {
  std::vector<std::string> missing;
  std::vector<std::string> damaged;
  // Intact files whose executable bits are wrong: mended where they are, without a rebuild.
  std::vector<std::size_t> wrong_modes;
  bool clean() const { return missing.empty() && damaged.empty(); }
};

struct RepairManifest {
  std::shared_ptr<const manifest::VerifiedManifest> manifest;
  bool from_build = true;
};

Result<RepairManifest> repair_manifest(const Engine& engine, const state::BuildRecord& installed,
                                       const config::ChannelConfig* config, const runtime::CancelToken& cancel) {
  auto loaded = manifest::load_installed_manifest(engine.layout.builds, installed.dir, installed.manifest_sha256,
                                                  engine.trusted_keys);
  if (loaded) return RepairManifest{std::move(*loaded), true};
  log::warn(kLogTarget, "stored manifest of {} unusable ({}); downloading it", installed.dir, loaded.error().text());
  if (config == nullptr) return std::unexpected(std::move(loaded.error()));
  auto bytes = fetch_manifest(engine, *config, installed.manifest_sha256, kRepairManifestLimit, cancel);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto verified = manifest::verify_manifest(*bytes, installed.manifest_sha256, engine.trusted_keys);
  if (!verified) return std::unexpected(std::move(verified.error()));
  // The build is restored as recorded, whatever release the configuration offers now.
  return RepairManifest{std::make_shared<const manifest::VerifiedManifest>(std::move(*verified)), false};
}

std::size_t check_slots() { return std::clamp<std::size_t>(runtime::available_processors(), 2, 8); }

Result<Findings> check_files(const Engine& engine, const fs::path& build_dir,
                             const std::shared_ptr<const manifest::VerifiedManifest>& manifest,
                             const std::shared_ptr<InstallProgress>& progress, const runtime::CancelToken& cancel) {
  // Checks still running when one fails are told to stop; the group waits for them either way.
  const runtime::CancelToken checks = cancel.child();
  runtime::TaskGroup<CheckedFile> group(runtime_of(engine)->blocking(), check_slots());
  const auto& files = manifest->payload.files;
  Findings findings;
  auto absorb = [&](Result<CheckedFile>& finished) -> Status {
    if (!finished) {
      checks.cancel();
      return std::unexpected(std::move(finished.error()));
    }
    if (finished->result == install::FileCheck::Missing) findings.missing.push_back(files[finished->index].path);
    if (finished->result == install::FileCheck::Damaged) findings.damaged.push_back(files[finished->index].path);
    if (finished->result == install::FileCheck::WrongMode) findings.wrong_modes.push_back(finished->index);
    return {};
  };
  for (std::size_t index = 0; index < files.size(); ++index) {
    auto started = group.spawn(
        [build_dir, manifest, progress, checks, index]() -> Result<CheckedFile> {
          auto result = install::hash_file_blocking(build_dir, *manifest, index, *progress, checks);
          if (!result) return std::unexpected(std::move(result.error()));
          return CheckedFile{index, *result};
        },
        checks);
    if (!started) {
      checks.cancel();
      return std::unexpected(error::raise("cancelled"));
    }
    // A failure already in means the rest need not be read.
    while (auto finished = group.try_next()) {
      if (auto kept = absorb(*finished); !kept) return std::unexpected(std::move(kept.error()));
    }
  }
  while (auto finished = group.next()) {
    if (auto kept = absorb(*finished); !kept) return std::unexpected(std::move(kept.error()));
  }
  std::sort(findings.missing.begin(), findings.missing.end());
  std::sort(findings.damaged.begin(), findings.damaged.end());
  return findings;
}

// The files reported damaged: those of other content and those of wrong executable bits.
std::vector<std::string> damaged_paths(const Findings& findings, const manifest::Payload& payload) {
  std::vector<std::string> paths = findings.damaged;
  for (std::size_t index : findings.wrong_modes) paths.push_back(payload.files[index].path);
  std::sort(paths.begin(), paths.end());
  return paths;
}

// A game whose program lost its executable bit cannot start, and no download can mend that: the
// bits are given back in place, as finalisation set them.
Status restore_modes(const fs::path& build_dir, const Findings& findings, const manifest::Payload& payload) {
  install::DirCache dirs(build_dir);
  for (std::size_t index : findings.wrong_modes) {
    if (auto restored = install::set_installed_mode(dirs, payload.files[index]); !restored) return restored;
  }
  return {};
}

// The damaged build lends its intact chunks first; then every other reusable directory.
std::vector<install::ReuseSource> repair_sources(const Engine& engine, const fs::path& build_dir,
                                                 const manifest::Payload& payload, std::string_view working_name) {
  std::vector<install::ReuseSource> sources{{build_dir, payload, false}};
  for (install::ReuseSource& source : find_reusable_build(engine, working_name)) {
    if (source.dir != build_dir) sources.push_back(std::move(source));
  }
  return sources;
}

// The download total stays 0 for the checks to add what they find missing: a repair expects to
// fetch little, and checking an intact build is all of its work.
void start_verifying(InstallProgress& progress, const manifest::Payload& payload) {
  progress.reset();
  progress.phase.store(TaskPhase::Verifying);
  std::uint64_t total = 0;
  for (const auto& file : payload.files) total += file.size;
  progress.bytes_total.store(total);
  progress.verify_total.store(total);
}

// A name some channel's record or a running game still uses is never moved aside, and never
// reused either: a copy of this manifest found there is the damaged one, or an earlier one.
install::ExistingBuildPolicy repair_policy(const Engine& engine, std::string_view working_name,
                                           const state::BuildRecord& installed) {
  return dir_in_use(engine, working_name, &installed) ? install::ExistingBuildPolicy::NewName
                                                      : install::ExistingBuildPolicy::MoveAside;
}

Result<state::BuildRecord> rebuild(Engine& engine, std::string_view channel, const config::ChannelConfig& config,
                                   const state::BuildRecord& installed, const fs::path& build_dir,
                                   const std::shared_ptr<const manifest::VerifiedManifest>& manifest,
                                   const std::shared_ptr<InstallProgress>& progress,
                                   const runtime::CancelToken& cancel) {
  const std::string working_name = install::build_dir_name(manifest->payload.version, manifest->payload.seq);
  const auto sources = repair_sources(engine, build_dir, manifest->payload, working_name);
  const InstallContext context = operation_context(engine, config, progress, cancel);
  auto staged = install::install_build(sources, context, manifest, channel);
  if (!staged) return std::unexpected(std::move(staged.error()));
  if (cancel.is_cancelled()) return std::unexpected(error::raise("cancelled"));

  progress->phase.store(TaskPhase::Finalizing);
  auto record = finalize_build(engine, *staged, manifest, channel, repair_policy(engine, working_name, installed));
  if (!record) return std::unexpected(std::move(record.error()));
  auto saved = state::update_state(engine.state, [&](state::StateFile& file) {
    state::ChannelState& entry = file.channels[std::string(channel)];
    entry.installed = *record;
    entry.max_seq = std::max(entry.max_seq, record->seq);
  });
  if (!saved) return std::unexpected(std::move(saved.error()));
  install::cleanup_leftovers(engine.layout, engine.state, *engine.instances);
  return record;
}

}  // namespace

Result<RepairReport> repair(Engine& engine, std::string_view channel,
                            std::shared_ptr<const config::ChannelConfig> config,
                            std::shared_ptr<InstallProgress> progress, runtime::CancelToken cancel) {
  const runtime::ReleaseFreeMemoryOnExit release;
  if (!remote::is_valid_channel_name(channel)) return std::unexpected(error::raise_with("invalid_channel", {channel}));
  auto lock = take_install_lock(engine);
  if (!lock) return std::unexpected(std::move(lock.error()));
  const auto installed = state::installed_build(engine.state, channel);
  if (!installed) return std::unexpected(error::raise("not_installed"));
  const fs::path build_dir = engine.layout.builds / installed->dir;

  auto stored = repair_manifest(engine, *installed, config.get(), cancel);
  if (!stored) return std::unexpected(std::move(stored.error()));
  start_verifying(*progress, stored->manifest->payload);
  auto findings = check_files(engine, build_dir, stored->manifest, progress, cancel);
  if (!findings) return std::unexpected(std::move(findings.error()));
  const manifest::Payload& payload = stored->manifest->payload;
  std::vector<std::string> damaged = damaged_paths(*findings, payload);
  if (findings->clean() && stored->from_build) {
    if (!findings->wrong_modes.empty()) {
      log::warn(kLogTarget, "repairing {}: restoring the mode of {} files", installed->dir,
                findings->wrong_modes.size());
      if (auto restored = restore_modes(build_dir, *findings, payload); !restored) {
        return std::unexpected(std::move(restored.error()));
      }
    }
    return RepairReport{*installed, {}, std::move(damaged)};
  }
  log::warn(kLogTarget, "repairing {}: {} missing, {} damaged", installed->dir, findings->missing.size(),
            damaged.size());
  if (!config) {
    return std::unexpected(error::raise("offline", "repair needs a connection to download damaged files"));
  }
  auto record = rebuild(engine, channel, *config, *installed, build_dir, stored->manifest, progress, cancel);
  if (!record) return std::unexpected(std::move(record.error()));
  return RepairReport{std::move(*record), std::move(findings->missing), std::move(damaged)};
}

}  // namespace quarnelith::engine
