// The install over a copy of a program in a temporary folder, and the exec into the new one.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarnelith/testing/minisign_signer.hpp"
#include "quarnelith/testing/temp_dir.hpp"
#include "quarnelith/updater/updater.hpp"

namespace quarnelith::updater {
namespace {

namespace fs = std::filesystem;

const std::string kOldProgram = "#!/bin/sh\necho old \"$@\"\n";
const std::string kNewProgram = "#!/bin/sh\necho new \"$@\" > \"$RESTART_OUT\"\n";

VerifiedPackage package_of(const std::string& bytes, std::string_view version = "0.2.0") {
  static const auto key = testing::minisign::generate_key();
  Release release;
  release.version = *semver::parse(version);
  release.signature = testing::minisign::sign(key, bytes, fmt::format("version:{}", version));
  auto verified = verify_package(*minisign::parse_public_key(key.public_key_document()), release, bytes);
  EXPECT_TRUE(verified) << verified.error().text;
  return std::move(*verified);
}

// The folder holds the program "launcher" and nothing else.
struct ProgramFolder {
  testing::TempDir dir{"quarnelith-updater"};
  fs::path program = dir / "launcher";

  ProgramFolder() {
    testing::write_file(program, kOldProgram);
    fs::permissions(program, fs::perms(0755));
    fs::permissions(dir.path(), fs::perms(0755));
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    return names;
  }
  void expect_untouched() const {
    EXPECT_EQ(testing::read_file(program), kOldProgram);
    EXPECT_EQ(entries(), std::vector<std::string>{"launcher"});
  }
};

TEST(Install, ReplacesTheProgramAtomicallyWithMode0755) {
  ProgramFolder folder;
  // A process that has the old program open keeps reading the old file: the new one is a new
  // file renamed into place, never the old one rewritten.
  const int old_fd = ::open(folder.program.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old_fd, 0);
  struct stat before {};
  ASSERT_EQ(::stat(folder.program.c_str(), &before), 0);
  ::umask(0077);  // the mode is set outright, not left to the umask
  auto installed = install_package(folder.program, package_of(kNewProgram));
  ::umask(0022);
  ASSERT_TRUE(installed) << installed.error().text;

  EXPECT_EQ(testing::read_file(folder.program), kNewProgram);
  struct stat after {};
  ASSERT_EQ(::stat(folder.program.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0755u);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(folder.entries(), std::vector<std::string>{"launcher"});
  std::string old(kOldProgram.size(), '\0');
  EXPECT_EQ(::pread(old_fd, old.data(), old.size(), 0), static_cast<ssize_t>(old.size()));
  EXPECT_EQ(old, kOldProgram);
  ::close(old_fd);
}

TEST(Install, ALinkToTheProgramKeepsPointingAtTheNewOne) {
  ProgramFolder folder;
  const fs::path link = folder.dir / "current";
  fs::create_symlink("launcher", link);
  ASSERT_TRUE(install_package(link, package_of(kNewProgram)));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(testing::read_file(folder.program), kNewProgram);
}

// A child that runs until killed: the test program itself, or another program. The other
// program is running once the child's /proc link no longer names this one (five seconds at most).
pid_t running_child(bool this_program) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!this_program) ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    while (true) ::pause();
  }
  if (!this_program) {
    std::error_code failed;
    const fs::path self = fs::read_symlink("/proc/self/exe", failed);
    for (int i = 0; i < 500 && fs::read_symlink(fmt::format("/proc/{}/exe", pid), failed) == self; ++i) {
      ::usleep(10'000);
    }
  }
  return pid;
}

// A launcher killed while it wrote an update leaves its temporary file beside the program. The
// next install removes it, but never the file of a writer that may still be at it.
TEST(Install, LeftoversOfKilledWritersAreRemovedBeforeTheWrite) {
  ProgramFolder folder;
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  const pid_t same_program = running_child(true);
  const pid_t other_program = running_child(false);
  struct Row {
    std::string name;
    bool kept;
  };
  const std::vector<Row> rows{
      {fmt::format(".launcher.{}.0123abcd.tmp", dead), false},
      {fmt::format(".launcher.{}.89abcdef.tmp", other_program), false},
      {fmt::format(".launcher.{}.0123abcd.tmp", same_program), true},
      {fmt::format(".launcher.{}.0123abcd.tmp", ::getpid()), true},
      {fmt::format(".other.{}.0123abcd.tmp", dead), true},
      {fmt::format("launcher.{}.0123abcd.tmp", dead), true},
      {fmt::format(".launcher.{}.tmp", dead), true},
      {fmt::format(".launcher.{}.0123ABCD.tmp", dead), true},
  };
  for (const auto& row : rows) testing::write_file(folder.dir / row.name, std::string(1024, 'x'));
  auto installed = install_package(folder.program, package_of(kNewProgram));
  ::kill(same_program, SIGKILL);
  ::kill(other_program, SIGKILL);
  ::waitpid(same_program, nullptr, 0);
  ::waitpid(other_program, nullptr, 0);
  ASSERT_TRUE(installed) << installed.error().text;
  EXPECT_EQ(testing::read_file(folder.program), kNewProgram);
  const auto entries = folder.entries();
  for (const auto& row : rows) {
    EXPECT_EQ(std::ranges::count(entries, row.name), row.kept ? 1 : 0) << row.name;
  }
  EXPECT_EQ(entries.size(), 1 + std::ranges::count_if(rows, [](const Row& row) { return row.kept; }));
}

TEST(Install, AFailedWriteLeavesTheProgramUntouched) {
  ProgramFolder folder;
  std::optional<Outcome<void>> installed;
  {
    testing::FileSizeLimit limit(16);
    installed = install_package(folder.program, package_of(std::string(4096, 'x')));
  }
  ASSERT_FALSE(*installed);
  EXPECT_NE(installed->error().text.find("write"), std::string::npos) << installed->error().text;
  folder.expect_untouched();
}

TEST(Install, AFolderThatCannotBeWrittenLeavesTheProgramUntouched) {
  ProgramFolder folder;
  const VerifiedPackage package = package_of(kNewProgram);
  auto status = testing::run_unprivileged([&] { return install_package(folder.program, package) ? 0 : 1; });
  if (!status) GTEST_SKIP() << "not root: cannot run the install as an unprivileged user";
  EXPECT_EQ(*status, 1);
  folder.expect_untouched();
}

TEST(Install, ARenameThatCannotHappenLeavesTheProgramUntouched) {
  ProgramFolder folder;
  // Not a regular file: nothing is renamed over a directory.
  const fs::path directory = folder.dir / "launcher.d";
  fs::create_directory(directory);
  auto installed = install_package(directory, package_of(kNewProgram));
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().text.find("not a regular file"), std::string::npos) << installed.error().text;
  fs::remove(directory);
  folder.expect_untouched();

