/*
 * Exercises the file-system helpers that the rest of the program stores its state with: atomic
 * writes through a temporary file and a rename, whole and limited reads, quarantine of corrupt
 * records, removal and listing that do not follow links. Many tests compare exact error details,
 * because these name the path the caller cares about and the system's reason. Refusals by the
 * kernel are provoked for real, with a size limit, a small tmpfs or an unprivileged user, and a
 * test skips where the machine does not permit its setup. Directory listings after a failure show
 * whether temporary files were left over.
 */
#include "quarnelith/fsutil.hpp"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarnelith/json/record.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/testing/builds.hpp"
#include "quarnelith/testing/temp_dir.hpp"
#include "quarnelith/util.hpp"

namespace quarnelith::fsutil {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Sorted because directory iteration has no fixed order. Hidden names are included, which is how a
// leftover temporary file would show up.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(JoinRelative, AppendsEachPieceAsAComponent) {
  struct Case {
    std::string base;
    std::string relative;
    std::string expected;  // the exact text: error details and logs show it
  };
  // Joining works on the text: doubled separators shrink to one, dots stay unresolved, and an
  // absolute second part remains below the base. The path operator / would instead let "/abs"
  // replace "/b". An empty relative part still adds the separator, giving "/b/".
  const std::vector<Case> cases{
      {"/b", "game", "/b/game"},   {"/b", "bin/x86_64/game", "/b/bin/x86_64/game"},
      {"/b", "a b/c", "/b/a b/c"}, {"/b/", "game", "/b/game"},
      {"/", "game", "/game"},      {"", "game", "game"},
      {"b", "x/y", "b/x/y"},       {"/b", "./x/../y", "/b/./x/../y"},
      {"/b", "a//c", "/b/a/c"},    {"/b", "/abs", "/b/abs"},
      {"/b", "dir/", "/b/dir/"},   {"/b", "", "/b/"},
  };
  for (const auto& c : cases) {
    // Compares the native text, since comparing paths goes by component and would overlook a
    // doubled separator.
    EXPECT_EQ(join_relative(c.base, c.relative).native(), c.expected) << c.base << " + " << c.relative;
  }
}

TEST(WriteAtomic, CreatesMissingDirectoriesAndReplacesTheTarget) {
  TempDir dir;
  const fs::path target = dir / "a/b/state.json";
  ASSERT_TRUE(write_atomic(target, "first"));
  ASSERT_TRUE(write_atomic(target, "second, longer"));
  EXPECT_EQ(read_file(target), "second, longer");
  // After two writes only the target is left, so each temporary file was renamed away.
  EXPECT_EQ(names_in(dir / "a/b"), std::vector<std::string>{"state.json"});
  // Empty content is a valid write and must not leave the longer old text behind.
  ASSERT_TRUE(write_atomic(target, ""));
  EXPECT_EQ(read_file(target), "");
}

// Names of the files created in `dir` while `body` runs.
std::vector<std::string> created_during(const fs::path& dir, const std::function<void()>& body) {
  // Non-blocking, so that the read loop below ends when the queue is empty instead of waiting for
  // further events.
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // Watches creation only: a rename onto the target is reported as a move, so the list holds
  // temporary names and not the targets. The watch must exist before the body runs, or early files
  // would be missed.
  if (fd < 0 || ::inotify_add_watch(fd, dir.c_str(), IN_CREATE) < 0) {
    ADD_FAILURE() << "inotify unavailable";
    return {};
  }
  body();
  std::vector<std::string> names;
  // The bytes are read in place as inotify_event, which needs that type's alignment.
  alignas(inotify_event) char buffer[8192];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      // The name is padded with NUL bytes up to len; building the string from a C string drops the
      // padding.
      if (event->len > 0) names.emplace_back(event->name);
      // Events vary in size, so the next one starts after the header plus this event's own name
      // length.
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(fd);
  return names;
}

