/*
 * Checks that acquire_install_lock lets one holder at a time use a data root and refuses others
 * with a "busy" error. Exclusion is tried within one process and from a forked child, and dropping
 * the InstallLock value must free it even while a spawned program still runs. The other tests look
 * at the .lock file: how it is created, reused, and reported when it cannot be opened. Each test
 * has its own TempDir, so no two share a lock.
 */
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "quarnelith/install/lock.hpp"
#include "quarnelith/testing/temp_dir.hpp"

extern char** environ;

namespace quarnelith::install {
namespace {

using testing::TempDir;

// Runs `body` in a forked child and returns its exit status.
int in_child_process(const std::function<int()>& body) {
  pid_t pid = ::fork();
  // _exit skips the exit handlers and the flushing of output buffers copied by the fork, which
  // belong to the parent.
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that was killed gives -1, which no exit status from 0 to 255 can equal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(InstallLock, SecondHolderInThisProcessIsBusyUntilTheFirstIsDropped) {
  TempDir root;
  {
    auto first = acquire_install_lock(root.path());
    ASSERT_TRUE(first.has_value()) << first.error().debug();
    auto second = acquire_install_lock(root.path());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), error::raise("busy"));
    EXPECT_EQ(second.error().code, "busy");
    EXPECT_EQ(second.error().kind, ErrorKind::Busy);
    EXPECT_EQ(second.error().message, "Another Quarnelith launcher is updating the game right now.");
    EXPECT_EQ(second.error().details, "");
    EXPECT_FALSE(second.error().retryable);
  }
  EXPECT_TRUE(acquire_install_lock(root.path()).has_value());
}

TEST(InstallLock, AnotherProcessIsRefusedWhileHeldAndServedAfterwards) {
  TempDir root;
  auto held = std::optional<InstallLock>(*acquire_install_lock(root.path()));
  auto child_attempt = [&] {
    auto lock = acquire_install_lock(root.path());
    // Three results keep an unexpected error (2) apart from the refusal the test wants (1).
    if (lock) return 0;
    return lock.error().code == "busy" ? 1 : 2;
  };
  EXPECT_EQ(in_child_process(child_attempt), 1);
  held.reset();
  EXPECT_EQ(in_child_process(child_attempt), 0);
}

TEST(InstallLock, IsNotInheritedByASpawnedProcess) {
  TempDir root;
  auto held = std::optional<InstallLock>(*acquire_install_lock(root.path()));
  pid_t child = 0;
  const char* argv[] = {"sleep", "60", nullptr};
  ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  held.reset();
  // Had the child inherited the descriptor, it would hold the lock for as long as it runs.
  auto again = acquire_install_lock(root.path());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(again.has_value()) << again.error().debug();
}

TEST(InstallLock, ReusesALeftoverLockFileWithoutTouchingIt) {
  TempDir root;
  testing::write_file(root / ".lock", "left over");
  auto lock = acquire_install_lock(root.path());
  ASSERT_TRUE(lock.has_value()) << lock.error().debug();
  EXPECT_EQ(testing::read_file(root / ".lock"), "left over");
}

TEST(InstallLock, CreatesTheLockFileOnFirstUse) {
  TempDir root;
  ::umask(022);
  ASSERT_TRUE(acquire_install_lock(root.path()).has_value());
  struct stat st {};
  ASSERT_EQ(::stat((root / ".lock").c_str(), &st), 0);
  // The umask set above takes nothing away from 0644, so the result does not depend on the
  // caller's shell.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(InstallLock, AFileWhereTheDataRootShouldBeIsAnIoErrorNamingTheLockFile) {
  TempDir dir;
  // With a plain file in the root's place, opening root/.lock fails with ENOTDIR, error 20.
  testing::write_file(dir / "root", "");
  auto lock = acquire_install_lock(dir / "root");
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().code, "io");
  EXPECT_EQ(lock.error().details, (dir / "root" / ".lock").string() + ": Not a directory (os error 20)");
}

TEST(InstallLock, AnUnwritableDataRootIsPermissionDenied) {
  TempDir dir;
  // Mode 0755 lets another user enter the directory but not create the lock file in it.
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  auto status = testing::run_unprivileged([&] {
    auto lock = acquire_install_lock(dir.path());
    return !lock && lock.error().code == "permission_denied" ? 0 : 1;
  });
  if (!status) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace quarnelith::install
