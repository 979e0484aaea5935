// Putting a verified package in place of the running executable, and starting it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "quarnelith/fsutil.hpp"
#include "quarnelith/updater/updater.hpp"

namespace quarnelith::updater {
namespace {

namespace fs = std::filesystem;

Failure os_failure(std::string_view what, const fs::path& path, int errnum) {
  return Failure{fmt::format("{} {}: {}", what, error::path_text(path), error::os_error_text(errnum))};
}

// Removes the temporary file unless it was renamed into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(fs::path path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    if (!kept_) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const fs::path& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  bool kept_ = false;
};

Outcome<void> write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_failure("write", path, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

int fsync_retrying(int fd) {
  int result = 0;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  return result;
}

std::string random_suffix() {
  std::random_device device;
  return fmt::format("{:08x}", static_cast<std::uint32_t>(device()));
}

}  // namespace

Outcome<fs::path> current_executable() {
  std::error_code failed;
  fs::path path = fs::read_symlink("/proc/self/exe", failed);
  if (failed) return std::unexpected(Failure{fmt::format("the running program's path: {}", failed.message())});
  return path;
}

Outcome<fs::path> install_target(const FeedSettings& settings) {
  if (!settings.executable.empty()) return settings.executable;
  return current_executable();
}

Outcome<void> install_package(const fs::path& executable, const VerifiedPackage& package) {
  // The file is replaced where it really lives, so that a link to it goes on pointing at the new
  // program instead of being overwritten by a plain file.
  std::error_code failed;
  const fs::path target = fs::canonical(executable, failed);
  if (failed) return std::unexpected(os_failure("resolve", executable, failed.value()));
  struct stat existing {};
  if (::stat(target.c_str(), &existing) != 0) return std::unexpected(os_failure("stat", target, errno));
  if (!S_ISREG(existing.st_mode)) {
    return std::unexpected(Failure{fmt::format("{} is not a regular file", error::path_text(target))});
  }

  const fs::path directory = target.parent_path();
  TemporaryFile temporary(directory / fmt::format(".{}.{}.{}.tmp", target.filename().string(), ::getpid(),
                                                  random_suffix()));
  fsutil::UniqueFd fd(::open(temporary.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700));
  if (!fd) {
    // Nothing was created, so there is nothing to remove either.
    temporary.keep();
    return std::unexpected(os_failure("create", temporary.path(), errno));
  }
  if (auto written = write_all(fd.get(), package.bytes(), temporary.path()); !written) return written;
  if (fsync_retrying(fd.get()) != 0) return std::unexpected(os_failure("flush", temporary.path(), errno));
  if (::fchmod(fd.get(), 0755) != 0) return std::unexpected(os_failure("chmod", temporary.path(), errno));
  const int closing = fd.release();
  if (::close(closing) != 0 && errno != EINTR) return std::unexpected(os_failure("close", temporary.path(), errno));
  if (::rename(temporary.path().c_str(), target.c_str()) != 0) {
    return std::unexpected(os_failure("rename over", target, errno));
  }
  temporary.keep();
  // The rename is durable once the directory is flushed; the new program is in place either way.
  fsutil::UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)fsync_retrying(dir.get());
  return {};
}

Outcome<std::vector<std::string>> current_arguments() {
  auto text = fsutil::read_file_limited("/proc/self/cmdline", 1 << 20);
  if (!text || !*text) return std::unexpected(Failure{"the running program's arguments cannot be read"});
  std::vector<std::string> arguments;
  std::string_view rest = **text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    arguments.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (arguments.empty()) return std::unexpected(Failure{"the running program has no arguments"});
  return arguments;
}

Failure exec_program(const fs::path& executable, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  ::execv(executable.c_str(), argv.data());
  return os_failure("start", executable, errno);
}

Failure restart_into(const fs::path& executable) {
  auto arguments = current_arguments();
  if (!arguments) return arguments.error();
  return exec_program(executable, *arguments);
}

}  // namespace quarnelith::updater
