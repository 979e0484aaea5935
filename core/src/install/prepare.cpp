// Preparation of one staged file from what is already on disk: data staged by an earlier run,
// a whole identical file of an earlier build, or single chunks of earlier builds and other
// staging directories. Nothing here touches the network.
#include <cerrno>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "file_ops.hpp"
#include "quarnelith/fsutil.hpp"
#include "quarnelith/install/files.hpp"
#include "quarnelith/install/finalize.hpp"
#include "quarnelith/install/prepare.hpp"
#include "quarnelith/install/reuse.hpp"
#include "quarnelith/log.hpp"

namespace quarnelith::install {

namespace {

constexpr std::size_t kCopyBlock = 1 << 20;
// Growth from which a staged file's space is reserved up front (see set_length).
constexpr std::uint64_t kReserveFrom = 64ull << 20;

std::uint64_t present_length(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

bool kernel_copy_unsupported(int errnum) {
  return errnum == EXDEV || errnum == ENOSYS || errnum == EOPNOTSUPP || errnum == EINVAL || errnum == EBADF;
}

// Copies from the descriptors' current offsets to the end of the source: the kernel's own copy
// where the file systems allow it, a read-write loop otherwise. The bytes copied, or -errno.
std::int64_t copy_contents(int from, int to) {
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (n > 0) {
      total += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return static_cast<std::int64_t>(total);
    if (errno == EINTR) continue;
    if (total == 0 && kernel_copy_unsupported(errno)) break;
    return -errno;
  }
  std::vector<char> buffer(kCopyBlock);
  for (;;) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) return static_cast<std::int64_t>(total);
    for (ssize_t written = 0; written < n;) {
      ssize_t w = ::write(to, buffer.data() + written, static_cast<std::size_t>(n - written));
      if (w < 0) {
        if (errno == EINTR) continue;
        return -errno;
      }
      written += w;
    }
    total += static_cast<std::uint64_t>(n);
  }
}

// Copies a reusable file over the staged path. The staged copy gets the mode its entry calls
// for, not the source's bits, so a read-only source cannot leave it unwritable. The bytes
// copied, or the system error's text.
std::expected<std::uint64_t, std::string> copy_whole_file(const fs::path& source, const fs::path& staging_dir,
                                                          const manifest::FileEntry& entry) {
  const int src = fsutil::open_retrying(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return std::unexpected(error::os_error_text(errno));
  UniqueFd from(src);
  struct stat st {};
  if (::fstat(from.get(), &st) != 0) return std::unexpected(error::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(std::string("the source path is neither a regular file nor a symlink to a regular file"));
  }
  int dst = open_beneath_fd(staging_dir, entry.path, O_WRONLY | O_CREAT | O_TRUNC, installed_mode(entry));
  if (dst < 0) return std::unexpected(error::os_error_text(-dst));
  UniqueFd to(dst);
  if (::fchmod(to.get(), installed_mode(entry)) != 0) return std::unexpected(error::os_error_text(errno));
  std::int64_t copied = copy_contents(from.get(), to.get());
  if (copied < 0) return std::unexpected(error::os_error_text(static_cast<int>(-copied)));
  return static_cast<std::uint64_t>(copied);
}

// Reads chunks from reuse sources, keeping the most recently opened source file open.
class SourceReader {
 public:
  // True when `buffer` was filled from the source; any failure just skips the source.
  bool read(const ReuseIndex::ChunkHit& hit, std::span<std::uint8_t> buffer) {
    if (!fd_ || path_ != *hit.file) {
      path_ = *hit.file;
      fd_ = UniqueFd(fsutil::open_retrying(path_.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd_) return false;
    }
    return read_exact_at(fd_.get(), buffer, hit.offset, path_).has_value();
  }

 private:
  fs::path path_;
  UniqueFd fd_;
};

bool chunk_within(const manifest::ChunkRef& chunk, std::uint64_t length) {
  std::uint64_t end = 0;
  return !__builtin_add_overflow(chunk.offset, chunk.size, &end) && end <= length;
}

// Gives a staged file its final length. A large file that grows gets its space reserved now,
// where the file system can: its chunk writes, which the download order makes land in one file
// at a time from all the workers at once, then only copy instead of each stopping to allocate
// what it fills. A small file is not worth the call. A file system that cannot reserve space gets
// the plain length change. 0, or the errno.
int set_length(int fd, std::uint64_t present, std::uint64_t size) {
  if (size > present && size - present >= kReserveFrom) {
    int failed;
    do {
      failed = ::fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0 ? 0 : errno;
    } while (failed == EINTR);
    if (failed != EOPNOTSUPP && failed != ENOSYS && failed != EINVAL) return failed;  // 0: reserved and set
  }
  return ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
}

Result<PreparedFile> prepare_empty(const PrepareRequest& request, const manifest::FileEntry& entry) {
  auto fd = open_beneath(request.dirs.get(), request.staging_dir, entry.path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return PreparedFile{request.file_index, {}};
}

// Copies a whole identical file of an earlier build over a staged file that has nothing yet.
// The bytes now staged: 0 when there is no such file or the copy failed (its chunks are then
// looked for one by one).
std::uint64_t reuse_whole_file(const fs::path& staging_dir, const manifest::FileEntry& entry, const ReuseIndex& reuse) {
  std::uint64_t present = 0;
  const ReuseIndex::FileHit* hit = reuse.find_file(entry.sha256);
  if (hit != nullptr && hit->size == entry.size) {
    auto copied = copy_whole_file(*hit->path, staging_dir, entry);
    if (copied) {
      present = *copied;
    } else {
      log::debug(kLogTarget, "whole-file copy {} failed: {}", error::path_text(*hit->path), copied.error());
    }
  }
  return present;
}

// The staged file whose chunks are being prepared, and where else they may come from.
struct ChunkSources {
  int fd;
  std::uint64_t present;  // the length staged before the first chunk
  const ReuseIndex& reuse;
  InstallProgress& progress;
  const std::function<const fs::path&()>& path;
  std::vector<std::uint8_t> buffer;
  SourceReader sources;
};

// Puts one chunk in place: the staged bytes when they verify, else the first reuse source whose
// bytes do, written over them. True when the chunk is in place, with its bytes in `buffer`;
// false when it is missing.
Result<bool> prepare_chunk(ChunkSources& file, const manifest::ChunkRef& chunk) {
  const std::span<const ReuseIndex::ChunkHit> hits = file.reuse.find_chunk(chunk.sha256);
  const bool present_data = chunk_within(chunk, file.present);
  // A chunk with nowhere to come from is missing without a byte read.
  if (!present_data && hits.empty()) return false;
  std::vector<std::uint8_t>& buffer = file.buffer;
  buffer.resize(chunk.size);
  bool valid = false;
  if (present_data) {
    if (auto read = read_exact_at(file.fd, buffer, chunk.offset, file.path()); !read) {
      return std::unexpected(read.error());
    }
    file.progress.verify_done.fetch_add(chunk.size, std::memory_order_relaxed);
    valid = util::sha256(buffer) == chunk.sha256;
  }
  if (!valid) {
    for (const ReuseIndex::ChunkHit& hit : hits) {
      if (!file.sources.read(hit, buffer) || util::sha256(buffer) != chunk.sha256) continue;
      if (auto written = write_all_at(file.fd, buffer, chunk.offset, file.path()); !written) {
        return std::unexpected(written.error());
      }
      file.progress.verify_done.fetch_add(chunk.size, std::memory_order_relaxed);
      valid = true;
      break;
    }
  }
  return valid;
}

// The last check of a file whose every chunk is in place: the whole file's digest, hashed from
// the chunks in order.
Status check_whole_file(const manifest::FileEntry& entry, std::optional<util::Sha256Hasher>& whole) {
  const util::Sha256 digest = whole ? whole->finish() : util::Sha256{};
  if (digest != entry.sha256) {
    return std::unexpected(error::integrity(
        "file_hash_mismatch",
        fmt::format("{}: expected {}, got {}", entry.path, util::hex_lower(entry.sha256), util::hex_lower(digest))));
  }
  return {};
}

}  // namespace

Result<PreparedFile> prepare_file_blocking(const PrepareRequest& request) {
  const manifest::FileEntry& entry = request.manifest->payload.files.at(request.file_index);
  if (entry.size == 0) return prepare_empty(request, entry);
  // Built when first needed: a fresh file of a fresh install reads nothing and fails nowhere.
  std::optional<fs::path> joined;
  const std::function<const fs::path&()> path = [&]() -> const fs::path& {
    if (!joined) joined = fsutil::join_relative(request.staging_dir, entry.path);
    return *joined;
  };
  static const ReuseIndex kNoReuse;
  const ReuseIndex& reuse = request.reuse ? *request.reuse : kNoReuse;
  InstallProgress& progress = *request.progress;

  std::uint64_t present = request.staged_length ? *request.staged_length : present_length(path());
  if (present == 0) present = reuse_whole_file(request.staging_dir, entry, reuse);

  auto opened = open_beneath(request.dirs.get(), request.staging_dir, entry.path, O_RDWR | O_CREAT, 0666);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const int fd = opened->get();
  if (present != entry.size) {
    if (int failed = set_length(fd, present, entry.size); failed != 0) {
      return std::unexpected(error::from_io(failed, path()));
    }
  }

  // Made when the first chunk turns out valid: a file with nothing staged hashes nothing.
  std::optional<util::Sha256Hasher> whole;
  bool in_order = true;
  PreparedFile result{request.file_index, {}};
  ChunkSources file{fd, present, reuse, progress, path, {}, {}};
  for (std::size_t i = 0; i < entry.chunks.size(); ++i) {
    if (request.cancelled && request.cancelled()) return std::unexpected(error::raise("cancelled"));
    const manifest::ChunkRef& chunk = entry.chunks[i];
    auto valid = prepare_chunk(file, chunk);
    if (!valid) return std::unexpected(std::move(valid.error()));
    if (!*valid) {
      result.missing_chunks.push_back(i);
      in_order = false;
      continue;
    }
    progress.bytes_done.fetch_add(chunk.size, std::memory_order_relaxed);
    progress.chunks_done.fetch_add(1, std::memory_order_relaxed);
    if (in_order) {
      if (!whole) whole.emplace();
      whole->update(file.buffer);
    }
  }

  if (result.missing_chunks.empty()) {
    if (auto checked = check_whole_file(entry, whole); !checked) return std::unexpected(std::move(checked.error()));
  }
  return result;
}

}  // namespace quarnelith::install
