// The transfer coordinator: verify what is staged or reusable, then download what is missing,
// one job per distinct chunk, with a bounded number of workers and one winning error.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "file_ops.hpp"
#include "quarnelith/install/build.hpp"
#include "quarnelith/install/context.hpp"
#include "quarnelith/install/files.hpp"
#include "quarnelith/install/prepare.hpp"
#include "quarnelith/install/reuse.hpp"
#include "quarnelith/runtime/cancel.hpp"
#include "quarnelith/runtime/pool.hpp"
#include "quarnelith/runtime/task_group.hpp"
#include "transfer.hpp"

namespace quarnelith::install {

namespace {

struct DigestHash {
  std::size_t operator()(const util::Sha256& digest) const noexcept {
    std::size_t value = 0;
    for (std::size_t i = 0; i < sizeof(value); ++i) value = (value << 8) | digest[i];
    return value;
  }
};

// True when nothing but directories lies in the staging tree outside its metadata: no file of
// the build is staged yet, so none needs looking at. One listing per directory instead of one
// look per file; anything the listing cannot vouch for (a link, an entry of unknown type, a
// directory that cannot be read) answers false, and each file is looked at after all.
bool holds_no_files(const fs::path& staging_dir) {
  std::vector<fs::path> pending{staging_dir};
  for (bool top = true; !pending.empty(); top = false) {
    const fs::path dir = std::move(pending.back());
    pending.pop_back();
    auto entries = list_dir(dir);
    if (!entries) return false;
    for (const DirEntry& entry : *entries) {
      if (top && entry.raw == ".quarnelith") continue;
      if (entry.type != DT_DIR) return false;
      pending.push_back(dir / entry.raw);
    }
  }
  return true;
}

bool chunk_within(const manifest::ChunkRef& chunk, std::uint64_t length) {
  std::uint64_t end = 0;
  return !__builtin_add_overflow(chunk.offset, chunk.size, &end) && end <= length;
}

// Bytes the verifying phase expects to read back, from file lengths alone.
std::uint64_t verify_estimate(const FileSlots& slots, const manifest::Payload& payload, const ReuseIndex& reuse) {
  std::uint64_t total = 0;
  const std::size_t count = std::min(slots.size(), payload.files.size());
  for (std::size_t i = 0; i < count; ++i) {
    const manifest::FileEntry& entry = payload.files[i];
    const std::uint64_t length = slots[i].staged_length;
    if (length == 0 && reuse.find_file(entry.sha256) != nullptr) {
      for (const auto& chunk : entry.chunks) total += chunk.size;
      continue;
    }
    for (const auto& chunk : entry.chunks) {
      if (chunk_within(chunk, length) || !reuse.find_chunk(chunk.sha256).empty()) total += chunk.size;
    }
  }
  return total;
}

std::size_t clamp_processors(std::size_t low, std::size_t high) {
  return std::clamp(runtime::available_processors(), low, high);
}

// A run of one directory's files that one lane prepares ends at this many files or once it holds
// this many bytes, so that files with much to read back are still spread over the lanes.
constexpr std::size_t kFilesPerRun = 64;
constexpr std::uint64_t kBytesPerRun = 1 << 20;

std::string_view parent_of(std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
}

// Where each run of neighbouring files in one directory begins, with the end as the last entry.
// A lane prepares a whole run: lanes creating files in one directory at once all wait on that
// directory's lock, which made creating small files cost several times what it does alone.
std::vector<std::size_t> directory_runs(const manifest::Payload& payload, std::size_t files) {
  std::vector<std::size_t> starts;
  std::string_view parent;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < files; ++i) {
    const std::string_view here = parent_of(payload.files[i].path);
    if (starts.empty() || here != parent || i - starts.back() >= kFilesPerRun || bytes >= kBytesPerRun) {
      starts.push_back(i);
      bytes = 0;
    }
    parent = here;
    bytes += payload.files[i].size;
  }
  starts.push_back(files);
  return starts;
}

// Every file prepared on the blocking pool, at most clamp(P, 2, 8) at once and started in file
// order, run by run; the missing chunk indices of each file, or the first error. Each of those
// lanes takes the next run as soon as it is done with one: with one task per file the
// coordinator would have to wake and start each next file itself, and for small files that
// hand-over costs more than preparing the file.
Result<std::vector<std::vector<std::size_t>>> verify_files(
    const FileSlots& slots, const fs::path& staging_dir, const InstallContext& context,
    const std::shared_ptr<const manifest::VerifiedManifest>& manifest, const std::shared_ptr<const ReuseIndex>& reuse,
    const std::shared_ptr<DirCache>& dirs) {
  const std::size_t files = std::min(manifest->payload.files.size(), slots.size());
  std::vector<std::vector<std::size_t>> missing(manifest->payload.files.size());
  // Lanes still running when a file fails see it and stop at their next chunk or file.
  const runtime::CancelToken abandon = context.cancel.child();
  const std::vector<std::size_t> runs = directory_runs(manifest->payload, files);
  std::atomic<std::size_t> next_run{0};
  std::atomic<std::size_t> prepared_files{0};
  std::mutex failure_mutex;
  std::optional<Error> failure;  // the first error, whichever lane met it
  auto fail = [&](Error error) {
    {
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::move(error);
    }
    abandon.cancel();
  };
  auto lane = [&] {
    for (;;) {
      const std::size_t run = next_run.fetch_add(1);
      if (run + 1 >= runs.size()) return;
      for (std::size_t i = runs[run]; i < runs[run + 1]; ++i) {
        if (abandon.is_cancelled()) return;
        PrepareRequest request{i,     staging_dir,           manifest,
                               reuse, context.progress,      [&abandon] { return abandon.is_cancelled(); },
                               dirs,  slots[i].staged_length};
        auto prepared = prepare_file_blocking(request);
        if (!prepared) return fail(std::move(prepared.error()));
        // Each lane writes only the entries of the files it took.
        missing[i] = std::move(prepared->missing_chunks);
        prepared_files.fetch_add(1);
      }
    }
  };
  const std::size_t lanes = std::min(clamp_processors(2, 8), runs.size() - 1);
  {
    // Joined before the locals the lanes use go out of scope.
    runtime::TaskGroup<void> group(context.runtime->blocking(), std::max<std::size_t>(lanes, 1));
    for (std::size_t i = 0; i < lanes; ++i) {
      if (auto spawned = group.spawn(lane, context.cancel); !spawned) fail(error::raise("cancelled"));
    }
    while (auto finished = group.next()) {
      if (!*finished) fail(std::move(finished->error()));
    }
  }
  if (failure) return std::unexpected(std::move(*failure));
  // Lanes that saw a cancellation between two files stop without an error of their own.
  if (prepared_files.load() != files) return std::unexpected(error::raise("cancelled"));
  return missing;
}

// One job per distinct chunk digest, in the order the digests are first met.
std::deque<ChunkJob> build_jobs(FileSlots& slots, const manifest::Payload& payload,
                                const std::vector<std::vector<std::size_t>>& missing) {
  struct Entry {
    std::shared_ptr<ChunkTargets> targets;
    const manifest::ChunkRef* chunk;
  };
  std::size_t targets = 0;
  for (const auto& chunks : missing) targets += chunks.size();
  std::unordered_map<util::Sha256, std::size_t, DigestHash> index;
  index.reserve(targets);
  std::vector<Entry> entries;
  entries.reserve(targets);
  for (std::size_t f = 0; f < missing.size(); ++f) {
    slots[f].remaining.store(missing[f].size());
    for (std::size_t c : missing[f]) {
      const manifest::ChunkRef& chunk = payload.files[f].chunks.at(c);
      auto [at, inserted] = index.try_emplace(chunk.sha256, entries.size());
      if (inserted) entries.push_back({std::make_shared<ChunkTargets>(), &chunk});
      entries[at->second].targets->emplace_back(f, chunk.offset);
    }
  }
  std::deque<ChunkJob> jobs;
  for (Entry& entry : entries) {
    jobs.push_back({std::move(entry.targets), entry.chunk->sha256, entry.chunk->size, entry.chunk->csize});
  }
  return jobs;
}

Status download_all(const std::shared_ptr<TransferShared>& shared, const InstallContext& context) {
  const std::size_t concurrency =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(context.download_concurrency, 1, kMaxDownloadWorkers));
  const std::size_t workers = std::min(concurrency, shared->queue.size());
  // The workers' requests run on a few threads, so that a server speaking HTTP/2 takes them as
  // streams over a few connections. More than one thread, where there are cores for them, keeps
  // the decryption of large bodies from queueing on one core.
  if (workers > 0) {
    const std::size_t drivers = std::min(workers, clamp_processors(2, 8) / 2);
    shared->multiplexer = std::make_shared<Multiplexer>(drivers);
  }
  std::optional<Error> recorded;
  {
    runtime::TaskGroup<void> group(context.runtime->workers(), std::max<std::size_t>(workers, 1));
    for (std::size_t i = 0; i < workers; ++i) {
      // The group has a slot for every worker, so this never waits.
      (void)group.spawn([shared] { return download_worker(shared); });
    }
    while (auto finished = group.next()) {
      if (*finished) continue;
      shared->workers_cancel.cancel();
      Error failed = std::move(finished->error());
      if (!recorded || (recorded->kind == ErrorKind::Cancelled && failed.kind != ErrorKind::Cancelled)) {
        recorded = std::move(failed);
      }
    }
  }
  shared->multiplexer.reset();  // every worker is done with it
  if (recorded) {
    if (context.cancel.is_cancelled()) return std::unexpected(error::raise("cancelled"));
    return std::unexpected(std::move(*recorded));
  }
  return {};
}

}  // namespace

