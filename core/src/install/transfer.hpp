// The chunk transfers of one operation: the jobs, the staged files they write, and what the
// download workers and decode tasks share. Private to the installer; its tests reach it through
// an include directory of their own.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "quarnelith/error.hpp"
#include "quarnelith/fsutil.hpp"
#include "quarnelith/http.hpp"
#include "quarnelith/install/context.hpp"
#include "quarnelith/install/files.hpp"
#include "quarnelith/install/reuse.hpp"
#include "quarnelith/install/stream_get.hpp"
#include "quarnelith/manifest.hpp"
#include "quarnelith/progress.hpp"
#include "quarnelith/runtime/cancel.hpp"
#include "quarnelith/runtime/runtime.hpp"
#include "quarnelith/runtime/semaphore.hpp"
#include "quarnelith/util.hpp"

namespace quarnelith::install {

namespace fs = std::filesystem;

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

inline constexpr std::size_t kVerifyBlock = 1 << 20;

// Zeroed 1 MiB blocks for the whole-file checks of one run, kept for reuse within it: files
// completing by the thousand would otherwise each pay for allocating and clearing a block.
// Checks run under a decode permit, so no more blocks exist than two for each decode task that
// ran at once; they go with the run, and a launcher left idle after it keeps none.
class VerifyBlocks {
 public:
  class Lease {
   public:
    explicit Lease(VerifyBlocks& pool) : pool_(pool), block_(pool.take()) {}
    ~Lease() { pool_.give_back(std::move(block_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    std::uint8_t* get() const { return block_.get(); }

   private:
    VerifyBlocks& pool_;
    std::unique_ptr<std::uint8_t[]> block_;
  };

 private:
  std::unique_ptr<std::uint8_t[]> take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        auto block = std::move(free_.back());
        free_.pop_back();
        return block;
      }
    }
    return std::make_unique<std::uint8_t[]>(kVerifyBlock);
  }
  void give_back(std::unique_ptr<std::uint8_t[]> block) {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(block));
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<std::uint8_t[]>> free_;
};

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
  // Runs the workers' requests while they download; none: each worker runs its own.
  std::shared_ptr<Multiplexer> multiplexer;
  std::uint32_t attempt_limit = 1;
  // Staged files are opened beneath it, never through a link inside it.
  fs::path staging_dir;
  std::shared_ptr<runtime::Runtime> runtime;
  std::atomic<std::size_t> open_writers{0};
  std::size_t max_open_writers = kMaxOpenWriters;
  // Directories beneath staging_dir already opened; none: every open walks the path.
  std::shared_ptr<DirCache> dirs;
  VerifyBlocks verify_blocks;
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

}  // namespace quarnelith::install