TEST(WriteAtomic, TemporaryNameCarriesNamePidAndRandomHex) {
  TempDir dir;
  const std::string pid = std::to_string(::getpid());
  auto names = created_during(dir.path(), [&] {
    ASSERT_TRUE(write_atomic(dir / "state.json", "a"));
    ASSERT_TRUE(write_atomic(dir / "state.json", "b"));
    ASSERT_TRUE(write_atomic(dir / "st\xffte", "c"));
  });
  // An ASSERT, because the checks below index the three names.
  ASSERT_EQ(names.size(), 3u);
  const std::regex state_temp("\\.state\\.json\\." + pid + "\\.[0-9a-f]{8}\\.tmp");
  EXPECT_TRUE(std::regex_match(names[0], state_temp)) << names[0];
  EXPECT_TRUE(std::regex_match(names[1], state_temp)) << names[1];
  // The same target in the same process gets two names, so only the random part can differ.
  EXPECT_NE(names[0], names[1]);
  // The name is taken as text: bytes that are not UTF-8 become U+FFFD.
  EXPECT_TRUE(names[2].starts_with(".st\xEF\xBF\xBDte." + pid + ".")) << names[2];
  // Just the temporary name is converted to valid text; the target keeps its raw 0xFF byte.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"state.json", "st\xffte"}));
}

TEST(WriteAtomic, ParentThatCannotBeCreatedNamesTheParent) {
  TempDir dir;
  write_file(dir / "file", "x");
  auto written = write_atomic(dir / "file/sub/state.json", "{}");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, "io");
  // The directory that was needed is named, not the file "file" that blocks the way.
  EXPECT_EQ(written.error().details, (dir / "file/sub").string() + ": Not a directory (os error 20)");
  // When an ancestor is what fails, the detail still names the parent of the target.
  fs::create_directory_symlink(dir / "missing", dir / "dangling");
  written = write_atomic(dir / "dangling/a/b/state.json", "{}");
  ASSERT_FALSE(written);
  // mkdir on a dangling link answers EEXIST, hence "File exists" although the link leads nowhere.
  EXPECT_EQ(written.error().details, (dir / "dangling/a/b").string() + ": File exists (os error 17)");
}

TEST(WriteAtomic, FailedRenameLeavesTargetAndNoTemporaryFile) {
  TempDir dir;
  // A non-empty directory cannot be replaced by a file.
  const fs::path target = dir / "state.json";
  fs::create_directory(target);
  write_file(target / "keep", "old");
  auto written = write_atomic(target, "new");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, "io");
  // The temporary file is what gets renamed, but the error names the target, the path the caller
  // knows.
  EXPECT_EQ(written.error().details, target.string() + ": Is a directory (os error 21)");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
  EXPECT_EQ(read_file(target / "keep"), "old");
}

TEST(WriteAtomic, FailedWriteLeavesOldContentAndNoTemporaryFile) {
  TempDir dir;
  const fs::path target = dir / "state.json";
  write_file(target, "old content");
  // A file size limit makes write(2) fail with EFBIG part-way through, like a full disk would.
  Status written;
  {
    // The limit is confined to this block, so that it covers the write under test and not the
    // checks after it.
    testing::FileSizeLimit limit(4);
    written = write_atomic(target, std::string(100, 'x'));
  }
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().details, target.string() + ": File too large (os error 27)");
  EXPECT_EQ(read_file(target), "old content");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(WriteAtomic, AFullFileSystemIsDiskFullAndLeavesTheTargetAlone) {
  TempDir dir;
  fs::create_directory(dir / "small");
  // The temporary file has to share the target's file system for the rename to work, so it fills
  // this small mount as well.
  testing::TmpfsMount mount(dir / "small", "16k");
  if (!mount.mounted()) GTEST_SKIP() << "this machine does not let the test mount a tmpfs";
  const fs::path target = dir / "small" / "state.json";
  // Fits into 16 KiB and gives the failing write an old content to preserve.
  ASSERT_TRUE(write_atomic(target, "old content"));
  // 256 KiB is sixteen times the size of the mount, so space runs out part-way.
  auto written = write_atomic(target, std::string(256 * 1024, 'x'));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, "disk_full");
  EXPECT_EQ(written.error().details, target.string() + ": No space left on device (os error 28)");
  EXPECT_EQ(read_file(target), "old content");
  EXPECT_EQ(names_in(dir / "small"), std::vector<std::string>{"state.json"});
}

