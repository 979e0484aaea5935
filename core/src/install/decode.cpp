// Decoding of one downloaded chunk: decompress, check length and digest, write it wherever the
// build uses it, and verify each staged file whose last chunk this was.
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <fmt/format.h>

#include "file_ops.hpp"
#include "quarnelith/install/files.hpp"
#include "quarnelith/runtime/zstd.hpp"
#include "transfer.hpp"

namespace quarnelith::install {

namespace {

// The sum of the frames' declared content sizes, or nothing when some frame does not declare
// one (or the frames cannot be walked: the decoder then reports what is wrong).
std::optional<std::uint64_t> declared_content_size(std::span<const std::uint8_t> body) {
  std::uint64_t total = 0;
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t frame = ZSTD_findFrameCompressedSize(body.data() + at, body.size() - at);
    if (ZSTD_isError(frame) != 0) return std::nullopt;
    const unsigned long long content = ZSTD_getFrameContentSize(body.data() + at, body.size() - at);
    if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
    if (__builtin_add_overflow(total, content, &total)) return std::numeric_limits<std::uint64_t>::max();
    at += frame;
  }
  return total;
}

Error corrupt(const util::Sha256& sha256, std::string_view reason) {
  return error::verification_failed("chunk_corrupt", fmt::format("{}: {}", util::hex_lower(sha256), reason));
}

// Decoded bytes in a buffer that is never zero-filled first (the decoder overwrites it).
struct Decoded {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size = 0;
  std::span<const std::uint8_t> view() const { return {bytes.get(), size}; }
};

Result<Decoded> decode(std::span<const std::uint8_t> body, const util::Sha256& sha256, std::uint64_t size) {
  auto dctx = runtime::thread_dctx();
  if (!dctx) return std::unexpected(std::move(dctx.error()));
  std::uint64_t capacity = size;
  if (auto declared = declared_content_size(body)) {
    if (*declared > size)
      return std::unexpected(corrupt(sha256, fmt::format("frames declare {} bytes, more than {}", *declared, size)));
    capacity = *declared;
  }
  Decoded out{std::make_unique_for_overwrite<std::uint8_t[]>(std::max<std::size_t>(capacity, 1)), 0};
  const std::size_t decoded =
      ZSTD_decompressDCtx(*dctx, out.bytes.get(), static_cast<std::size_t>(capacity), body.data(), body.size());
  if (ZSTD_isError(decoded) != 0) return std::unexpected(corrupt(sha256, ZSTD_getErrorName(decoded)));
  if (decoded != size) {
    return std::unexpected(error::verification_failed(
        "chunk_corrupt", fmt::format("{}: {} bytes, expected {}", util::hex_lower(sha256), decoded, size)));
  }
  out.size = decoded;
  const util::Sha256 actual = util::sha256(out.view());
  if (actual != sha256) {
    return std::unexpected(error::verification_failed(
        "chunk_hash_mismatch", fmt::format("expected {}, got {}", util::hex_lower(sha256), util::hex_lower(actual))));
  }
  return out;
}

// The staged file's shared writer, opened on first use. Past the open-writer cap the handle is
// handed out without being kept, so it closes after this one write.
Result<std::shared_ptr<UniqueFd>> writer_for(FileSlot& slot, const manifest::FileEntry& entry, TransferShared& shared) {
  std::lock_guard lock(slot.writer_mutex);
  if (slot.writer) return slot.writer;
  auto opened = open_beneath(shared.dirs.get(), shared.staging_dir, entry.path, O_RDWR | O_CREAT, 0666);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto handle = std::make_shared<UniqueFd>(std::move(*opened));
  if (shared.open_writers.fetch_add(1) < shared.max_open_writers) {
    slot.writer = handle;
  } else {
    shared.open_writers.fetch_sub(1);
  }
  return handle;
}

void drop_writer(FileSlot& slot, TransferShared& shared) {
  std::lock_guard lock(slot.writer_mutex);
  if (!slot.writer) return;
  slot.writer.reset();
  shared.open_writers.fetch_sub(1);
}

// The blocks of a file, read in order on a thread of its own one block ahead of their reader,
// through two blocks used in turn: the copy out of the page cache then runs while the previous
// block is hashed instead of adding to it. The check of the file that completes last is the
// install's tail, and its hashing cannot be split.
class ReadAhead {
 public:
  // Throws std::system_error when the thread cannot be started.
  ReadAhead(int fd, std::uint64_t size, const fs::path& path, VerifyBlocks& blocks)
      : fd_(fd), size_(size), path_(path), blocks_{VerifyBlocks::Lease(blocks), VerifyBlocks::Lease(blocks)} {
    thread_ = std::thread([this] { run(); });
  }
  ~ReadAhead() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Block `index`, once read, or the failure that reading it gave. The block before it is
  // released by this call.
  Result<std::span<const std::uint8_t>> block(std::uint64_t index) {
    {
      std::unique_lock lock(mutex_);
      consumed_ = index;
      changed_.notify_all();
      changed_.wait(lock, [&] { return read_ > index || failed_; });
      if (read_ <= index) return std::unexpected(*failed_);
    }
    return piece(index);
  }

 private:
  std::span<std::uint8_t> piece(std::uint64_t index) const {
    const std::uint64_t offset = index * kVerifyBlock;
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(size_ - offset, kVerifyBlock));
    return {blocks_[index % 2].get(), length};
  }

  void run() {
    for (std::uint64_t index = 0; index * kVerifyBlock < size_; ++index) {
      {
        std::unique_lock lock(mutex_);
        // The block two back shares this one's buffer: it must be done with.
        changed_.wait(lock, [&] { return stopping_ || index < consumed_ + 2; });
        if (stopping_) return;
      }
      Status read = read_exact_at(fd_, piece(index), index * kVerifyBlock, path_);
      {
        std::lock_guard lock(mutex_);
        if (read) ++read_;
        else failed_ = std::move(read.error());
      }
      changed_.notify_all();
      if (!read) return;
    }
  }

