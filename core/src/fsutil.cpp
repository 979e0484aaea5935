#include "quarnelith/fsutil.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "quarnelith/log.hpp"
#include "quarnelith/text.hpp"
#include "quarnelith/util.hpp"

namespace quarnelith::fsutil {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void UniqueFd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int open_retrying(const char* path, int flags, mode_t mode) { return open_retrying(AT_FDCWD, path, flags, mode); }

int open_retrying(int dir_fd, const char* name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dir_fd, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

fs::path join_relative(const fs::path& base, std::string_view relative) {
  // Without empty pieces, appending the whole text once gives the same path as appending piece
  // by piece, and an install joins every path of the manifest: each append re-parses the path.
  const bool plain = !relative.empty() && relative.front() != '/' && relative.back() != '/' &&
                     relative.find("//") == std::string_view::npos;
  if (plain) {
    std::string joined = base.native();
    if (!joined.empty() && joined.back() != '/') joined += '/';
    joined += relative;
    return fs::path(std::move(joined));
  }
  fs::path out = base;
  std::size_t start = 0;
  while (true) {
    const auto slash = relative.find('/', start);
    out /= relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

namespace {

constexpr std::string_view kLogTarget = "quarnelith_core::fsutil";

// A fast per-thread generator for temporary names; uniqueness among concurrent writers is all
// that matters, so a splitmix64 sequence seeded once per thread is enough.
std::uint32_t next_random() {
  thread_local std::uint64_t state = [] {
    std::uint64_t seed = std::random_device{}();
    seed ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    seed ^= std::hash<std::thread::id>{}(std::this_thread::get_id()) << 17;
    return seed;
  }();
  state += 0x9e3779b97f4a7c15ULL;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<std::uint32_t>((z ^ (z >> 31)) >> 32);
}

fs::path temporary_path(const fs::path& target) {
  const std::string name = text::lossy_utf8(target.filename().native());
  return target.parent_path() / fmt::format(".{}.{}.{:08x}.tmp", name, ::getpid(), next_random());
}

Status write_all(int fd, std::string_view content, const fs::path& target) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error::from_io(errno, target));
    }
    if (written == 0) {
      return std::unexpected(error::from_io_text("failed to write whole buffer", error::path_text(target)));
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Steps from the write to the rename; the caller removes the temporary file on failure.
// `held`: the descriptor stays open until the copy has been moved, so that a lock on it covers the
// copy for as long as it has its temporary name.
Status write_and_rename(UniqueFd fd, const fs::path& temp, const fs::path& target, std::string_view content,
                        bool held = false) {
  if (auto written = write_all(fd.get(), content, target); !written) return written;
  int rc;
  do {
    rc = ::fsync(fd.get());
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return std::unexpected(error::from_io(errno, target));
  // On Linux the descriptor is gone even when close reports EINTR; the data is already flushed.
  if (!held && ::close(fd.release()) < 0 && errno != EINTR) return std::unexpected(error::from_io(errno, target));
  if (::rename(temp.c_str(), target.c_str()) < 0) return std::unexpected(error::from_io(errno, target));
  return {};
}

Result<std::optional<std::string>> read_open_file(int fd, const fs::path& path, std::size_t max_bytes) {
  // The bytes go straight into the string, reserved for the whole file and one byte more when its
  // size is known: one read fills it and the next one finds the end, without a second buffer or a
  // reallocation. A file that grows meanwhile, or whose size is unknown, is read in steps.
  constexpr std::size_t kStep = 65536;
  std::string content;
  struct stat st {};
  const bool sized = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  if (sized) {
    content.reserve(std::min(static_cast<std::size_t>(st.st_size), max_bytes - 1) + 1);
    util::prefault(content.data(), content.capacity());
  }
  while (content.size() < max_bytes) {
    const std::size_t have = content.size();
    const std::size_t room = content.capacity() - have;
    const std::size_t want = std::min(max_bytes - have, sized && room != 0 ? room : kStep);
    ssize_t got = 0;
    int failure = 0;
    content.resize_and_overwrite(have + want, [&](char* data, std::size_t) {
      got = ::read(fd, data + have, want);
      failure = errno;
      return have + static_cast<std::size_t>(std::max<ssize_t>(got, 0));
    });
    if (got < 0) {
      if (failure == EINTR) continue;
      return std::unexpected(error::from_io(failure, path));
    }
    if (got == 0) break;
  }
  return std::optional<std::string>(std::move(content));
}

// The entries of the directory open as `dir_fd`, which stays open and unmoved for the caller.
Result<std::vector<DirEntry>> entries_of(int dir_fd, const fs::path& dir_path) {
  const int own = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return std::unexpected(error::from_io(errno, dir_path));
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    const int saved = errno;
    ::close(own);
    return std::unexpected(error::from_io(saved, dir_path));
  }
  std::vector<DirEntry> entries;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view raw = entry->d_name;
    if (raw != "." && raw != "..") entries.push_back({std::string(raw), text::lossy_utf8(raw), entry->d_type});
    errno = 0;
  }
  const int failed = errno;
  ::closedir(dir);
  if (failed != 0) return std::unexpected(error::from_io(failed, dir_path));
  return entries;
}

Status remove_tree_at(int dir_fd, const fs::path& dir_path);

// Removes one entry of an open directory; a directory is entered without following links.
Status remove_entry_at(int dir_fd, const char* name, const fs::path& entry_path) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(error::from_io(errno, entry_path));
  }
  if (S_ISDIR(st.st_mode)) {
    const int child = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child >= 0) {
      if (auto removed = remove_tree_at(child, entry_path); !removed) return removed;
      if (::unlinkat(dir_fd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
      return std::unexpected(error::from_io(errno, entry_path));
    }
    // Replaced by a link or a file since the stat: remove that entry itself below.
    if (errno == ENOENT) return {};
    if (errno != ENOTDIR && errno != ELOOP) return std::unexpected(error::from_io(errno, entry_path));
  }
  if (::unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT) return {};
  return std::unexpected(error::from_io(errno, entry_path));
}

// Empties the directory open as `dir_fd` (taking ownership of the descriptor).
Status remove_tree_at(int dir_fd, const fs::path& dir_path) {
  const UniqueFd dir(dir_fd);
  // Names are collected first: whether readdir sees entries changed during the walk is
  // unspecified.
  auto entries = entries_of(dir.get(), dir_path);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (const DirEntry& entry : *entries) {
    if (auto removed = remove_entry_at(dir.get(), entry.raw.c_str(), dir_path / entry.raw); !removed) return removed;
  }
  return {};
}

}  // namespace

Status write_atomic(const fs::path& target, std::string_view content) {
  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    if (auto created = create_dir_all(parent); !created) return created;
  }
  return write_atomic_via(temporary_path(target), target, content);
}

