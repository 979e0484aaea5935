// The install lock: one holder at a time per data root, across processes.
#pragma once

#include <filesystem>

#include "quarnelith/error.hpp"
#include "quarnelith/install/files.hpp"

namespace quarnelith::install {

namespace fs = std::filesystem;

// The held install lock: one descriptor of the data root's ".lock" with an exclusive flock on it.
// Dropping it closes the descriptor, which releases the lock.
class InstallLock {
 public:
  explicit InstallLock(UniqueFd fd) noexcept : fd_(std::move(fd)) {}
  InstallLock(InstallLock&&) noexcept = default;
  InstallLock& operator=(InstallLock&&) noexcept = default;
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;

 private:
  UniqueFd fd_;
};

// Takes the lock without waiting: `busy` when another holder has it (in this process or another).
Result<InstallLock> acquire_install_lock(const fs::path& data_root);

}  // namespace quarnelith::install
