// The file operations the install sources share beyond install/files.hpp (defined in files.cpp),
// and the log target they all write under. Kept out of the public headers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "quarnelith/error.hpp"
#include "quarnelith/fsutil.hpp"

namespace quarnelith::install {

inline constexpr std::string_view kLogTarget = "quarnelith_core::install";

// Like open_beneath, but the descriptor or -errno.
int open_beneath_fd(const std::filesystem::path& base, std::string_view relative, int flags, mode_t mode);

// Positional I/O that repeats partial transfers and retries interrupted ones. A file that ends
// before the buffer is full is an error.
Status read_exact_at(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset, const std::filesystem::path& path);
Status write_all_at(int fd, std::span<const std::uint8_t> buffer, std::uint64_t offset,
                    const std::filesystem::path& path);

// The `.quarnelith` directory of a build or staging directory.
std::filesystem::path metadata_dir(const std::filesystem::path& dir);
// 0 when `.quarnelith` is a real directory or absent; otherwise the errno that says why it must
// not be used (a link there would carry a write or a quarantine rename out of the directory).
int metadata_dir_problem(const std::filesystem::path& dir);
// True when anything, even a dangling link, has this name.
bool exists_nofollow(const std::filesystem::path& path);

using fsutil::DirEntry;
using fsutil::list_dir;

}  // namespace quarnelith::install