// Two writers never share a temporary file: a name that is taken, whoever took it, fails the
// write and stays as it was.
TEST(WriteAtomic, ATakenTemporaryNameIsNeitherReusedNorRemoved) {
  struct Case {
    const char* name;
    bool link;
  };
  for (const Case& test : {Case{"another writer's file", false}, Case{"a link to a file elsewhere", true}}) {
    SCOPED_TRACE(test.name);
    TempDir dir;
    const fs::path target = dir / "state.json";
    // The temporary name is given explicitly, as the random one chosen by write_atomic could not
    // be made to collide on purpose.
    const fs::path temp = dir / ".state.json.1.0000abcd.tmp";
    const fs::path elsewhere = dir / "elsewhere";
    write_file(target, "old content");
    write_file(elsewhere, "not the launcher's");
    if (test.link) {
      // Creating a file exclusively fails on an existing link too. Opening through the link would
      // overwrite the file elsewhere.
      fs::create_symlink(elsewhere, temp);
    } else {
      write_file(temp, "half of another write");
    }
    auto written = write_atomic_via(temp, target, "new content");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().details, target.string() + ": File exists (os error 17)");
    EXPECT_EQ(read_file(target), "old content");
    EXPECT_EQ(read_file(elsewhere), "not the launcher's");
    // In the link case this reads through the link, which shows that it is still there and still
    // leads to the untouched file.
    EXPECT_EQ(read_file(temp), test.link ? "not the launcher's" : "half of another write");
  }
}

TEST(WriteAtomic, PermissionDeniedNamesTheTarget) {
  TempDir dir;
  const fs::path target = dir / "state.json";
  ::chmod(dir.path().c_str(), 0755);
  // The directory is 0755, so another user can enter it but not create the temporary file. The
  // returned number tells which check failed: 1 the write succeeded, 2 the code is wrong, 3 the
  // details are wrong.
  auto result = testing::run_unprivileged([&] {
    auto written = write_atomic(target, "x");
    if (written) return 1;
    if (written.error().code != "permission_denied") return 2;
    if (written.error().details != target.string() + ": Permission denied (os error 13)") return 3;
    return 0;
  });
  if (!result) GTEST_SKIP() << "needs root to run the write as an unprivileged user";
  EXPECT_EQ(*result, 0);
  EXPECT_FALSE(fs::exists(target));
}

TEST(CreateDirAll, CreatesParentsAndAcceptsExisting) {
  TempDir dir;
  ASSERT_TRUE(create_dir_all(dir / "x/y/z"));
  EXPECT_TRUE(fs::is_directory(dir / "x/y/z"));
  // Repeating the call, with or without a trailing separator, succeeds as long as a directory is
  // there.
  ASSERT_TRUE(create_dir_all(dir / "x/y/z"));
  ASSERT_TRUE(create_dir_all(dir / "x/y/"));
  write_file(dir / "f", "");
  auto created = create_dir_all(dir / "f");
  ASSERT_FALSE(created);
  // An existing file in that place is an error; "already exists" is accepted for directories only.
  EXPECT_EQ(created.error().details, (dir / "f").string() + ": File exists (os error 17)");
  // A parent that cannot be created fails the call with the path that was asked for.
  created = create_dir_all(dir / "f/g/h");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().details, (dir / "f/g/h").string() + ": Not a directory (os error 20)");
  fs::create_directory_symlink(dir / "missing", dir / "dangling");
  created = create_dir_all(dir / "dangling/x/y");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().details, (dir / "dangling/x/y").string() + ": File exists (os error 17)");
}