  auto missing = install_package(folder.dir / "absent", package_of(kNewProgram));
  ASSERT_FALSE(missing);
  folder.expect_untouched();
}

// Installs the new program, runs `restart` in a child process and answers what the program it
// started printed ("new" and its arguments), or nothing when it did not exit with status 0.
std::optional<std::string> restarted_output(const std::function<void(const fs::path&)>& restart) {
  ProgramFolder folder;
  EXPECT_TRUE(install_package(folder.program, package_of(kNewProgram)));
  const fs::path out = folder.dir / "restart.out";
  ::setenv("RESTART_OUT", out.c_str(), 1);
  const pid_t child = ::fork();
  if (child == 0) {
    restart(folder.program);
    ::_exit(127);
  }
  int status = 0;
  const bool waited = child > 0 && ::waitpid(child, &status, 0) == child;
  ::unsetenv("RESTART_OUT");
  if (!waited || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return testing::read_file(out);
}

TEST(Restart, ExecsTheNewProgramWithTheSameArguments) {
  EXPECT_EQ(restarted_output([](const fs::path& program) {
              (void)exec_program(program, {program.string(), "--flag", "two words"});
            }),
            "new --flag two words\n");
  testing::TempDir dir;
  const Failure failure = exec_program(dir / "absent", {"absent"});
  EXPECT_NE(failure.text.find("No such file"), std::string::npos) << failure.text;
}

TEST(Restart, RestartIntoKeepsThisProcessesArguments) {
  auto arguments = current_arguments();
  ASSERT_TRUE(arguments);
  std::string expected = "new";
  for (std::size_t i = 1; i < arguments->size(); ++i) expected += " " + (*arguments)[i];
  EXPECT_EQ(restarted_output([](const fs::path& program) { (void)restart_into(program); }), expected + "\n");
}

TEST(Restart, ThisProcessesArgumentsAndExecutable) {
  auto arguments = current_arguments();
  ASSERT_TRUE(arguments) << arguments.error().text;
  EXPECT_NE(arguments->front().find("test_updater_install"), std::string::npos);
  auto executable = current_executable();
  ASSERT_TRUE(executable) << executable.error().text;
  EXPECT_EQ(executable->filename(), "test_updater_install");
  FeedSettings settings;
  auto target = install_target(settings);
  ASSERT_TRUE(target) << target.error().text;
  EXPECT_EQ(*target, *executable);
  settings.executable = "/elsewhere/launcher";
  target = install_target(settings);
  ASSERT_TRUE(target) << target.error().text;
  EXPECT_EQ(*target, fs::path("/elsewhere/launcher"));
}

}  // namespace
}  // namespace quarnelith::updater
