// The repair's check of one installed file against its manifest entry.
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "file_ops.hpp"
#include "quarnelith/fsutil.hpp"
#include "quarnelith/install/file_check.hpp"
#include "quarnelith/install/files.hpp"
#include "quarnelith/install/finalize.hpp"
#include "quarnelith/runtime/cancel.hpp"

namespace quarnelith::install {

namespace {

// What fetching the whole file again adds to the download total.
std::uint64_t compressed_size(const manifest::FileEntry& file) {
  std::uint64_t total = 0;
  for (const manifest::ChunkRef& chunk : file.chunks) total += chunk.csize;
  return total;
}

// Whole-file digest and per-chunk digests from one read of each chunk.
Result<FileCheck> check_chunks(int fd, const fs::path& path, const manifest::FileEntry& file, InstallProgress& progress,
                               const runtime::CancelToken& cancel) {
  util::Sha256Hasher whole;
  util::Sha256Hasher piece;
  std::vector<std::uint8_t> buffer;
  bool damaged = false;
  for (const manifest::ChunkRef& chunk : file.chunks) {
    // Cancellation is noticed between chunks, not within one.
    if (cancel.is_cancelled()) return std::unexpected(error::raise("cancelled"));
    buffer.resize(static_cast<std::size_t>(chunk.size));
    // A failed read ends the check with an error; it does not count as damage.
    if (auto read = read_exact_at(fd, buffer, chunk.offset, path); !read) return std::unexpected(read.error());
    progress.verify_done.fetch_add(chunk.size);
    piece.update(buffer);
    if (piece.finish() == chunk.sha256) {
      progress.bytes_done.fetch_add(chunk.size);
    } else {
      // The loop goes on after damage so that download_total gains the compressed size of each bad
      // chunk: with csizes 10 and 20 and only the second bad, it grows by 20.
      damaged = true;
      progress.download_total.fetch_add(chunk.csize);
    }
    whole.update(buffer);
  }
  if (damaged) return FileCheck::Damaged;
  // Matching chunks alone are not enough: the digest over them in list order must match too.
  return whole.finish() == file.sha256 ? FileCheck::Intact : FileCheck::Damaged;
}

}  // namespace

Result<FileCheck> hash_file_blocking(const fs::path& build_dir, const manifest::VerifiedManifest& manifest,
                                     std::size_t file_index, InstallProgress& progress,
                                     const runtime::CancelToken& cancel) {
  const manifest::FileEntry& file = manifest.payload.files.at(file_index);
  const fs::path path = fsutil::join_relative(build_dir, file.path);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // Only an absent file counts as missing; a refused open, for instance, is returned as an
    // error.
    if (errno != ENOENT) return std::unexpected(error::from_io(errno, path));
    progress.download_total.fetch_add(compressed_size(file));
    return FileCheck::Missing;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(error::from_io(errno, path));
  // A wrong size settles the result without reading: verify_done moves on by the full expected
  // size, and all chunks are counted for download.
  if (static_cast<std::uint64_t>(st.st_size) != file.size) {
    progress.verify_done.fetch_add(file.size);
    progress.download_total.fetch_add(compressed_size(file));
    return FileCheck::Damaged;
  }
  auto content = check_chunks(fd.get(), path, file, progress, cancel);
  // The mode is looked at only once the content is intact, and only its execute bits count: for a
  // non-executable file 0600 passes, while an executable at 0744 gives WrongMode.
  if (content && *content == FileCheck::Intact && !exec_bits_as_installed(file, st.st_mode)) {
    return FileCheck::WrongMode;
  }
  return content;
}

}  // namespace quarnelith::install