TEST(ReadFile, MissingIsAbsentOtherFailuresAreErrors) {
  TempDir dir;
  // The length is given explicitly, since a plain literal would end at the embedded NUL and store
  // just "a".
  write_file(dir / "f", std::string("a\0b", 3));
  // Two layers: the outer result carries failures, the inner optional is empty when the file is
  // missing. The fsutil:: prefix is needed because the bare name means the testing helper here.
  EXPECT_EQ(fsutil::read_file(dir / "f").value(), std::optional<std::string>(std::string("a\0b", 3)));
  EXPECT_EQ(fsutil::read_file(dir / "missing").value(), std::optional<std::string>());
  auto directory = fsutil::read_file(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().details, dir.path().string() + ": Is a directory (os error 21)");
  // A path through a file is not "missing".
  EXPECT_FALSE(fsutil::read_file(dir / "f/g"));
}

// The extra byte lets a caller tell a file that just fits from one that is too long: limit 9
// yields 10 bytes, which is over, while limit 10 yields the same 10 bytes, which is not.
TEST(ReadFileLimited, ReadsAtMostOneByteOverTheLimit) {
  TempDir dir;
  write_file(dir / "f", "0123456789");
  struct Case {
    std::size_t limit;
    std::string expected;
  };
  for (const auto& c :
       std::vector<Case>{{0, "0"}, {4, "01234"}, {9, "0123456789"}, {10, "0123456789"}, {100, "0123456789"}}) {
    auto read = read_file_limited(dir / "f", c.limit);
    ASSERT_TRUE(read) << c.limit;
    EXPECT_EQ(*read, c.expected) << c.limit;
  }
  fs::create_symlink(dir / "f", dir / "link");
  // Links to regular files are followed when reading, unlike in removal and listing.
  EXPECT_EQ(read_file_limited(dir / "link", 3).value(), std::optional<std::string>("0123"));
  EXPECT_EQ(read_file_limited(dir / "missing", 3).value(), std::optional<std::string>());
}

TEST(ReadFileLimited, ReadsFilesOfEverySizeWhole) {
  TempDir dir;
  std::string big(200000, 'x');
  // Marks every 4099th byte, a step that does not line up with 4096-byte blocks, with changing
  // letters: 'a' at 0, 'r' at 4099 as 4099 % 26 is 17. A lost, repeated or swapped block then
  // changes the text.
  for (std::size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
  write_file(dir / "big", big);
  EXPECT_EQ(read_file_limited(dir / "big", big.size()).value(), std::optional<std::string>(big));
  // The limit is 100000, so 100001 bytes come back.
  EXPECT_EQ(read_file_limited(dir / "big", 100000).value(), std::optional<std::string>(big.substr(0, 100001)));
  EXPECT_EQ(fsutil::read_file(dir / "big").value(), std::optional<std::string>(big));
  // A file whose size the system does not tell ahead is read to its end all the same.
  auto status = fsutil::read_file("/proc/self/status");
  ASSERT_TRUE(status && *status);
  // One field from inside the text and the final newline together show that the content was not
  // cut short.
  EXPECT_NE((*status)->find("\nPid:"), std::string::npos);
  EXPECT_EQ((*status)->back(), '\n');
}

TEST(ReadFileLimited, RefusesFifosDevicesAndDirectoriesWithoutBlocking) {
  TempDir dir;
  // With no writer, a plain open of this FIFO for reading would hang, and /dev/zero would supply
  // bytes without end.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const fs::path& path : {dir / "fifo", fs::path("/dev/zero"), dir.path()}) {
    auto read = read_file_limited(path, 16);
    ASSERT_FALSE(read) << path;
    EXPECT_EQ(read.error().code, "io");
    // There is no error number here, because the refusal goes by the kind of file and not by a
    // failed system call.
    EXPECT_EQ(read.error().details, path.string() + ": not a regular file");
  }
}

