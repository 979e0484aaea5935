// Owned descriptors and opening files beneath an owned directory without following links: the
// public install/files.hpp and the private file_ops.hpp.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "file_ops.hpp"
#include "quarnelith/install/files.hpp"
#include "quarnelith/text.hpp"

namespace quarnelith::install {

using fsutil::open_retrying;

Result<UniqueFd> open_dir_nofollow(const fs::path& dir) {
  int fd = open_retrying(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(error::from_io(errno, dir));
  return UniqueFd(fd);
}

int open_beneath_fd(const fs::path& base, std::string_view relative, int flags, mode_t mode) {
  int dirfd = open_retrying(AT_FDCWD, base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (dirfd < 0) return -errno;
  UniqueFd dir(dirfd);
  std::size_t start = 0;
  for (;;) {
    std::size_t end = relative.find('/', start);
    std::string component(relative.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    // Manifest paths are validated, but a walk that can climb out is no walk beneath anything.
    if (component.empty() || component == "." || component == "..") return -EINVAL;
    if (end == std::string_view::npos) {
      int fd = open_retrying(dir.get(), component.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
      return fd < 0 ? -errno : fd;
    }
    int next = open_retrying(dir.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (next < 0) return -errno;
    dir = UniqueFd(next);
    start = end + 1;
  }
}

namespace {

// Directories kept open per maker; a tree with more parents than this walks to the rest again.
constexpr std::size_t kMaxMakerParents = 4096;

}  // namespace

Status DirMaker::create(std::string_view relative) {
  if (!base_fd_) {
    int fd = open_retrying(AT_FDCWD, base_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(error::from_io(errno, base_));
    base_fd_ = UniqueFd(fd);
  }
  int dir = base_fd_.get();
  UniqueFd walked;  // the directory reached when it is not kept
  for (std::size_t start = 0; start < relative.size();) {
    const std::size_t end = std::min(relative.find('/', start), relative.size());
    const std::string component(relative.substr(start, end - start));
    const std::string_view reached = relative.substr(0, end);
    const bool last = end >= relative.size() - 1;
    start = end + 1;
    if (component.empty() || component == "." || component == "..") {
      return std::unexpected(error::from_io(EINVAL, fsutil::join_relative(base_, reached)));
    }
    if (!last) {
      if (auto kept = parents_.find(std::string(reached)); kept != parents_.end()) {
        dir = kept->second.get();
        continue;
      }
    }
    const bool made = ::mkdirat(dir, component.c_str(), 0777) == 0;
    if (!made && errno != EEXIST) return std::unexpected(error::from_io(errno, fsutil::join_relative(base_, reached)));
    // A directory just made is one: only what was already there needs opening to be sure that
    // it is a directory and not a link or a file.
    if (last && made) return {};
    int next = open_retrying(dir, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (next < 0) return std::unexpected(error::from_io(errno, fsutil::join_relative(base_, reached)));
    UniqueFd opened(next);
    if (last) return {};
    if (parents_.size() < kMaxMakerParents) {
      dir = opened.get();
      parents_.emplace(std::string(reached), std::move(opened));
    } else {
      walked = std::move(opened);
      dir = walked.get();
    }
  }
  return {};
}

Status create_dirs_beneath(const fs::path& base, std::string_view relative) { return DirMaker(base).create(relative); }

Result<UniqueFd> open_beneath(const fs::path& base, std::string_view relative, int flags, mode_t mode) {
  int fd = open_beneath_fd(base, relative, flags, mode);
  if (fd < 0) return std::unexpected(error::from_io(-fd, fsutil::join_relative(base, relative)));
  return UniqueFd(fd);
}

namespace {

// Directories kept per cache; deeper trees than this many directories walk their paths again.
constexpr std::size_t kMaxCachedDirs = 4096;

bool bad_component(std::string_view component) { return component.empty() || component == "." || component == ".."; }

}  // namespace

int DirCache::dir_fd(std::string_view parent, UniqueFd& spare) {
  {
    std::shared_lock lock(mutex_);
    if (auto found = dirs_.find(parent); found != dirs_.end()) return found->second.get();
  }
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = parent.empty() ? open_retrying(AT_FDCWD, base_.c_str(), flags, 0) : open_beneath_fd(base_, parent, flags, 0);
  if (fd < 0) return parent.empty() ? -errno : fd;
  UniqueFd opened(fd);
  std::unique_lock lock(mutex_);
  if (auto found = dirs_.find(parent); found != dirs_.end()) {
    spare = std::move(opened);  // another thread got there first
    return found->second.get();
  }
  if (dirs_.size() >= kMaxCachedDirs) {
    spare = std::move(opened);
    return fd;
  }
  dirs_.emplace(std::string(parent), std::move(opened));
  return fd;
}

int DirCache::leaf_dir(std::string_view relative, std::string& leaf, UniqueFd& spare) {
  const std::size_t slash = relative.rfind('/');
  const std::string_view parent = slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
  const std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  if (bad_component(name) || (slash != std::string_view::npos && parent.empty())) return -EINVAL;
  const int dir = dir_fd(parent, spare);
  if (dir >= 0) leaf.assign(name);
  return dir;
}

Result<UniqueFd> DirCache::open(std::string_view relative, int flags, mode_t mode) {
  std::string leaf;
  UniqueFd spare;
  int fd = leaf_dir(relative, leaf, spare);
  if (fd >= 0) {
    fd = open_retrying(fd, leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) fd = -errno;
  }
  if (fd < 0) return std::unexpected(error::from_io(-fd, fsutil::join_relative(base_, relative)));
  return UniqueFd(fd);
}

namespace {

// fchmodat2 (Linux 6.6), the only call that changes a mode by name without following a final link.
#ifdef SYS_fchmodat2
constexpr long kFchmodat2 = SYS_fchmodat2;
#else
constexpr long kFchmodat2 = 452;
#endif

// Cleared once the kernel (or a filter in front of it) turns the call down as unknown or its
// flag as unsupported: every later file goes the old way at once.
std::atomic<bool> g_fchmodat2_works{true};

}  // namespace

bool DirCache::chmod_nofollow(std::string_view relative, mode_t mode) {
  if (!g_fchmodat2_works.load(std::memory_order_relaxed)) return false;
  std::string leaf;
  UniqueFd spare;
  const int dir = leaf_dir(relative, leaf, spare);
  if (dir < 0) return false;
  long rc;
  do {
    rc = ::syscall(kFchmodat2, dir, leaf.c_str(), static_cast<unsigned>(mode), AT_SYMLINK_NOFOLLOW);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  // A link answers EOPNOTSUPP, a file of someone else's EPERM; the old way then fails with its
  // own error. A filter in front of the kernel may answer EPERM for the call itself, so that too
  // sends every later file the old way.
  if (errno == ENOSYS || errno == EINVAL || errno == EPERM) g_fchmodat2_works.store(false, std::memory_order_relaxed);
  return false;
}

Result<UniqueFd> open_beneath(DirCache* dirs, const fs::path& base, std::string_view relative, int flags, mode_t mode) {
  if (dirs != nullptr && dirs->base() == base) return dirs->open(relative, flags, mode);
  return open_beneath(base, relative, flags, mode);
}

Status read_exact_at(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset, const fs::path& path) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n = ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error::from_io(errno, path));
    }
    if (n == 0) return std::unexpected(error::from_io_text("failed to fill whole buffer", error::path_text(path)));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status write_all_at(int fd, std::span<const std::uint8_t> buffer, std::uint64_t offset, const fs::path& path) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n = ::pwrite(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error::from_io(errno, path));
    }
    if (n == 0) return std::unexpected(error::from_io_text("failed to write whole buffer", error::path_text(path)));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

fs::path metadata_dir(const fs::path& dir) { return dir / ".quarnelith"; }

int metadata_dir_problem(const fs::path& dir) {
  struct stat st {};
  if (::lstat(metadata_dir(dir).c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  if (S_ISLNK(st.st_mode)) return ELOOP;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  return 0;
}

bool exists_nofollow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace quarnelith::install
