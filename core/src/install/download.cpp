// Chunk downloads: each worker takes jobs from the shared queue and fetches each chunk's body,
// bounded by its compressed size, with retries and back-off; the body is then decoded.
#include <vector>

#include <fmt/format.h>

#include "file_ops.hpp"
#include "quarnelith/config.hpp"
#include "quarnelith/install/stream_get.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/runtime/pool.hpp"
#include "quarnelith/runtime/random.hpp"
#include "quarnelith/runtime/zstd.hpp"
#include "transfer.hpp"

namespace quarnelith::install {

namespace {

std::size_t budget_units(const ChunkJob& job) {
  const std::uint64_t bytes = job.size + job.csize;
  const std::uint64_t units = (bytes + kBudgetUnitBytes - 1) / kBudgetUnitBytes;
  return static_cast<std::size_t>(std::max<std::uint64_t>(units, 1));
}

// The body of one attempt: received bytes are counted in download_done as they arrive and taken
// back when the attempt fails before the body is complete.
class AttemptBody {
 public:
  AttemptBody(InstallProgress& progress, std::uint64_t csize) : progress_(progress), csize_(csize) {}
  ~AttemptBody() { take_back(); }

  Status head(const ResponseHead& head, const std::string& url) const {
    if (head.status < 200 || head.status > 299) {
      Error failed = error::from_http_status(head.status, fmt::format("GET {}", url));
      // A chunk that is not there yet may still be on its way to the server's storage.
      if (head.status == 404) failed.retryable = true;
      return std::unexpected(std::move(failed));
    }
    if (head.content_length && *head.content_length > csize_) {
      return std::unexpected(error::verification_failed(
          "chunk_too_large", fmt::format("{}: {} bytes, expected {}", url, *head.content_length, csize_)));
    }
    return {};
  }

  Status piece(std::string_view data, const std::string& url) {
    if (data.size() > csize_ - bytes_.size()) {
      return std::unexpected(
          error::verification_failed("chunk_too_large", fmt::format("{}: body exceeds {} bytes", url, csize_)));
    }
    // As bytes: inserting the chars themselves converts them one at a time.
    const auto* first = reinterpret_cast<const std::uint8_t*>(data.data());
    bytes_.insert(bytes_.end(), first, first + data.size());
    counted_ += data.size();
    progress_.download_done.fetch_add(data.size(), std::memory_order_relaxed);
    return {};
  }

  Status finish(const std::string& url) const {
    if (bytes_.size() != csize_) {
      return std::unexpected(error::verification_failed(
          "chunk_truncated", fmt::format("{}: got {} bytes, expected {}", url, bytes_.size(), csize_)));
    }
    return {};
  }

  void reserve() { bytes_.reserve(static_cast<std::size_t>(csize_)); }
  // The body is complete: its bytes stay counted whatever its decoding gives.
  void keep_counted() { counted_ = 0; }
  void take_back() {
    progress_.download_done.fetch_sub(counted_, std::memory_order_relaxed);
    counted_ = 0;
  }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  InstallProgress& progress_;
  std::uint64_t csize_;
  std::vector<std::uint8_t> bytes_;
  std::uint64_t counted_ = 0;
};

// The decoding runs on the worker's own thread, under a decode permit: a worker is a thread of
// its own that would only wait for the pool meanwhile, and handing every chunk to another thread
// and back costs two wake-ups, which for small chunks took longer than the decoding itself.
Status decode_here(TransferShared& shared, const ChunkJob& job, std::span<const std::uint8_t> body) {
  auto permit = shared.decode_permits.acquire(1);
  if (!permit) return std::unexpected(error::raise("cancelled"));
  auto decode = [&] {
    if (shared.before_decode) shared.before_decode();
    return decode_chunk_blocking(body, *job.targets, job.sha256, job.size, shared);
  };
  return runtime::run_here(decode);
}

Status attempt(StreamGet& get, const std::shared_ptr<TransferShared>& shared, const ChunkJob& job,
               const std::string& url) {
  AttemptBody body(*shared->progress, job.csize);
  body.reserve();
  Status fetched = get.get(
      url, shared->workers_cancel, [&](const ResponseHead& head) { return body.head(head, url); },
      [&](std::string_view piece) { return body.piece(piece, url); });
  if (fetched) fetched = body.finish(url);
  if (!fetched) return fetched;
  body.keep_counted();
  return decode_here(*shared, job, body.bytes());
}

Error with_chunk_prefix(Error failed, const util::Sha256& sha256) {
  const std::string chunk = fmt::format("chunk {}", util::hex_lower(sha256));
  failed.details = failed.details.empty() ? chunk : fmt::format("{}: {}", chunk, failed.details);
  return failed;
}

Status download_with(StreamGet& get, const std::shared_ptr<TransferShared>& shared, const ChunkJob& job) {
  auto budget = shared->budget_permits.acquire(budget_units(job), shared->workers_cancel);
  if (!budget) return std::unexpected(error::raise("cancelled"));
  const std::string url = config::chunk_url(shared->files_base_url, job.sha256);
  const std::uint32_t limit = std::max<std::uint32_t>(shared->attempt_limit, 1);
  for (std::uint32_t failures = 0;;) {
    Status result = attempt(get, shared, job, url);
    if (result) return result;
    Error failed = std::move(result.error());
    if (failed.kind == ErrorKind::Cancelled) return std::unexpected(std::move(failed));
    if (!failed.retryable || failures + 1 >= limit)
      return std::unexpected(with_chunk_prefix(std::move(failed), job.sha256));
    ++failures;
    log::warn(kLogTarget, "chunk {} attempt {} failed: {}", util::hex_lower(job.sha256), failures, failed.text());
    const auto delay = runtime::backoff_delay(failures, shared->runtime->random());
    if (auto slept = shared->runtime->clock().sleep_for(delay, shared->workers_cancel); !slept) {
      return std::unexpected(error::raise("cancelled"));
    }
  }
}

std::optional<ChunkJob> next_job(TransferShared& shared) {
  std::lock_guard lock(shared.queue_mutex);
  if (shared.queue.empty()) return std::nullopt;
  ChunkJob job = std::move(shared.queue.front());
  shared.queue.pop_front();
  return job;
}

}  // namespace

Status download_chunk(const std::shared_ptr<TransferShared>& shared, const ChunkJob& job) {
  StreamGet get(shared->client, shared->multiplexer.get());
  return download_with(get, shared, job);
}

Status download_worker(const std::shared_ptr<TransferShared>& shared) {
  // The worker's thread decodes its chunks; the pool keeps the thread, not the decoder, once
  // the downloads are done.
  struct DecoderRelease {
    ~DecoderRelease() { runtime::release_thread_dctx(); }
  } release;
  // One transfer handle for the worker's life, so its jobs ride one kept-alive connection, or
  // streams of its driver's connection.
  StreamGet get(shared->client, shared->multiplexer.get());
  for (;;) {
    if (shared->workers_cancel.is_cancelled()) return std::unexpected(error::raise("cancelled"));
    std::optional<ChunkJob> job = next_job(*shared);
    if (!job) return {};
    if (auto done = download_with(get, shared, *job); !done) return done;
  }
}

}  // namespace quarnelith::install
