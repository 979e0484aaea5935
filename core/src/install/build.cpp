// Build installation: the staging half of every install, update and repair.
#include <algorithm>
#include <cerrno>
#include <set>
#include <string_view>

#include <sys/stat.h>

#include <fmt/format.h>

#include "file_ops.hpp"
#include "quarnelith/fsutil.hpp"
#include "quarnelith/install/build.hpp"
#include "quarnelith/install/cleanup.hpp"
#include "quarnelith/install/context.hpp"
#include "quarnelith/install/files.hpp"
#include "quarnelith/install/reuse.hpp"
#include "quarnelith/install/staging.hpp"
#include "quarnelith/install/ticker.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/runtime/pool.hpp"
#include "quarnelith/runtime/runtime.hpp"
#include "quarnelith/runtime/task_group.hpp"
#include "transfer.hpp"

namespace quarnelith::install {

namespace {

void reset_progress(InstallProgress& progress, const manifest::Payload& payload) {
  progress.reset();
  std::uint64_t bytes = 0;
  std::uint64_t chunks = 0;
  for (const auto& file : payload.files) {
    bytes += file.size;
    chunks += file.chunks.size();
  }
  progress.bytes_total.store(bytes);
  progress.chunks_total.store(chunks);
}

std::uint64_t total_size(const manifest::Payload& payload) {
  std::uint64_t total = 0;
  for (const auto& file : payload.files) total += file.size;
  return total;
}

StagingInfo fresh_record(const manifest::VerifiedManifest& manifest, std::string_view channel) {
  return StagingInfo{std::string(channel),
                     manifest.payload.version,
                     manifest.payload.seq,
                     manifest.sha256,
                     0,
                     total_size(manifest.payload),
                     0};
}

// The staging directory must be a real directory: anything else at its name (a link planted
// there, a plain file) is removed as itself, never written through.
Status remove_foreign_entry(const fs::path& staging) {
  struct stat st;
  if (::lstat(staging.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return {};
  log::info(kLogTarget, "removing {}: not a staging directory", error::path_text(staging));
  return remove_dir_if_exists(staging);
}

// A staging directory of the same name left by another manifest is thrown away.
Status discard_foreign_staging(const fs::path& staging, const manifest::VerifiedManifest& manifest) {
  auto record = read_staging_info(staging);
  if (!record || record->manifest_sha256 == manifest.sha256) return {};
  log::info(kLogTarget, "discarding staging {} for a different manifest", error::path_text(staging));
  return remove_dir_if_exists(staging);
}

Status store_manifest(const fs::path& staging, const manifest::VerifiedManifest& manifest) {
  const fs::path meta = metadata_dir(staging);
  if (auto made = fsutil::create_dir_all(meta); !made) return made;
  if (int problem = metadata_dir_problem(staging); problem != 0) {
    return std::unexpected(error::from_io(problem, meta));
  }
  const fs::path path = meta / "manifest.json";
  auto existing = fsutil::read_file_limited(path, manifest.raw.size());
  if (existing && *existing && **existing == manifest.raw) return {};
  return fsutil::write_atomic(path, manifest.raw);
}

Status create_parent_dirs(const fs::path& staging, const manifest::Payload& payload) {
  std::set<std::string_view, std::less<>> made;
  // Beneath the staging directory, never through a link planted in it.
  DirMaker dirs(staging);
  for (const auto& file : payload.files) {
    const auto slash = file.path.rfind('/');
    if (slash == std::string::npos) continue;
    const std::string_view parent = std::string_view(file.path).substr(0, slash);
    if (!made.insert(parent).second) continue;
    if (auto created = dirs.create(parent); !created) return created;
  }
  return {};
}

// The bytes the staged files still lack, by the lengths read into the slots.
std::uint64_t bytes_missing(const FileSlots& slots, const manifest::Payload& payload) {
  std::uint64_t missing = 0;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const std::uint64_t current = slots[i].staged_length;
    if (payload.files[i].size > current) missing += payload.files[i].size - current;
  }
  return missing;
}

Status check_space(const InstallContext& context, const FileSlots& slots, const manifest::Payload& payload) {
  const std::uint64_t needed = space_needed(bytes_missing(slots, payload));
  const auto free = context.free_space ? context.free_space(context.layout.root) : std::nullopt;
  if (!free || needed <= *free) return {};
  Error short_of = error::raise_with("insufficient_space", {size_text(needed), size_text(*free)});
  short_of.details =
      fmt::format("{} needs {} bytes, {} available", error::path_text(context.layout.root), needed, *free);
  return std::unexpected(std::move(short_of));
}

// Each slot's path, built by a few tasks on the blocking pool at once: a path takes microseconds
// to build, and a build of small files has tens of thousands of them.
Status fill_slot_paths(FileSlots& slots, const fs::path& staging, const manifest::Payload& payload,
                       runtime::ThreadPool& pool) {
  constexpr std::size_t kPathsPerTask = 256;
  auto fill = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) slots[i].path = fsutil::join_relative(staging, payload.files[i].path);
  };
  if (slots.size() <= kPathsPerTask) {
    fill(0, slots.size());
    return {};
  }
  Status filled;
  // Joined before `fill` and the slots it writes go out of scope.
  runtime::TaskGroup<void> group(pool, std::clamp<std::size_t>(runtime::available_processors(), 2, 8));
  for (std::size_t begin = 0; begin < slots.size() && filled; begin += kPathsPerTask) {
    const std::size_t end = std::min(begin + kPathsPerTask, slots.size());
    filled = group.spawn([&fill, begin, end] { fill(begin, end); });
  }
  while (auto finished = group.next()) {
    if (!*finished && filled) filled = std::move(*finished);
  }
  return filled;
}

bool absent(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Clears the way for the manifest's staging directory and lists its files with their staged
// lengths. It writes nothing, so the space check measures the free space the launcher measured.
Result<std::shared_ptr<FileSlots>> prepare_staging(const fs::path& staging, const manifest::VerifiedManifest& manifest,
                                                   runtime::ThreadPool& pool) {
  if (auto removed = remove_foreign_entry(staging); !removed) return std::unexpected(std::move(removed.error()));
  if (auto discarded = discard_foreign_staging(staging, manifest); !discarded) {
    return std::unexpected(std::move(discarded.error()));
  }
  // The install lock keeps everyone else out of the staging directories until this returns.
  const bool fresh = absent(staging);
  auto slots = std::make_shared<FileSlots>(manifest.payload.files.size());
  if (auto filled = fill_slot_paths(*slots, staging, manifest.payload, pool); !filled) {
    return std::unexpected(std::move(filled.error()));
  }
  // A directory not there yet holds no file of the build: every slot keeps its length of 0.
  if (!fresh) read_staged_lengths(*slots, staging);
  return slots;
}

// The manifest, the staging record and the files' directories, once the space check passed: a
// refused install leaves no staging directory that would pass for a paused download.
Status start_staging(const fs::path& staging, const manifest::VerifiedManifest& manifest, std::string_view channel) {
  if (auto stored = store_manifest(staging, manifest); !stored) return stored;
  if (!read_staging_info(staging)) {
    StagingInfo record = fresh_record(manifest, channel);
    record.updated_at = util::now_ms();
    if (auto written = write_staging_info(staging, record); !written) return written;
  }
  return create_parent_dirs(staging, manifest.payload);
}

}  // namespace

std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::uint64_t space_needed(std::uint64_t missing_bytes) {
  std::uint64_t needed = 0;
  return __builtin_add_overflow(missing_bytes, kSpaceReserve, &needed) ? UINT64_MAX : needed;
}

std::uint64_t staged_space_needed(const fs::path& staging_dir, const manifest::Payload& payload) {
  FileSlots slots(payload.files.size());
  for (std::size_t i = 0; i < slots.size(); ++i)
    slots[i].path = fsutil::join_relative(staging_dir, payload.files[i].path);
  read_staged_lengths(slots, staging_dir);
  return space_needed(bytes_missing(slots, payload));
}

std::uint64_t download_ceiling(const manifest::Payload& payload) {
  std::uint64_t total = 0;
  for (const auto& file : payload.files) {
    for (const auto& chunk : file.chunks) total += chunk.csize;
  }
  return total;
}

Result<fs::path> install_build(std::span<const ReuseSource> sources, const InstallContext& context,
                               std::shared_ptr<const manifest::VerifiedManifest> manifest, std::string_view channel) {
  reset_progress(*context.progress, manifest->payload);
  const fs::path staging = context.layout.staging / build_dir_name(manifest->payload.version, manifest->payload.seq);
  auto prepared = prepare_staging(staging, *manifest, context.runtime->blocking());
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const std::shared_ptr<FileSlots> slots = std::move(*prepared);
  auto reuse = std::make_shared<const ReuseIndex>(ReuseIndex::build(sources));
  if (auto space = check_space(context, *slots, manifest->payload); !space) {
    return std::unexpected(std::move(space.error()));
  }
  if (auto started = start_staging(staging, *manifest, channel); !started) {
    return std::unexpected(std::move(started.error()));
  }

  auto flush = std::make_shared<const StagingFlush>(fresh_record(*manifest, channel), staging, context.progress);
  Status transferred;
  {
    // Stopped and joined on every way out, so no flush runs after this returns.
    StagingTicker ticker(context.runtime->workers(), context.runtime->clock(), flush);
    transferred = run_transfers(slots, staging, context, manifest, reuse);
    ticker.stop();
  }
  (*flush)();
  if (!transferred) return std::unexpected(std::move(transferred.error()));
  return staging;
}

}  // namespace quarnelith::install
