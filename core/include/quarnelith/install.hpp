// The engine's local file machinery: the install lock, staging directories and their record,
// preparation of staged files from what is already on disk, finalisation of a staged build, and
// the cleanup of leftovers.
//
// Everything here that writes or deletes works beneath a directory the launcher owns and never
// follows a symbolic link found inside it, so a link planted in a build or staging directory
// cannot redirect a write or a delete elsewhere.
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include <sys/types.h>

#include "quarnelith/error.hpp"
#include "quarnelith/fsutil.hpp"
#include "quarnelith/http.hpp"
#include "quarnelith/json.hpp"
#include "quarnelith/layout.hpp"
#include "quarnelith/manifest.hpp"
#include "quarnelith/progress.hpp"
#include "quarnelith/runtime.hpp"
#include "quarnelith/state.hpp"
#include "quarnelith/util.hpp"

namespace quarnelith::config {
struct ChannelConfig;
}
namespace quarnelith {
struct Engine;
}

namespace quarnelith {

// What one install, update or repair hands to the installer and the transfer code.
struct InstallContext {
  DataLayout layout;
  std::string files_base_url;  // the channel's, without a trailing "/"
  http::Client download_client;
  std::shared_ptr<InstallProgress> progress;
  runtime::CancelToken cancel;  // the operation's own token, not a child
  std::uint64_t download_concurrency = 0;
  std::uint32_t attempt_limit = 0;
  // The engine's pools, clock and random source.
  std::shared_ptr<runtime::Runtime> runtime;
  // Free space of the file system holding a path; tests replace it to reach exact boundaries.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space = fsutil::free_space;
  // Runs at the start of every chunk's decoding, under its decode permit; tests hold a decode
  // there to order it against a cancellation. None in the engine.
  std::function<void()> before_decode;
};

}  // namespace quarnelith

namespace quarnelith::install {

namespace fs = std::filesystem;

// ---- Descriptors and link-safe opening ----

// An owned file descriptor, closed when dropped.
using fsutil::UniqueFd;

// Opens `relative` ("a/b/file", components separated by "/") beneath `base` without following
// a symbolic link at `base` itself or at any component below it: every directory on the way is
// opened with O_NOFOLLOW, and so is the file. `flags` are open(2) flags (O_CLOEXEC and O_NOFOLLOW
// are added); `mode` is used when O_CREAT creates the file. A failure is `error::from_io` with
// the full path (base joined with relative) as context.
Result<UniqueFd> open_beneath(const fs::path& base, std::string_view relative, int flags, mode_t mode = 0666);

// The directories beneath one base directory that files are opened in, each opened once the
// way open_beneath opens it and then kept: an operation on thousands of small files would
// otherwise walk every path again for each open. Safe to share between threads. Past a fixed
// number of directories it keeps no more and walks the path each time.
class DirCache {
 public:
  explicit DirCache(fs::path base) : base_(std::move(base)) {}
  DirCache(const DirCache&) = delete;
  DirCache& operator=(const DirCache&) = delete;

  const fs::path& base() const { return base_; }
  // Like open_beneath(base(), relative, flags, mode).
  Result<UniqueFd> open(std::string_view relative, int flags, mode_t mode = 0666);

 private:
  // The descriptor of the directory `parent` ("" for the base), owned here; or -errno. `spare`
  // receives a descriptor that could not be kept and must be closed by the caller after use.
  int dir_fd(std::string_view parent, UniqueFd& spare);

  // Looked up by string_view, so a lookup allocates nothing.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
  };

  fs::path base_;
  // Every staged file's open looks here, from every worker at once; additions are rare.
  std::shared_mutex mutex_;
  std::unordered_map<std::string, UniqueFd, NameHash, std::equal_to<>> dirs_;
};

// Through `dirs` when there is one, otherwise open_beneath(base, ...).
Result<UniqueFd> open_beneath(DirCache* dirs, const fs::path& base, std::string_view relative, int flags,
                              mode_t mode = 0666);

// Creates the directory `relative` ("a/b") and its missing parents beneath the existing `base`
// (0777 before the umask) without following a link on the way: a link or a file where a
// directory is expected is an error (`error::from_io` with the path reached).
Status create_dirs_beneath(const fs::path& base, std::string_view relative);

// Opens a directory the launcher owns (O_DIRECTORY, O_NOFOLLOW on its last component).
Result<UniqueFd> open_dir_nofollow(const fs::path& dir);

