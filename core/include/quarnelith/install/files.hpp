// Link-safe opening beneath the directories the launcher owns: every write and delete of the
// installer works beneath one of them and never follows a symbolic link found inside it, so a link
// planted in a build or staging directory cannot redirect a write or a delete elsewhere.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>

#include "quarnelith/error.hpp"
#include "quarnelith/fsutil.hpp"

namespace quarnelith::install {

namespace fs = std::filesystem;

// An owned file descriptor, closed when dropped.
using fsutil::UniqueFd;

// Opens `relative` ("a/b/file", components separated by "/") beneath `base` without following
// a symbolic link at `base` itself or at any component below it: every directory on the way is
// opened with O_NOFOLLOW, and so is the file. `flags` are open(2) flags (O_CLOEXEC and O_NOFOLLOW
// are added); `mode` is used when O_CREAT creates the file. A failure is `error::from_io` with
// the full path (base joined with relative) as context.
Result<UniqueFd> open_beneath(const fs::path& base, std::string_view relative, int flags, mode_t mode = 0666);

// The directories beneath one base directory that files are opened in, each opened once the
// way open_beneath opens it and then kept: an operation on thousands of small files would
// otherwise walk every path again for each open. Safe to share between threads. Past a fixed
// number of directories it keeps no more and walks the path each time.
class DirCache {
 public:
  explicit DirCache(fs::path base) : base_(std::move(base)) {}
  DirCache(const DirCache&) = delete;
  DirCache& operator=(const DirCache&) = delete;

  const fs::path& base() const { return base_; }
  // Like open_beneath(base(), relative, flags, mode).
  Result<UniqueFd> open(std::string_view relative, int flags, mode_t mode = 0666);
  // Sets the mode of `relative` without following a link at its last component, in one system
  // call where the kernel has one for that; false when it has not, or the call failed, and the
  // caller should set it through an open descriptor instead (which reports the failure).
  bool chmod_nofollow(std::string_view relative, mode_t mode);

 private:
  // The descriptor of the directory `parent` ("" for the base), owned here; or -errno. `spare`
  // receives a descriptor that could not be kept and must be closed by the caller after use.
  int dir_fd(std::string_view parent, UniqueFd& spare);
  // The descriptor of the directory holding `relative`, with its last component in `leaf`; or
  // -errno (-EINVAL for a path no walk beneath the base may take).
  int leaf_dir(std::string_view relative, std::string& leaf, UniqueFd& spare);

  // Looked up by string_view, so a lookup allocates nothing.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
  };

  fs::path base_;
  // Every staged file's open looks here, from every worker at once; additions are rare.
  std::shared_mutex mutex_;
  std::unordered_map<std::string, UniqueFd, NameHash, std::equal_to<>> dirs_;
};

// Through `dirs` when there is one, otherwise open_beneath(base, ...).
Result<UniqueFd> open_beneath(DirCache* dirs, const fs::path& base, std::string_view relative, int flags,
                              mode_t mode = 0666);

// Creates the directory `relative` ("a/b") and its missing parents beneath the existing `base`
// (0777 before the umask) without following a link on the way: a link or a file where a
// directory is expected is an error (`error::from_io` with the path reached).
Status create_dirs_beneath(const fs::path& base, std::string_view relative);

// create_dirs_beneath for many directories beneath one base: the directories it went through
// stay open, so the next directory beside them is one call instead of a walk from the base.
class DirMaker {
 public:
  explicit DirMaker(fs::path base) : base_(std::move(base)) {}
  DirMaker(const DirMaker&) = delete;
  DirMaker& operator=(const DirMaker&) = delete;

  Status create(std::string_view relative);

 private:
  fs::path base_;
  UniqueFd base_fd_;
  // Parents of the directories created so far, by their path beneath the base.
  std::unordered_map<std::string, UniqueFd> parents_;
};

// Opens a directory the launcher owns (O_DIRECTORY, O_NOFOLLOW on its last component).
Result<UniqueFd> open_dir_nofollow(const fs::path& dir);

}  // namespace quarnelith::install