  int fd_;
  std::uint64_t size_;
  const fs::path& path_;
  VerifyBlocks::Lease blocks_[2];
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t consumed_ = 0;  // the block its reader holds
  std::uint64_t read_ = 0;      // blocks ready
  std::optional<Error> failed_;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once everything else is set up
};

// Below this a file is hashed as it is read: a thread would cost more than the overlap gains.
constexpr std::uint64_t kReadAheadFrom = 16 * kVerifyBlock;

Status hash_in_turn(int fd, std::uint64_t size, const fs::path& path, util::Sha256Hasher& hasher,
                    VerifyBlocks& blocks) {
  const VerifyBlocks::Lease block(blocks);
  for (std::uint64_t offset = 0; offset < size;) {
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, kVerifyBlock));
    std::span<std::uint8_t> piece(block.get(), length);
    if (auto read = read_exact_at(fd, piece, offset, path); !read) return read;
    hasher.update(piece);
    offset += length;
  }
  return {};
}

Status hash_file(int fd, std::uint64_t size, const fs::path& path, util::Sha256Hasher& hasher, VerifyBlocks& blocks) {
  if (size < kReadAheadFrom) return hash_in_turn(fd, size, path, hasher, blocks);
  std::optional<ReadAhead> ahead;
  try {
    ahead.emplace(fd, size, path, blocks);
  } catch (const std::system_error&) {
    return hash_in_turn(fd, size, path, hasher, blocks);
  }
  for (std::uint64_t index = 0; index * kVerifyBlock < size; ++index) {
    auto piece = ahead->block(index);
    if (!piece) return std::unexpected(std::move(piece.error()));
    hasher.update(*piece);
  }
  return {};
}

// True when the file is one chunk from its first byte to its last: its whole-file digest is
// then that chunk's, which the bytes just written were checked against.
bool single_chunk_file(const manifest::FileEntry& entry) {
  return entry.chunks.size() == 1 && entry.chunks.front().offset == 0 && entry.chunks.front().size == entry.size;
}

Status size_matches(int fd, const FileSlot& slot, const manifest::FileEntry& entry) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(error::from_io(errno, slot.path));
  const auto actual = static_cast<std::uint64_t>(st.st_size);
  if (actual != entry.size) {
    return std::unexpected(error::integrity("file_size_mismatch",
                                            fmt::format("{}: {} bytes, expected {}", entry.path, actual, entry.size)));
  }
  return {};
}

Status digest_matches(const manifest::FileEntry& entry, const util::Sha256& digest) {
  if (digest != entry.sha256) {
    return std::unexpected(error::integrity(
        "file_hash_mismatch",
        fmt::format("{}: expected {}, got {}", entry.path, util::hex_lower(entry.sha256), util::hex_lower(digest))));
  }
  return {};
}

// A file of one chunk that covers it, through `fd`, the handle that chunk was just written with.
Status verify_single_chunk_file(const FileSlot& slot, const manifest::FileEntry& entry, int fd) {
  if (auto sized = size_matches(fd, slot, entry); !sized) return sized;
  return digest_matches(entry, entry.chunks.front().sha256);
}

// Any other file is read back from its path, not through a handle its chunks were written with:
// what gets installed is what the path holds, and someone may have replaced or removed the file
// there between two of its chunks.
Status verify_file_at_path(const FileSlot& slot, const manifest::FileEntry& entry, TransferShared& shared) {
  auto opened = open_beneath(shared.dirs.get(), shared.staging_dir, entry.path, O_RDONLY);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (auto sized = size_matches(opened->get(), slot, entry); !sized) return sized;
  util::Sha256Hasher hasher;
  if (auto hashed = hash_file(opened->get(), entry.size, slot.path, hasher, shared.verify_blocks); !hashed)
    return hashed;
  return digest_matches(entry, hasher.finish());
}

}  // namespace

Status decode_chunk_blocking(std::span<const std::uint8_t> body, const ChunkTargets& targets,
                             const util::Sha256& sha256, std::uint64_t size, TransferShared& shared) {
  auto decoded = decode(body, sha256, size);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  InstallProgress& progress = *shared.progress;
  for (const ChunkTarget& target : targets) {
    if (target.written.load(std::memory_order_acquire)) continue;
    FileSlot& slot = shared.slots->at(target.file_index);
    const manifest::FileEntry& entry = shared.manifest->payload.files.at(target.file_index);
    auto writer = writer_for(slot, entry, shared);
    if (!writer) return std::unexpected(std::move(writer.error()));
    if (auto written = write_all_at((*writer)->get(), decoded->view(), target.offset, slot.path); !written)
      return written;
    target.written.store(true, std::memory_order_release);
    progress.bytes_done.fetch_add(size, std::memory_order_relaxed);
    progress.chunks_done.fetch_add(1, std::memory_order_relaxed);
    // acq_rel: the task that sees zero also sees every other task's write to this file.
    if (slot.remaining.fetch_sub(1, std::memory_order_acq_rel) != 1) {
      writer->reset();
      continue;
    }
    // Every other task is done writing this file.
    drop_writer(slot, shared);
    Status verified;
    if (single_chunk_file(entry)) {
      verified = verify_single_chunk_file(slot, entry, (*writer)->get());
    } else {
      writer->reset();  // let go of the write handle before the file is read back
      verified = verify_file_at_path(slot, entry, shared);
    }
    if (!verified) return verified;
  }
  return {};
}

}  // namespace quarnelith::install
