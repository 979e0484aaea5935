// The descriptor limit: staged files, connections and pool threads' files add up during a large
// install, and the soft limit many systems start a desktop session with is far below the hard one.
#include <sys/resource.h>

#include "file_ops.hpp"
#include "quarnelith/install/build.hpp"
#include "quarnelith/log.hpp"

namespace quarnelith::install {

void raise_fd_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    log::debug(kLogTarget, "descriptor limit stays at {}: {}", before, error::os_error_text(errno));
  }
}

}  // namespace quarnelith::install