// ---- Install lock ----

// The held install lock: one descriptor of the data root's ".lock" with an exclusive flock on it.
// Dropping it closes the descriptor, which releases the lock.
class InstallLock {
 public:
  explicit InstallLock(UniqueFd fd) noexcept : fd_(std::move(fd)) {}
  InstallLock(InstallLock&&) noexcept = default;
  InstallLock& operator=(InstallLock&&) noexcept = default;
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;

 private:
  UniqueFd fd_;
};

// Takes the lock without waiting: `busy` when another holder has it (in this process or another).
Result<InstallLock> acquire_install_lock(const fs::path& data_root);

// ---- Staging directory and its record ----

// "{version}_{seq}": the staging directory's name and the build directory's first choice.
std::string build_dir_name(std::string_view version, std::uint64_t seq);

struct StagingInfo {
  std::string channel;
  std::string version;
  std::uint64_t seq = 0;
  util::Sha256 manifest_sha256{};
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::int64_t updated_at = 0;

  bool operator==(const StagingInfo&) const = default;
};

json::Parsed<StagingInfo> parse_staging_info(std::string_view text);
json::Parsed<std::string> serialize_staging_info(const StagingInfo& info);

// The record of a staging directory, or nothing when it is missing, unreadable or damaged (a
// damaged one is quarantined). Never fails.
std::optional<StagingInfo> read_staging_info(const fs::path& staging_dir);
// Writes the record atomically, creating `.quarnelith` when it is missing.
Status write_staging_info(const fs::path& staging_dir, const StagingInfo& info);

// Rewrites the staging record with the current `bytes_done` while the transfers run.
class StagingFlush {
 public:
  StagingFlush(StagingInfo record_template, fs::path staging_dir, std::shared_ptr<const InstallProgress> progress);

  // Writes the record; a failure is only logged at debug level.
  void operator()() const;

 private:
  StagingInfo template_;
  fs::path dir_;
  std::shared_ptr<const InstallProgress> progress_;
};

void flush_staging(const StagingFlush& flush);

inline constexpr std::chrono::seconds kStagingFlushInterval{5};

// Calls the flush 5, 10, 15 ... seconds after it starts (the interval's immediate first tick
// flushes nothing) until `stop` is cancelled.
void staging_ticker(const StagingFlush& flush, runtime::Clock& clock, const runtime::CancelToken& stop,
                    runtime::Duration interval = kStagingFlushInterval);

// Runs staging_ticker as a job of `pool`; stop() (or dropping it) ends the job and waits for it,
// so no flush can run after its owner has returned. `pool` and `clock` must outlive it.
class StagingTicker {
 public:
  StagingTicker(runtime::ThreadPool& pool, runtime::Clock& clock, std::shared_ptr<const StagingFlush> flush,
                runtime::Duration interval = kStagingFlushInterval);
  ~StagingTicker() { stop(); }
  StagingTicker(const StagingTicker&) = delete;
  StagingTicker& operator=(const StagingTicker&) = delete;

  void stop();

 private:
  runtime::CancelToken stop_;
  runtime::Task<void> task_;
};

// ---- Reuse of earlier builds ----

// A directory whose verified files a new build may reuse.
struct ReuseSource {
  fs::path dir;
  manifest::Payload payload;
  bool from_build = false;
};

// Existing copies of whole files (from recorded builds) and of chunks (from every source).
class ReuseIndex {
 public:
  struct FileHit {
    std::shared_ptr<const fs::path> path;
    std::uint64_t size = 0;
  };
  struct ChunkHit {
    std::shared_ptr<const fs::path> file;
    std::uint64_t offset = 0;
  };
  static constexpr std::size_t kMaxChunkSources = 2;

  ReuseIndex() = default;
  static ReuseIndex build(std::span<const ReuseSource> sources);

  const FileHit* find_file(const util::Sha256& sha256) const;
  // At most kMaxChunkSources places, in source order; empty when none.
  std::span<const ChunkHit> find_chunk(const util::Sha256& sha256) const;
  bool empty() const { return files_.empty() && chunks_.empty(); }

 private:
  struct DigestHash {
    std::size_t operator()(const util::Sha256& digest) const noexcept;
  };
  struct ChunkHits {
    std::array<ChunkHit, kMaxChunkSources> hits;
    std::size_t count = 0;
  };
  std::unordered_map<util::Sha256, FileHit, DigestHash> files_;
  std::unordered_map<util::Sha256, ChunkHits, DigestHash> chunks_;
};

