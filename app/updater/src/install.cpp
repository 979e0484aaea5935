// Putting a verified package in place of the running executable, and starting it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>
#include <string_view>

#include <fmt/format.h>

#include "quarnelith/fsutil.hpp"
#include "quarnelith/instances.hpp"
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

std::string temporary_name(const fs::path& target, pid_t pid, std::string_view suffix) {
  return fmt::format(".{}.{}.{}.tmp", target.filename().string(), pid, suffix);
}

// The writer's pid in a temporary file's name made by temporary_name for this target; none when
// the name is not one of them.
std::optional<pid_t> temporary_writer(std::string_view name, const std::string& target_name) {
  const std::string prefix = "." + target_name + ".";
  if (!name.starts_with(prefix) || !name.ends_with(".tmp")) return std::nullopt;
  name.remove_prefix(prefix.size());
  name.remove_suffix(4);
  const auto dot = name.find('.');
  if (dot == std::string_view::npos || name.size() - dot - 1 != 8) return std::nullopt;
  if (name.substr(dot + 1).find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
  pid_t pid = 0;
  const auto digits = name.substr(0, dot);
  const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

// The program a process runs, as its /proc link names it, without the mark a replaced file gets.
std::optional<fs::path> program_of(pid_t pid) {
  std::error_code failed;
  std::string link = fs::read_symlink(fmt::format("/proc/{}/exe", pid), failed).string();
  if (failed) return std::nullopt;
  constexpr std::string_view kReplaced = " (deleted)";
  if (link.ends_with(kReplaced)) link.resize(link.size() - kReplaced.size());
  return fs::path(link);
}

// Whether the process may still be writing an update beside `target`: this process, or a live one
// that runs the target or this process's own program (or one that cannot be told apart).
bool may_be_writing(pid_t pid, const fs::path& target) {
  if (pid == ::getpid()) return true;
  if (!instances::process_alive(static_cast<std::uint32_t>(pid))) return false;
  const auto program = program_of(pid);
  if (!program) return true;
  const auto self = current_executable();
  return *program == target || (self && *program == *self);
}

}  // namespace

void remove_leftover_temporaries(const fs::path& executable) {
  std::error_code failed;
  fs::path target = fs::canonical(executable, failed);
  if (failed) return;
  fs::directory_iterator it(target.parent_path(), failed);
  if (failed) return;
  const std::string target_name = target.filename().string();
  for (; it != fs::directory_iterator(); it.increment(failed)) {
    if (failed) return;
    const auto writer = temporary_writer(it->path().filename().native(), target_name);
    if (!writer || may_be_writing(*writer, target)) continue;
    std::error_code ignored;
    if (it->is_regular_file(ignored)) fs::remove(it->path(), ignored);
  }
}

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
  remove_leftover_temporaries(target);
  TemporaryFile temporary(directory / temporary_name(target, ::getpid(), random_suffix()));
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
