// Deletion of build and staging directories that nothing needs any more, and of a paused download.
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "file_ops.hpp"
#include "quarnelith/config.hpp"
#include "quarnelith/fsutil.hpp"
#include "quarnelith/install/cleanup.hpp"
#include "quarnelith/install/lock.hpp"
#include "quarnelith/install/staging.hpp"
#include "quarnelith/instances.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/text.hpp"

namespace quarnelith::install {

namespace {

// A directory and not a link to one, judged without following links.
bool is_real_dir(const fs::path& parent, const DirEntry& entry) {
  if (entry.type != DT_UNKNOWN) return entry.type == DT_DIR;
  struct stat st {};
  if (::lstat((parent / entry.raw).c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

// The system's part of an I/O error's detail ("context: text"), for log lines that name the
// path themselves.
std::string_view system_text(const Error& error) {
  std::string_view details = error.details;
  auto cut = details.rfind(": ");
  return cut == std::string_view::npos ? details : details.substr(cut + 2);
}

void remove_unkept(const fs::path& dir, const std::set<std::string>& keep) {
  auto entries = list_dir(dir);
  if (!entries) return;
  for (const DirEntry& entry : *entries) {
    if (keep.contains(entry.name) || !is_real_dir(dir, entry)) continue;
    const fs::path path = dir / entry.raw;
    if (auto removed = fsutil::remove_all_nofollow(path); removed) {
      log::info(kLogTarget, "removed {}", error::path_text(path));
    } else {
      log::warn(kLogTarget, "could not remove {} yet: {}", error::path_text(path), system_text(removed.error()));
    }
  }
}

std::set<std::string> builds_to_keep(const state::StateFile& state, InstanceRegistry& registry) {
  std::set<std::string> keep;
  for (const auto& [channel, record] : state.channels) {
    if (record.installed) keep.insert(record.installed->dir);
    if (record.previous) keep.insert(record.previous->dir);
  }
  for (const fs::path& dir : instances::build_dirs_in_use(registry)) keep.insert(error::path_text(dir));
  return keep;
}

// Staging directories of a release newer than what their channel has installed.
std::set<std::string> staging_to_keep(const state::StateFile& state, const fs::path& staging) {
  std::set<std::string> keep;
  auto entries = list_dir(staging);
  if (!entries) return keep;
  for (const DirEntry& entry : *entries) {
    // Only real directories can be deleted; reading through a link could quarantine a damaged
    // record in a directory the launcher does not own.
    if (!is_real_dir(staging, entry)) continue;
    auto info = read_staging_info(staging / entry.raw);
    if (!info) continue;
    std::uint64_t installed_seq = 0;
    if (auto channel = state.channels.find(info->channel); channel != state.channels.end()) {
      if (channel->second.installed) installed_seq = channel->second.installed->seq;
    }
    if (info->seq > installed_seq) keep.insert(entry.name);
  }
  return keep;
}

}  // namespace

Status remove_dir_if_exists(const fs::path& dir) {
  auto removed = fsutil::remove_all_nofollow(dir);
  if (removed) return {};
  // Named after the directory asked for, whichever entry inside it refused to go.
  Error error = std::move(removed.error());
  error.details = fmt::format("{}: {}", error::path_text(dir), system_text(error));
  return std::unexpected(std::move(error));
}

void cleanup_leftovers(const DataLayout& layout, const state::StateStore& store, InstanceRegistry& instances) {
  (void)instances::prune_dead(instances);
  const state::StateFile state = state::clone_state(store);
  const std::set<std::string> keep_builds = builds_to_keep(state, instances);
  const std::set<std::string> keep_staging = staging_to_keep(state, layout.staging);
  remove_unkept(layout.builds, keep_builds);
  remove_unkept(layout.staging, keep_staging);
}

Status discard_paused_download(const DataLayout& layout, std::string_view platform_key,
                               const config::ChannelConfig& config) {
  auto offered = config::platform_build(platform_key, config);
  if (!offered) return {};
  auto lock = acquire_install_lock(layout.root);
  if (!lock) return std::unexpected(lock.error());
  return remove_dir_if_exists(layout.staging / build_dir_name(offered->release.version, offered->release.seq));
}

}  // namespace quarnelith::install