// ---- Preparation of one staged file ----

struct PrepareRequest {
  std::size_t file_index = 0;
  // The staged file is this directory joined with the entry's path; it is opened beneath it.
  fs::path staging_dir;
  std::shared_ptr<const manifest::VerifiedManifest> manifest;
  std::shared_ptr<const ReuseIndex> reuse;
  std::shared_ptr<InstallProgress> progress;
  // True once the operation is cancelled (or its preparation abandoned); looked at before each
  // chunk.
  std::function<bool()> cancelled;
  // Directories beneath staging_dir already opened; none: every open walks the path.
  std::shared_ptr<DirCache> dirs;
  // The staged file's current length when the caller already knows it (see FileSlot); none:
  // it is looked up.
  std::optional<std::uint64_t> staged_length;
};

struct PreparedFile {
  std::size_t file_index = 0;
  std::vector<std::size_t> missing_chunks;  // in chunk order; empty: complete and verified
};

// Brings the staged file as far as local data allows: present chunks are verified, a whole
// reusable file is copied, single chunks are copied from reuse sources. Reports what is missing.
Result<PreparedFile> prepare_file_blocking(const PrepareRequest& request);

// ---- Finalisation ----

enum class ExistingBuildPolicy : std::uint8_t {
  ReuseOrNewName = 0,
  NewName = 1,
  MoveAside = 2,
};

struct FinalizeRequest {
  DataLayout layout;
  fs::path staging_dir;
  std::shared_ptr<const manifest::VerifiedManifest> manifest;
  std::string channel;
  ExistingBuildPolicy policy = ExistingBuildPolicy::MoveAside;
};

// Turns a complete staging directory into a build directory under `builds` and returns its record.
// The files are on disk before it returns; the caller then names the build in the install state.
Result<state::BuildRecord> finalize_build_blocking(const FinalizeRequest& request);
// The same body as a job of the blocking pool, waited for; once started it runs to its end.
Result<state::BuildRecord> finalize_build(runtime::ThreadPool& blocking, FinalizeRequest request);

// The first "{name}-{n}" (n = 2..=99) that does not exist in `parent`; "{name}-{8 hex}" when all do.
std::string free_dir_name(const fs::path& parent, std::string_view name);
// ".trash-{name}-{8 hex}".
std::string trash_dir_name(std::string_view name);

// ---- Checking an installed file ----

enum class FileCheck : std::uint8_t { Intact, Missing, Damaged };

// Reads the build's copy of the manifest file at `file_index` chunk by chunk and compares it
// with its digests. Runs on the blocking pool; the cancelled error between chunks.
Result<FileCheck> hash_file_blocking(const fs::path& build_dir, const manifest::VerifiedManifest& manifest,
                                     std::size_t file_index, InstallProgress& progress,
                                     const runtime::CancelToken& cancel);

// ---- Cleanup ----

// Deletes the directory and everything in it without following links; a missing one counts as
// deleted.
Status remove_dir_if_exists(const fs::path& dir);

// Deletes build and staging directories nothing needs any more. The caller holds the install lock.
void cleanup_leftovers(const Engine& engine);

// Throws away the staging directory of the configured release, under the install lock.
Status discard_paused_download(const Engine& engine, const config::ChannelConfig& config);


// ---- Chunk transfers ----

// Bytes of one unit of the in-flight budget, and the budget's size in units (256 MiB).
inline constexpr std::uint64_t kBudgetUnitBytes = 65536;
inline constexpr std::size_t kBudgetUnits = 4096;
inline constexpr std::size_t kMaxDownloadWorkers = 256;
// Staged files kept open between chunk writes at once; a file beyond this is opened for each
// write and closed again, so descriptors stay bounded however many files are in flight.
inline constexpr std::size_t kMaxOpenWriters = 512;

// One place where the decoded bytes of a chunk go.
struct ChunkTarget {
  std::uint64_t file_index = 0;
  std::uint64_t offset = 0;
  // Set once the bytes are in place: a retried job neither writes this target again nor counts
  // its file down twice.
  mutable std::atomic<bool> written{false};

