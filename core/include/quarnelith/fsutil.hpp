// File helpers every state file goes through: the atomic write, the read-or-quarantine rule for
// damaged files, directory creation, free space, bounded reads and a link-safe recursive delete.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "quarnelith/error.hpp"
#include "quarnelith/json/value.hpp"

namespace quarnelith::fsutil {

namespace fs = std::filesystem;

// Owns one file descriptor and closes it when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor now.
  void reset() noexcept;

 private:
  int fd_ = -1;
};

// open, or openat beneath `dir_fd`, tried again while a signal interrupts it: the descriptor, or -1
// with errno set.
int open_retrying(const char* path, int flags, mode_t mode = 0);
int open_retrying(int dir_fd, const char* name, int flags, mode_t mode = 0);

// `base` with each '/'-separated piece of a manifest path appended as one component.
fs::path join_relative(const fs::path& base, std::string_view relative);

// Writes the content to a temporary file beside the target (".name.PID.XXXXXXXX.tmp"), flushes
// it and renames it over the target. A failure leaves the old target as it was and reports the
// target's path.
Status write_atomic(const fs::path& target, std::string_view content);
// How write_atomic_via makes its temporary file.
struct TempFileOptions {
  unsigned mode = 0666;  // permission bits before the umask
  // An exclusive flock on the temporary file from just after its creation until it has been
  // moved, so that whoever clears away the copies of interrupted writes can tell a copy still
  // being written: only a copy that is still empty can be a live writer's without the lock.
  bool locked = false;
};
// write_atomic's steps from the temporary file on, through this temporary name (the parent
// directory must exist). The file is created exclusively: a name that is already taken, by
// another writer or by a link, fails the write and is left as it is.
Status write_atomic_via(const fs::path& temp, const fs::path& target, std::string_view content,
                        TempFileOptions options = {});

// Creates the directory and its missing parents (0777 before the umask).
Status create_dir_all(const fs::path& dir);

// Bytes available to unprivileged users on the file system holding `path`; nothing when it
// cannot be queried.
std::optional<std::uint64_t> free_space(const fs::path& path);

// The whole file; nothing when it does not exist; the mapped error for any other failure.
Result<std::optional<std::string>> read_file(const fs::path& path);

// At most limit + 1 bytes of a regular file (links followed, but a device, FIFO or directory at
// the end is refused), so callers can tell "over the limit" without reading everything. Nothing
// when the file does not exist.
Result<std::optional<std::string>> read_file_limited(const fs::path& path, std::size_t limit);

// The name a damaged file is moved to: its extension replaced by "corrupt-<ms>", or
// ".corrupt-<ms>" appended when it has none.
fs::path quarantine_path(const fs::path& path, std::int64_t now_ms);

// Logs "{path} is corrupt ({error}); moved to {quarantine}" and moves the file aside; a failed
// move is ignored.
void quarantine(const fs::path& path, const json::Error& error);

// The read-or-quarantine rule: a missing file is absent, an unreadable one an error, an
// unparsable one moved aside (with a warning) and absent.
template <class R>
Result<std::optional<R>> read_or_quarantine(const fs::path& path,
                                            const std::function<json::Parsed<R>(std::string_view)>& parse) {
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::optional<R>{};
  auto parsed = parse(**bytes);
  if (!parsed) {
    quarantine(path, parsed.error());
    return std::optional<R>{};
  }
  return std::optional<R>(std::move(*parsed));
}

struct DirEntry {
  std::string raw;         // the name as the file system has it
  std::string name;        // as text, invalid UTF-8 replaced
  unsigned char type = 0;  // DT_UNKNOWN when the listing does not say
};

// The entries of a directory (without "." and ".."), in the listing's order. A link in the place
// of the directory is not followed. A directory that cannot be opened or read to its end is an
// error naming it: a listing cut short is never passed off as the whole.
Result<std::vector<DirEntry>> list_dir(const fs::path& dir);

// Removes a file or a directory tree without following any symbolic link: a link is removed as
// a link, never its target. A missing path is success.
Status remove_all_nofollow(const fs::path& path);

}  // namespace quarnelith::fsutil