void read_staged_lengths(FileSlots& slots, const fs::path& staging_dir) {
  if (holds_no_files(staging_dir)) {
    for (FileSlot& slot : slots) slot.staged_length = 0;
    return;
  }
  for (FileSlot& slot : slots) {
    struct stat st {};
    const bool regular = ::lstat(slot.path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    slot.staged_length = regular ? static_cast<std::uint64_t>(st.st_size) : 0;
  }
}

Status run_transfers(std::shared_ptr<FileSlots> slots, const fs::path& staging_dir, const InstallContext& context,
                     std::shared_ptr<const manifest::VerifiedManifest> manifest,
                     std::shared_ptr<const ReuseIndex> reuse) {
  if (!reuse) reuse = std::make_shared<const ReuseIndex>();
  if (slots->size() != manifest->payload.files.size()) {
    return std::unexpected(error::raise(
        "internal", fmt::format("{} file slots for {} files", slots->size(), manifest->payload.files.size())));
  }
  InstallProgress& progress = *context.progress;
  // Until the missing chunks are known, the download counts as large as it can be: with a total
  // of 0 the verification alone would weigh the whole task, and a resumed download would show
  // 100% at its end with most of the download still to come.
  progress.download_total.store(download_ceiling(manifest->payload));
  progress.verify_total.store(verify_estimate(*slots, manifest->payload, *reuse));
  progress.phase.store(TaskPhase::Verifying);
  auto dirs = std::make_shared<DirCache>(staging_dir);
  auto missing = verify_files(*slots, staging_dir, context, manifest, reuse, dirs);
  if (!missing) return std::unexpected(std::move(missing.error()));

  auto shared = std::make_shared<TransferShared>(context.download_client, clamp_processors(2, 16));
  shared->queue = build_jobs(*slots, manifest->payload, *missing);
  std::uint64_t download_total = 0;
  for (const ChunkJob& job : shared->queue) download_total += job.csize;
  progress.download_total.store(download_total);
  progress.phase.store(TaskPhase::Downloading);

  shared->slots = slots;
  shared->files_base_url = context.files_base_url;
  shared->manifest = manifest;
  shared->progress = context.progress;
  shared->workers_cancel = context.cancel.child();
  shared->attempt_limit = std::max<std::uint32_t>(context.attempt_limit, 1);
  shared->staging_dir = staging_dir;
  shared->dirs = dirs;
  shared->runtime = context.runtime;
  shared->before_decode = context.before_decode;
  if (auto downloaded = download_all(shared, context); !downloaded) return downloaded;

  const auto incomplete =
      std::count_if(slots->begin(), slots->end(), [](const FileSlot& slot) { return slot.remaining.load() != 0; });
  if (incomplete != 0)
    return std::unexpected(error::raise("internal", fmt::format("{} files were left incomplete", incomplete)));
  return {};
}

}  // namespace quarnelith::install
