// The install lock: one exclusive, non-blocking flock on the data root's ".lock".
#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>

#include "quarnelith/fsutil.hpp"
#include "quarnelith/install/lock.hpp"

namespace quarnelith::install {

Result<InstallLock> acquire_install_lock(const fs::path& data_root) {
  const fs::path path = data_root / ".lock";
  // A descriptor of its own per call: flock belongs to the open file description, so a second
  // taker in this process is refused like one in another process.
  const int fd = fsutil::open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(error::from_io(errno, path));
  UniqueFd owned(fd);
  int rc;
  do {
    rc = ::flock(owned.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(error::raise("busy"));
    return std::unexpected(error::from_io(errno, path));
  }
  return InstallLock(std::move(owned));
}

}  // namespace quarnelith::install