// Only the last extension is replaced, so a.tar.gz keeps ".tar". A leading dot does not start an
// extension, and dots in directory names do not count.
TEST(QuarantinePath, ReplacesTheExtensionOrAppends) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/data/state.json", "/data/state.corrupt-1700000000123"},
      {"/data/cache/config-live.json", "/data/cache/config-live.corrupt-1700000000123"},
      {"/data/state", "/data/state.corrupt-1700000000123"},
      {"/data/a.tar.gz", "/data/a.tar.corrupt-1700000000123"},
      {"/data/v1.2/state", "/data/v1.2/state.corrupt-1700000000123"},
      {"/data/.hidden", "/data/.hidden.corrupt-1700000000123"},
      {"state.json", "state.corrupt-1700000000123"},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(quarantine_path(path, 1'700'000'000'123).string(), expected) << path;
  }
  EXPECT_EQ(quarantine_path("/data/state.json", 0).string(), "/data/state.corrupt-0");
}

// The smallest record that can both parse and fail to: one required number.
struct Record {
  std::uint64_t seq = 0;
};

// The field table is static, so it is built on the first call and shared by later ones.
json::Parsed<Record> parse_record(std::string_view text) {
  static const std::vector<json::Field<Record>> fields = {
      json::field("seq", json::Presence::Required, &Record::seq, &json::read_u64)};
  return json::parse_record<Record>(text, "struct Record", fields);
}

// Gives three outcomes: an error when the file cannot be read, an empty optional when it is
// missing or was quarantined, and otherwise the record.
Result<std::optional<Record>> read_record_file(const fs::path& path) {
  return read_or_quarantine<Record>(path, parse_record);
}

TEST(ReadOrQuarantine, ParsedMissingAndUnparsable) {
  TempDir dir;
  const fs::path path = dir / "state.json";
  log::Capture capture;

  auto missing = read_record_file(path);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  // The key that the field table does not list must be ignored, not treated as corruption.
  write_file(path, R"({"seq": 7, "other": true})");
  auto parsed = read_record_file(path);
  ASSERT_TRUE(parsed && *parsed);
  EXPECT_EQ((*parsed)->seq, 7u);
  EXPECT_TRUE(capture.records().empty());

  // Five ways to be corrupt: no text, the required field absent, a second value after the first, a
  // cut-off object, and an array in place of an object.
  for (const std::string content : {"", "{}", R"({"seq": 1} {"seq": 2})", "{\"seq\": 1", "[]"}) {
    // A capture for each content, so that exactly one warning is expected each time.
    log::Capture warnings;
    write_file(path, content);
    // Parsing the same text directly supplies the reason expected in the warning, which keeps the
    // parser's wording out of this test.
    const std::string error_text = parse_record(content).error().text();
    const std::int64_t before = util::now_ms();
    auto result = read_record_file(path);
    const std::int64_t after = util::now_ms();
    ASSERT_TRUE(result) << content;
    // A corrupt file reads like a missing one, so callers can go on with defaults.
    EXPECT_FALSE(*result) << content;
    EXPECT_FALSE(fs::exists(path)) << content;

    auto names = names_in(dir.path());
    ASSERT_EQ(names.size(), 1u);
    // What follows the fixed prefix is the quarantine time in milliseconds, which has to lie
    // between the two clock readings.
    const std::int64_t ms = std::stoll(names[0].substr(std::string("state.corrupt-").size()));
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, after);
    EXPECT_EQ(read_file(dir / names[0]), content);
    const fs::path moved = dir / names[0];
    EXPECT_EQ(warnings.messages(log::Level::Warn, "quarnelith_core::fsutil"),
              std::vector<std::string>{path.string() + " is corrupt (" + error_text + "); moved to " + moved.string()});
    // Makes room for the next content, whose check expects a single name in the directory.
    fs::remove(moved);
  }
}

