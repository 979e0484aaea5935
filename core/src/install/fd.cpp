// Owned descriptors and opening files beneath an owned directory without following links.
#include <cerrno>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "quarnelith/install.hpp"

namespace quarnelith::install {

// The descriptor held before is closed first, then the other object's is taken over through
// release(). Without the self check, an object assigned to itself would close the descriptor it
// goes on to hold.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Repeats the open while a signal interrupts it; any other failure returns a negative value with
// errno still set for the caller.
int open_retrying(int dirfd, const char* name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

// O_NOFOLLOW refuses a link only at the last component of dir; links earlier in the path are still
// followed.
Result<UniqueFd> open_dir_nofollow(const fs::path& dir) {
  int fd = open_retrying(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(error::from_io(errno, dir));
  return UniqueFd(fd);
}

// Opens one component at a time, relative to the directory before it: for "a/b/c", a and b are
// opened as directories and c with the caller's flags and mode. A link at any of them fails the
// open.
Result<UniqueFd> open_beneath(const fs::path& base, std::string_view relative, int flags, mode_t mode) {
  fs::path full = base;
  for (std::size_t start = 0; start <= relative.size();) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    full /= std::string(relative.substr(start, end - start));
    start = end + 1;
  }
  // Errors name the whole path, whichever component failed.
  auto fail = [&](int errnum) -> Result<UniqueFd> { return std::unexpected(error::from_io(errnum, full)); };

  int dirfd = open_retrying(AT_FDCWD, base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (dirfd < 0) return fail(errno);
  UniqueFd dir(dirfd);
  std::size_t start = 0;
  for (;;) {
    std::size_t end = relative.find('/', start);
    std::string component(relative.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    // Manifest paths are validated, but a walk that can climb out is no walk beneath anything.
    if (component.empty() || component == "." || component == "..") return fail(EINVAL);
    if (end == std::string_view::npos) {
      int fd = open_retrying(dir.get(), component.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd < 0) return fail(errno);
      return UniqueFd(fd);
    }
    int next = open_retrying(dir.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (next < 0) return fail(errno);
    // The assignment closes the parent, so the walk holds one directory at a time.
    dir = UniqueFd(next);
    start = end + 1;
  }
}

}  // namespace quarnelith::install