Status write_atomic_via(const fs::path& temp, const fs::path& target, std::string_view content,
                        TempFileOptions options) {
  UniqueFd fd(open_retrying(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode));
  // Not ours to remove: the name belongs to whoever made it.
  if (!fd) return std::unexpected(error::from_io(errno, target));
  if (options.locked) {
    // Without the lock only the clean-up's view of the copy is lost, never the write.
    while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  auto written = write_and_rename(std::move(fd), temp, target, content, options.locked);
  if (!written) ::unlink(temp.c_str());
  return written;
}

namespace {

// The errno of the creation that failed, 0 when the directory exists at the end.
int make_dirs(const fs::path& dir) {
  if (dir.empty()) return 0;
  if (::mkdir(dir.c_str(), 0777) == 0) return 0;
  int err = errno;
  if (err == ENOENT) {
    const fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
      if (const int failed = make_dirs(parent); failed != 0) return failed;
    }
    if (::mkdir(dir.c_str(), 0777) == 0) return 0;
    err = errno;
  }
  struct stat st {};
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return err;
}

}  // namespace

// The error names the directory asked for, also when one of its parents is what failed.
Status create_dir_all(const fs::path& dir) {
  if (const int err = make_dirs(dir); err != 0) return std::unexpected(error::from_io(err, dir));
  return {};
}

std::optional<std::uint64_t> free_space(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return std::nullopt;
  const auto unit = static_cast<std::uint64_t>(st.f_frsize != 0 ? st.f_frsize : st.f_bsize);
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(st.f_bavail), unit, &bytes)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return bytes;
}

Result<std::optional<std::string>> read_file(const fs::path& path) {
  UniqueFd fd(open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(error::from_io(errno, path));
  }
  return read_open_file(fd.get(), path, std::numeric_limits<std::size_t>::max());
}

Result<std::optional<std::string>> read_file_limited(const fs::path& path, std::size_t limit) {
  // O_NONBLOCK so that opening a FIFO returns at once; the type is checked before any read.
  UniqueFd fd(open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(error::from_io(errno, path));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(error::from_io(errno, path));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(error::from_io_text("not a regular file", error::path_text(path)));
  }
  const std::size_t max_bytes = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  return read_open_file(fd.get(), path, max_bytes);
}

fs::path quarantine_path(const fs::path& path, std::int64_t now_ms) {
  fs::path moved = path;
  moved.replace_extension(fmt::format("corrupt-{}", now_ms));
  return moved;
}

void quarantine(const fs::path& path, const json::Error& error) {
  const fs::path moved = quarantine_path(path, util::now_ms());
  log::warn(kLogTarget, "{} is corrupt ({}); moved to {}", error::path_text(path), error.text(),
            error::path_text(moved));
  // A failed move leaves the file to be found damaged again on the next read.
  (void)::rename(path.c_str(), moved.c_str());
}

Result<std::vector<DirEntry>> list_dir(const fs::path& dir) {
  const UniqueFd fd(open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(error::from_io(errno, dir));
  return entries_of(fd.get(), dir);
}

Status remove_all_nofollow(const fs::path& given) {
  // "link/" would resolve the link itself, so trailing separators are dropped first.
  fs::path path = given;
  while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  struct stat st {};
  if (::lstat(path.c_str(), &st) < 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(error::from_io(errno, path));
  }
  if (S_ISDIR(st.st_mode)) {
    const int fd = open_retrying(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      if (auto removed = remove_tree_at(fd, path); !removed) return removed;
      if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return {};
      return std::unexpected(error::from_io(errno, path));
    }
    if (errno == ENOENT) return {};
    if (errno != ENOTDIR && errno != ELOOP) return std::unexpected(error::from_io(errno, path));
  }
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(error::from_io(errno, path));
}

}  // namespace quarnelith::fsutil
