// Temporary directories for tests, and running a piece of a test as an unprivileged user (tests
// run as root in CI, where permission bits alone never stop a read or a write).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace quarnelith::testing {

// A fresh directory under the system's temporary directory, removed with its contents when the
// object goes away.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "quarnelith-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

 private:
  std::filesystem::path path_;
};

// Writes the bytes to the file, replacing it (test set-up, not the code under test).
void write_file(const std::filesystem::path& path, std::string_view bytes);
// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Lowers the file size limit of the process while it lives, with SIGXFSZ ignored, so that a
// write past `bytes` fails with EFBIG the way a full disk fails a write.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  std::uint64_t saved_current_;
  void (*saved_handler_)(int);
};

// A file system of its own for a directory, sized to the byte, for tests of what free space
// decides: a tmpfs of `bytes` mounted over `dir`. 0, or the errno of the refusal (not root, say).
// Detach it with umount2(MNT_DETACH) once done: open files may hold it a while.
int mount_tmpfs(const std::filesystem::path& dir, std::uint64_t bytes);
// The free space an unprivileged user has at `path` (statvfs: available blocks × fragment size).
std::uint64_t free_bytes(const std::filesystem::path& path);
// Takes free space away with a new file `root`/ballast until exactly `left` bytes are free.
void leave_free(const std::filesystem::path& root, std::uint64_t left);

// Runs `body` in a child process as user and group "nobody" (65534) and returns its result, an
// exit status 0..=255. Nothing when the process is not root and so cannot switch: the test
// should then skip. Only async-signal-safe work is safe in `body` when other threads exist.
std::optional<int> run_unprivileged(const std::function<int()>& body);

}  // namespace quarnelith::testing