TEST(ReadOrQuarantine, UnreadableFileIsAnErrorAndStays) {
  TempDir dir;
  const fs::path path = dir / "state.json";
  // Not JSON, so being read would lead to quarantine. With the directory open to all users, the
  // rename would even be possible; the file must stay because its content is unknown.
  write_file(path, "not json");
  ::chmod(path.c_str(), 0000);
  ::chmod(dir.path().c_str(), 0777);
  auto result = testing::run_unprivileged([&] {
    auto read = read_record_file(path);
    if (read) return 1;
    if (read.error().details != path.string() + ": Permission denied (os error 13)") return 2;
    return 0;
  });
  if (!result) GTEST_SKIP() << "needs root to read as an unprivileged user";
  EXPECT_EQ(*result, 0);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(RemoveAllNofollow, NeverFollowsLinks) {
  TempDir dir;
  const fs::path outside = dir / "outside";
  fs::create_directories(outside / "sub");
  write_file(outside / "sub/precious", "keep");
  write_file(outside / "file", "keep");

  const fs::path tree = dir / "tree";
  fs::create_directories(tree / "a/b/c");
  write_file(tree / "a/b/c/file", "x");
  write_file(tree / "top", "x");
  fs::create_directory_symlink(outside, tree / "a/to-dir");
  fs::create_symlink(outside / "file", tree / "a/b/to-file");
  fs::create_symlink(dir / "nowhere", tree / "dangling");
  // Removal has to unlink this without opening it, as an open could wait for a writer.
  ASSERT_EQ(::mkfifo((tree / "a/fifo").c_str(), 0600), 0);

  ASSERT_TRUE(remove_all_nofollow(tree));
  // symlink_status does not follow links, so a link left under this name would count as present.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(read_file(outside / "sub/precious"), "keep");
  EXPECT_EQ(read_file(outside / "file"), "keep");
}

TEST(RemoveAllNofollow, ALinkAtTheTopIsRemovedItself) {
  TempDir dir;
  fs::create_directory(dir / "target");
  write_file(dir / "target/file", "keep");
  fs::create_directory_symlink(dir / "target", dir / "link");
  ASSERT_TRUE(remove_all_nofollow(dir / "link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
  EXPECT_EQ(read_file(dir / "target/file"), "keep");
  // A trailing separator would make the system resolve the link.
  fs::create_directory_symlink(dir / "target", dir / "link");
  ASSERT_TRUE(remove_all_nofollow((dir / "link").string() + "//"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
  EXPECT_EQ(read_file(dir / "target/file"), "keep");

  write_file(dir / "plain", "x");
  ASSERT_TRUE(remove_all_nofollow(dir / "plain"));
  EXPECT_FALSE(fs::exists(dir / "plain"));
  // Nothing to remove counts as success, so the call can be repeated.
  EXPECT_TRUE(remove_all_nofollow(dir / "missing"));
}

TEST(RemoveAllNofollow, FailureNamesTheEntry) {
  TempDir dir;
  fs::create_directories(dir / "tree/locked");
  write_file(dir / "tree/locked/file", "x");
  ::chmod((dir / "tree").c_str(), 0777);
  ::chmod(dir.path().c_str(), 0777);
  ::chmod((dir / "tree/locked").c_str(), 0755);
  // The unprivileged user may change "tree" but not "locked", which is 0755: its content can be
  // listed and not removed. The details must name the innermost entry that refused, not the tree
  // passed in.
  auto result = testing::run_unprivileged([&] {
    auto removed = remove_all_nofollow(dir / "tree");
    if (removed) return 1;
    if (removed.error().details != (dir / "tree/locked/file").string() + ": Permission denied (os error 13)") {
      return 2;
    }
    return 0;
  });
  if (!result) GTEST_SKIP() << "needs root to remove as an unprivileged user";
  EXPECT_EQ(*result, 0);
  // The file that could not be removed is still in place.
  EXPECT_TRUE(fs::exists(dir / "tree/locked/file"));
}

TEST(ListDir, NamesAndTypesOfEveryEntryWithoutFollowingLinks) {
  TempDir dir;
  write_file(dir / "file", "x");
  fs::create_directory(dir / "sub");
  write_file(dir / "sub/inside", "not listed");
  fs::create_symlink(dir / "sub", dir / "link");
  write_file(dir / "odd\xff", "x");
  auto entries = list_dir(dir.path());
  ASSERT_TRUE(entries) << entries.error().text();
  std::map<std::string, std::pair<std::string, unsigned char>> seen;
  // Keyed by the raw name, because entries arrive in no fixed order and the converted name may
  // have lost bytes.
  for (const DirEntry& entry : *entries) seen[entry.raw] = {entry.name, entry.type};
  const std::map<std::string, std::pair<std::string, unsigned char>> expected = {
      {"file", {"file", DT_REG}},
      {"sub", {"sub", DT_DIR}},
      {"link", {"link", DT_LNK}},
      {"odd\xff", {"odd\xEF\xBF\xBD", DT_REG}},
  };
  // Comparing whole maps also catches surplus entries, such as the content of "sub".
  EXPECT_EQ(seen, expected);
  ASSERT_TRUE(list_dir(dir / "sub"));
  EXPECT_EQ(list_dir(dir / "sub")->size(), 1u);
}

// A listing that cannot be had is an error naming the directory, never an empty or partial list.
TEST(ListDir, WhatCannotBeListedIsAnErrorNamingIt) {
  TempDir dir;
  write_file(dir / "file", "x");
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  struct Case {
    std::string name;
    int errnum;
  };
  // A link to a real directory is refused with ENOTDIR, like a plain file, since the listing does
  // not follow it.
  for (const Case& c : {Case{"missing", ENOENT}, Case{"file", ENOTDIR}, Case{"link", ENOTDIR}}) {
    SCOPED_TRACE(c.name);
    auto entries = list_dir(dir / c.name);
    ASSERT_FALSE(entries);
    // The expected text is built from the error number and the path, so this checks which failure
    // is reported and not its wording.
    EXPECT_EQ(entries.error().text(), error::from_io(c.errnum, dir / c.name).text());
  }
  fs::create_directory(dir / "locked");
  ::chmod((dir / "locked").c_str(), 0);
  ::chmod(dir.path().c_str(), 0755);
  // "locked" has no permission bits at all, while its parent is 0755, so the refusal comes from
  // the directory itself and not from the way to it.
  auto result = testing::run_unprivileged([&] {
    auto entries = list_dir(dir / "locked");
    return !entries && entries.error() == error::from_io(EACCES, dir / "locked") ? 0 : 1;
  });
  if (!result) GTEST_SKIP() << "needs root to list as an unprivileged user";
  EXPECT_EQ(*result, 0);
}

TEST(WriteAtomicVia, TheTemporaryFileTakesTheModeAsked) {
  TempDir dir;
  // Sets a known mask that takes nothing from either mode (0644 without 022 is still 0644); the
  // old mask is put back at the end.
  const mode_t old_mask = ::umask(022);
  for (const unsigned mode : {0600u, 0644u}) {
    const fs::path target = dir / fmt::format("token-{:o}", mode);
    // Both rounds use the same temporary name, which works because the first write renamed it
    // away.
    ASSERT_TRUE(write_atomic_via(dir / ".tmp", target, "secret", {.mode = mode, .locked = true}));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // Masks out the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, mode);
    EXPECT_EQ(read_file(target), "secret");
  }
  ::umask(old_mask);
}

TEST(FreeSpace, QueriesTheFileSystemAndRefusesNul) {
  TempDir dir;
  auto space = free_space(dir.path());
  ASSERT_TRUE(space);
  EXPECT_GT(*space, 0u);
  // A C call would stop at the NUL and answer for the existing directory before it, so such a path
  // gets no answer. The length of 2 keeps the NUL in the string.
  EXPECT_EQ(free_space(dir.path().string() + std::string("\0x", 2)), std::nullopt);
  // A missing path gives no value; the query does not fall back to the nearest existing parent.
  EXPECT_EQ(free_space(dir / "missing/deeper"), std::nullopt);
}

}  // namespace
}  // namespace quarnelith::fsutil
