/*
 * Gives tests control over the file system and the process: temporary directories, whole-file
 * reads and writes, file size limits, a child without root rights, and small or nearly full file
 * systems. TempDir and FileSizeLimit undo their effect when destroyed. A mount or a ballast file
 * stays until the caller removes it.
 */
#include "quarnelith/testing/temp_dir.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace quarnelith::testing {

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests may leave directories without write or search permission behind.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Permissions are added before the iterator steps into the directory. Links are skipped, since
    // changing one would alter its target, possibly outside this tree.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ignored);
    }
  }
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  // An empty file sets the fail bit on content, but str() still returns an empty string, so only a
  // failed open gives nullopt.
  content << in.rdbuf();
  return content.str();
}

FileSizeLimit::FileSizeLimit(std::uint64_t bytes) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::system_error(errno, std::generic_category(), "getrlimit");
  saved_current_ = limit.rlim_cur;
  // Without this, a write past the limit would kill the process by SIGXFSZ; ignored, it fails with
  // EFBIG.
  saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered, so the destructor can raise it again without privileges. The
  // limit holds for the whole process.
  limit.rlim_cur = bytes;
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::system_error(errno, std::generic_category(), "setrlimit");
}

FileSizeLimit::~FileSizeLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  // The limit goes back before the handler, so the lowered limit is never in force with the old
  // handler.
  limit.rlim_cur = saved_current_;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  std::signal(SIGXFSZ, saved_handler_);
}

// Gives nullopt when not run as root or when fork or waitpid fails. Otherwise it gives the low 8
// bits of the body's result, 254 if rights could not be dropped, or 255 if a signal ended the
// child.
std::optional<int> run_unprivileged(const std::function<int()>& body) {
  if (::geteuid() != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    constexpr gid_t kNobody = 65534;
    // Groups must go first: once the user id is dropped, the process may no longer change them.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      ::_exit(254);
    }
    ::_exit(body());
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(status)) return 255;
  return WEXITSTATUS(status);
}

int mount_tmpfs(const std::filesystem::path& dir, std::uint64_t bytes) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  return ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0 ? 0 : errno;
}

std::uint64_t free_bytes(const std::filesystem::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) throw std::system_error(errno, std::generic_category(), "statvfs");
  // f_bavail counts blocks open to unprivileged users, in units of f_frsize: 256 blocks of 4096
  // bytes are 1048576. The cast keeps the product in 64 bits.
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

void leave_free(const std::filesystem::path& root, std::uint64_t left) {
  const std::uint64_t free = free_bytes(root);
  // Checked first because the unsigned subtraction below would wrap around.
  if (free < left) throw std::runtime_error("the file system has less free space than is to be left");
  const int fd = ::open((root / "ballast").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "ballast");
  // fallocate reserves real blocks where a sparse file would use none: with 10 MiB free and 4 MiB
  // to leave, it takes 6 MiB. It rejects a length of zero, hence the separate case.
  const int failed = free == left ? 0 : ::fallocate(fd, 0, 0, static_cast<off_t>(free - left));
  ::close(fd);
  if (failed != 0) throw std::runtime_error("cannot allocate the ballast");
}

}  // namespace quarnelith::testing