  ChunkTarget(std::uint64_t file, std::uint64_t at) : file_index(file), offset(at) {}
  ChunkTarget(const ChunkTarget& other)
      : file_index(other.file_index), offset(other.offset), written(other.written.load()) {}
  ChunkTarget& operator=(const ChunkTarget&) = delete;
};

using ChunkTargets = std::vector<ChunkTarget>;

// One distinct chunk to download once, however many places use it.
struct ChunkJob {
  std::shared_ptr<const ChunkTargets> targets;  // file order, then chunk order
  util::Sha256 sha256{};
  std::uint64_t size = 0;   // decoded
  std::uint64_t csize = 0;  // compressed: the exact body length
};

// One staged file of the operation, in manifest order.
struct FileSlot {
  fs::path path;
  // The staged file's length when the staging directory was set up for this run (0: absent or
  // not a regular file), read once for the space check, the work estimate and the preparation.
  std::uint64_t staged_length = 0;
  std::atomic<std::uint64_t> remaining{0};  // chunk targets still to write
  std::mutex writer_mutex;
  std::shared_ptr<UniqueFd> writer;  // open from the first write until the file completes
};

using FileSlots = std::vector<FileSlot>;

// What every worker and decode task of one coordinator run shares.
struct TransferShared {
  TransferShared(http::Client download_client, std::size_t decode_units)
      : client(std::move(download_client)), decode_permits(decode_units, runtime::SemaphoreOrder::first_free) {}

  std::shared_ptr<FileSlots> slots;
  std::string files_base_url;
  std::shared_ptr<const manifest::VerifiedManifest> manifest;
  http::Client client;
  std::shared_ptr<InstallProgress> progress;
  runtime::CancelToken workers_cancel;  // a child of the operation's token
  runtime::Semaphore decode_permits;
  std::function<void()> before_decode;  // the context's
  runtime::Semaphore budget_permits{kBudgetUnits};
  std::mutex queue_mutex;
  std::deque<ChunkJob> queue;
  std::uint32_t attempt_limit = 1;
  // Staged files are opened beneath it, never through a link inside it.
  fs::path staging_dir;
  std::shared_ptr<runtime::Runtime> runtime;
  std::atomic<std::size_t> open_writers{0};
  std::size_t max_open_writers = kMaxOpenWriters;
  // Directories beneath staging_dir already opened; none: every open walks the path.
  std::shared_ptr<DirCache> dirs;
};

// One worker: takes jobs from the queue until it is empty, the first job fails or the workers
// are cancelled.
Status download_worker(const std::shared_ptr<TransferShared>& shared);
// Downloads one chunk with its retries and has it decoded, verified and written.
Status download_chunk(const std::shared_ptr<TransferShared>& shared, const ChunkJob& job);
// Decompresses, checks and writes one complete body to every target; verifies each staged
// file whose last chunk this was. Runs on the blocking pool.
Status decode_chunk_blocking(std::span<const std::uint8_t> body, const ChunkTargets& targets,
                             const util::Sha256& sha256, std::uint64_t size, TransferShared& shared);

// Fills each slot's staged_length from the staged files as they are now; a staging tree that
// holds only directories besides its metadata is known empty without looking at each file.
void read_staged_lengths(FileSlots& slots, const fs::path& staging_dir);

// Brings every staged file to its complete, verified content: what is on disk or reusable is
// kept, the rest downloaded. `slots` has one entry per manifest file, in order, with the staged
// lengths read by read_staged_lengths.
Status run_transfers(std::shared_ptr<FileSlots> slots, const fs::path& staging_dir, const InstallContext& context,
                     std::shared_ptr<const manifest::VerifiedManifest> manifest,
                     std::shared_ptr<const ReuseIndex> reuse);

// ---- Build installation ----

inline constexpr std::uint64_t kSpaceReserve = 64ull * 1024 * 1024;

// "512 B", "1.5 GB": a byte count for people.
std::string size_text(std::uint64_t bytes);

// Brings the manifest's staging directory to a complete, verified set of files and returns its
// path. Blocks until done; cancellation through the context's token is honoured throughout.
Result<fs::path> install_build(std::span<const ReuseSource> sources, const InstallContext& context,
                               std::shared_ptr<const manifest::VerifiedManifest> manifest,
                               std::string_view channel);

// Raises the soft limit on open descriptors to the hard limit (many staged files may be open at
// once). Call once when the engine starts.
void raise_fd_limit();

}  // namespace quarnelith::install
