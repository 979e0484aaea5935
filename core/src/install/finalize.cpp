// Finalisation: a complete staging directory becomes a build directory with one rename.
//
// The channel is never left without a build: the new build's marker is written before an
// existing directory is moved aside, and every rename made here is undone, newest first, when a
// later step fails. The build's files reach the disk before the caller names them in the state.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "file_ops.hpp"
#include "quarnelith/fsutil.hpp"
#include "quarnelith/install/cleanup.hpp"
#include "quarnelith/install/files.hpp"
#include "quarnelith/install/finalize.hpp"
#include "quarnelith/install/staging.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/runtime/pool.hpp"

namespace quarnelith::install {

namespace {

constexpr int kFirstSuffix = 2;
constexpr int kLastSuffix = 99;

std::uint32_t random_u32() { return ::arc4random(); }

// Builds of few files set their modes here on one thread; larger ones on a few lanes at once,
// since a system call or three per file make this the longest step of finalising many small
// files. The failure reported is always the first in manifest order: lanes skip only files
// after the earliest failure seen so far, so every file before it has been tried.
constexpr std::size_t kFilesPerLane = 512;
constexpr std::size_t kFilesPerClaim = 64;

Status set_modes(const fs::path& staging_dir, const manifest::Payload& payload) {
  DirCache dirs(staging_dir);
  const std::size_t files = payload.files.size();
  const std::size_t lanes =
      std::min(std::clamp<std::size_t>(runtime::available_processors(), 2, 8), files / kFilesPerLane);
  if (lanes < 2) {
    for (const manifest::FileEntry& file : payload.files) {
      if (auto set = set_installed_mode(dirs, file); !set) return set;
    }
    return {};
  }
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> failed_at{files};  // the earliest failing file so far, `files` while none
  std::mutex failure_mutex;
  std::optional<Error> failure;
  auto lane = [&] {
    for (;;) {
      const std::size_t begin = next.fetch_add(kFilesPerClaim);
      if (begin >= files) return;
      const std::size_t end = std::min(begin + kFilesPerClaim, files);
      for (std::size_t i = begin; i < end && i < failed_at.load(); ++i) {
        auto set = set_installed_mode(dirs, payload.files[i]);
        if (set) continue;
        std::lock_guard lock(failure_mutex);
        if (i < failed_at.load()) {
          failed_at.store(i);
          failure = std::move(set.error());
        }
        break;
      }
    }
  };
  {
    std::vector<std::jthread> threads;
    threads.reserve(lanes - 1);
    try {
      for (std::size_t i = 1; i < lanes; ++i) threads.emplace_back(lane);
    } catch (const std::system_error&) {
      // Fewer lanes than hoped for: the ones started and this thread still set every mode.
    }
    lane();
  }
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

Status write_metadata(const fs::path& dir, std::string_view name, std::string_view content) {
  if (int problem = metadata_dir_problem(dir); problem != 0) {
    return std::unexpected(error::from_io(problem, metadata_dir(dir)));
  }
  return fsutil::write_atomic(metadata_dir(dir) / name, content);
}

Status write_marker(const fs::path& staging_dir, const state::BuildRecord& record) {
  auto text = state::serialize_build_record_text(record);
  if (!text) return std::unexpected(error::internal_from(text.error()));
  return write_metadata(staging_dir, "build.json", *text);
}

Status sync_dir(const fs::path& dir, bool whole_file_system) {
  auto fd = open_dir_nofollow(dir);
  if (!fd) return std::unexpected(std::move(fd.error()));
  int rc = whole_file_system ? ::syncfs(fd->get()) : ::fsync(fd->get());
  if (rc != 0) return std::unexpected(error::from_io(errno, dir));
  return {};
}

// Renames made so far, undone newest first when a later step fails.
class RenameJournal {
 public:
  RenameJournal() = default;
  RenameJournal(const RenameJournal&) = delete;
  RenameJournal& operator=(const RenameJournal&) = delete;

  bool rename(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return false;
    done_.push_back({from, to});
    return true;
  }

  template <class T>
  Result<T> fail(Error error) {
    for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
      if (::rename(it->second.c_str(), it->first.c_str()) != 0) {
        log::error(kLogTarget, "could not move {} back to {}: {}", error::path_text(it->second),
                   error::path_text(it->first), error::os_error_text(errno));
      }
    }
    done_.clear();
    return std::unexpected(std::move(error));
  }

 private:
  std::vector<std::pair<fs::path, fs::path>> done_;
};

bool same_build_installed(const fs::path& target, const util::Sha256& manifest_sha256) {
  // Only a real directory can be the installed build: through a link at the target or at its
  // `.quarnelith`, a damaged marker would be quarantined outside the builds directory.
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (metadata_dir_problem(target) != 0) return false;
  auto marker = fsutil::read_build_record(metadata_dir(target) / "build.json");
  return marker && *marker && (*marker)->manifest_sha256 == manifest_sha256;
}

}  // namespace

mode_t installed_mode(const manifest::FileEntry& entry) { return entry.executable ? 0755 : 0644; }

bool exec_bits_as_installed(const manifest::FileEntry& entry, mode_t mode) {
  return (mode & 0111) == (installed_mode(entry) & 0111);
}

Status set_installed_mode(DirCache& dirs, const manifest::FileEntry& entry) {
  const mode_t mode = installed_mode(entry);
  // Never through a link planted in the directory, which would lend its target the mode: by
  // name without following it where the kernel can, else on an open descriptor.
  if (dirs.chmod_nofollow(entry.path, mode)) return {};
  auto fd = dirs.open(entry.path, O_RDONLY, 0);
  if (!fd) return std::unexpected(std::move(fd.error()));
  if (::fchmod(fd->get(), mode) != 0) {
    return std::unexpected(error::from_io(errno, fsutil::join_relative(dirs.base(), entry.path)));
  }
  return {};
}

std::string free_dir_name(const fs::path& parent, std::string_view name) {
  for (int n = kFirstSuffix; n <= kLastSuffix; ++n) {
    std::string candidate = fmt::format("{}-{}", name, n);
    // Not following links: a dangling link holds its name as firmly as a directory does.
    if (!exists_nofollow(parent / candidate)) return candidate;
  }
  return fmt::format("{}-{:08x}", name, random_u32());
}

std::string trash_dir_name(std::string_view name) { return fmt::format(".trash-{}-{:08x}", name, random_u32()); }

Result<state::BuildRecord> finalize_build_blocking(const FinalizeRequest& request) {
  const manifest::Payload& payload = request.manifest->payload;
  const fs::path& staging = request.staging_dir;
  const fs::path& builds = request.layout.builds;

  if (auto modes = set_modes(staging, payload); !modes) return std::unexpected(modes.error());

  const std::string target_name = build_dir_name(payload.version, payload.seq);
  state::BuildRecord record{target_name, request.channel,          payload.version,
                            payload.seq, request.manifest->sha256, util::now_ms()};
  if (auto stored = write_metadata(staging, "manifest.json", request.manifest->raw); !stored) {
    return std::unexpected(stored.error());
  }

  const fs::path target = builds / target_name;
  const bool target_exists = exists_nofollow(target);
  bool move_aside = false;
  if (target_exists) {
    switch (request.policy) {
      case ExistingBuildPolicy::ReuseOrNewName:
        if (same_build_installed(target, request.manifest->sha256)) {
          log::info(kLogTarget, "build {} is already installed; reusing it", target_name);
          if (auto removed = remove_dir_if_exists(staging); !removed) return std::unexpected(removed.error());
          return record;
        }
        record.dir = free_dir_name(builds, target_name);
        break;
      case ExistingBuildPolicy::NewName: record.dir = free_dir_name(builds, target_name); break;
      case ExistingBuildPolicy::MoveAside: move_aside = true; break;
    }
  }

  // The marker goes in before anything is moved aside, so a failure below leaves the old build
  // where it was and the new one complete in staging.
  if (auto marked = write_marker(staging, record); !marked) return std::unexpected(marked.error());
  RenameJournal journal;
  if (move_aside && !journal.rename(target, builds / trash_dir_name(target_name))) {
    const int errnum = errno;
    log::warn(kLogTarget, "cannot move {} aside ({}); using a new directory", error::path_text(target),
              error::os_error_text(errnum));
    record.dir = free_dir_name(builds, target_name);
    if (auto marked = write_marker(staging, record); !marked) return std::unexpected(marked.error());
  }
  (void)::unlink((metadata_dir(staging) / "staging.json").c_str());

  // One syncfs puts every staged file and the markers on disk before the build can be named.
  if (auto synced = sync_dir(staging, true); !synced) return journal.fail<state::BuildRecord>(synced.error());
  const fs::path final_dir = builds / record.dir;
  if (!journal.rename(staging, final_dir)) {
    Error failed = error::from_io(errno, staging);
    return journal.fail<state::BuildRecord>(std::move(failed));
  }
  if (auto synced = sync_dir(builds, false); !synced) return journal.fail<state::BuildRecord>(synced.error());
  return record;
}

Result<state::BuildRecord> finalize_build(runtime::ThreadPool& blocking, FinalizeRequest request) {
  auto job = blocking.submit([request = std::move(request)] { return finalize_build_blocking(request); });
  return job.join();
}

}  // namespace quarnelith::install
