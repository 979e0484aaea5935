/*
 * Follows the record of a running game from the file it is loaded from to the report of its end.
 * Loading reads instances.json, drops records whose process is gone and writes the rest back; a
 * start adds a record, and a waiter thread later removes it, saves the list and calls the exit
 * handler. Tests compare the list in memory, the file, the log lines and the calls gathered by
 * ExitLog. Many run real child processes, so waits are bounded. The handler is set before a game
 * is started or adopted, because a game can end at once.
 */
#include "quarnelith/instances.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quarnelith/fsutil.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/testing/eventually.hpp"
#include "quarnelith/testing/temp_dir.hpp"
#include "quarnelith/util.hpp"

namespace quarnelith {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::TempDir;
using ::testing::UnorderedElementsAre;

// Fills in what the tests seldom vary. Records made here share the build directory "1.0.0_1" until
// a test changes it, which the test of duplicate directories relies on.
InstanceRecord record_with(std::string id, std::uint32_t pid, std::int64_t started_at) {
  return InstanceRecord{.id = std::move(id),
                        .pid = pid,
                        .channel = "live",
                        .version = "1.0.0",
                        .build_dir = "1.0.0_1",
                        .account_id = std::nullopt,
                        .account_name = std::nullopt,
                        .started_at = started_at};
}

std::vector<std::string> ids_of(const std::vector<InstanceRecord>& records) {
  std::vector<std::string> ids;
  for (const auto& record : records) ids.push_back(record.id);
  return ids;
}

// A process id that belonged to a child that has been reaped.
std::uint32_t gone_pid() {
  // Once the child has been waited for, its number names no process until the system hands it out
  // again.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return static_cast<std::uint32_t>(pid);
}

// The placeholder is neither empty nor valid JSON, so a missing file shows up as a readable
// mismatch instead of passing for an empty one.
std::string slurp(const fs::path& path) { return testing::read_file(path).value_or("<unreadable>"); }

// When this test process started, as a record of it made at its start holds.
std::int64_t self_started() {
  return instances::process_start_ms(static_cast<std::uint32_t>(::getpid())).value_or(util::now_ms());
}

// The state letter of /proc/<pid>/stat ('Z' for a process that ended and was not waited for).
char process_state(pid_t pid) {
  const auto text = testing::read_file(fmt::format("/proc/{}/stat", pid));
  if (!text) return '?';
  // The process name stands in parentheses and may itself contain ") ", so the last match is the
  // one that ends it. In "42 (a) b) Z 1" the letter two places after that match is Z.
  const auto close = text->rfind(") ");
  return close == std::string::npos ? '?' : (*text)[close + 2];
}

// A child of this process: one that ends at once with `code` and is left unreaped (a zombie, once
// it has ended), or, with no code, one that runs until killed. The caller reaps it.
pid_t unreaped_child(std::optional<int> code) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // execl returns only when it fails. The child then ends with 127 instead of going on to run
    // the parent's tests.
    if (!code) ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(code.value_or(127));
  }
  // Waiting for 'Z' makes sure that the child has really ended when the function returns.
  // Otherwise a test of an ended process could meet one that is still running.
  if (code) {
    EXPECT_TRUE(testing::eventually([&] { return process_state(pid) == 'Z'; }));
  }
  return pid;
}

TEST(InstancesFile, WritesRecordsInFieldOrderAndReadsThemBack) {
  // The negative time shows that started_at is signed. Setting only one of the two account fields
  // puts a string and a null side by side in the expected text.
  auto record = record_with("abc", 42, -5);
  record.account_id = "acc";
  const std::string text = instances::serialize_instances({record}).value();
  EXPECT_EQ(text,
            "[\n  {\n    \"id\": \"abc\",\n    \"pid\": 42,\n    \"channel\": \"live\",\n    \"version\": \"1.0.0\",\n"
            "    \"build_dir\": \"1.0.0_1\",\n    \"account_id\": \"acc\",\n    \"account_name\": null,\n"
            "    \"started_at\": -5\n  }\n]");
  EXPECT_EQ(instances::parse_instances(text).value(), std::vector<InstanceRecord>{record});
  EXPECT_EQ(instances::serialize_instances({}).value(), "[]");
}

// ---- Loading ----

class RegistryLoad : public ::testing::Test {
 protected:
  void write_instances(const std::vector<InstanceRecord>& records) {
    testing::write_file(file(), instances::serialize_instances(records).value());
  }
  fs::path file() const { return root_.path() / "instances.json"; }
  std::vector<fs::path> quarantined() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(root_.path())) {
      if (entry.path().extension().string().starts_with(".corrupt-")) out.push_back(entry.path());
    }
    return out;
  }

  // root_ must stay above layout_: members are initialised in the order of their declaration, and
  // the layout is built from the directory's path.
  TempDir root_;
  DataLayout layout_ = DataLayout::under(root_.path());
};

TEST_F(RegistryLoad, MissingFileGivesAnEmptyRegistryWrittenAsEmptyList) {
  auto registry = instances::load_registry(layout_);
  EXPECT_TRUE(instances::registry_is_empty(*registry));
  EXPECT_EQ(slurp(file()), "[]");
}

TEST_F(RegistryLoad, KeepsYoungRecordsOfLiveProcessesOnly) {
  // Records of this very process, made as it started unless a row says otherwise; ages are
  // measured against each row's `now`.
  const auto self = static_cast<std::uint32_t>(::getpid());
  // Records are dated from the real start of this process because loading compares the two. An
  // invented time would drop the rows that should be kept.
  const std::int64_t started = self_started();
  struct Row {
    const char* what;
    InstanceRecord record;
    std::int64_t now;
    bool kept;
  };
  // The age limit is exclusive: 72 h is 259200000 ms, so that age is dropped and 259199999 is
  // kept, while a negative age counts as young. The large pids do not fit a signed 32-bit pid_t:
  // 4294967295 would turn into -1, and kill reads that, other negative numbers and 0 as groups of
  // processes. They therefore have to be refused before a signal is sent. INT64_MIN would overflow
  // a plain subtraction from now.
  const std::vector<Row> rows{
      {"exactly 72 h old", record_with("a", self, started), started + instances::kMaxRecordAgeMs, false},
      {"a ms younger", record_with("a", self, started), started + instances::kMaxRecordAgeMs - 1, true},
      {"in the future", record_with("a", self, started), started - 60'000, true},
      {"pid 0", record_with("a", 0, started), started, false},
      {"pid 2^31", record_with("a", 2'147'483'648u, started), started, false},
      {"pid max", record_with("a", 4'294'967'295u, started), started, false},
      {"reaped", record_with("a", gone_pid(), started), started, false},
      {"ancient", record_with("a", self, INT64_MIN), started, false},
      {"a process that started an hour before the record", record_with("a", self, started + 3'600'000),
       started + 3'600'000, false},
  };
  for (const auto& row : rows) {
    write_instances({row.record});
    auto registry = instances::load_registry(layout_, row.now);
    EXPECT_EQ(instances::list_instances(*registry).size(), row.kept ? 1u : 0u) << row.what;
    // The file must match the list in memory after each load, also when the only record was
    // dropped and an empty list remains.
    EXPECT_EQ(instances::parse_instances(slurp(file())).value(), instances::list_instances(*registry)) << row.what;
  }
  // Kept records stay in file order.
  write_instances(
      {record_with("first", self, started), record_with("gone", 0, started), record_with("second", self, started + 1)});
  EXPECT_THAT(ids_of(instances::list_instances(*instances::load_registry(layout_, started))),
              ElementsAre("first", "second"));
}

// pid 1 lives on; a record naming it was made long after it started and is no game.
TEST_F(RegistryLoad, ARecordNamingAProcessOlderThanItselfIsDropped) {
  // In a container pid 1 may have started a moment ago. A record made now would then agree with
  // its start time and rightly be kept, so the test first makes sure that it is older.
  ASSERT_LT(instances::process_start_ms(1).value_or(0), util::now_ms() - 10'000) << "pid 1 started just now";
  write_instances({record_with("init", 1, util::now_ms())});
  EXPECT_TRUE(instances::registry_is_empty(*instances::load_registry(layout_)));
}
TEST_F(RegistryLoad, MissingAccountKeysLoadAsNullAndAreWrittenBack) {
  // The doubled braces are fmt's way to write single ones. Besides lacking both account keys, the
  // record has an unknown key, "extra", which must not make the file unreadable.
  testing::write_file(file(), fmt::format(R"([{{"id":"a","pid":{},"channel":"live","version":"1","build_dir":"d",)"
                                          R"("started_at":{},"extra":true}}])",
                                          ::getpid(), self_started()));
  auto registry = instances::load_registry(layout_);
  ASSERT_EQ(instances::list_instances(*registry).size(), 1u);
  EXPECT_THAT(slurp(file()), ::testing::HasSubstr("\"account_id\": null,\n    \"account_name\": null,"));
}

TEST_F(RegistryLoad, UnparsableFilesAreMovedAsideAndTheRegistryStartsEmpty) {
  // In order: an object instead of a list, a record without started_at, a key given twice, text
  // after the list, and an empty file. One bad record is enough to set the whole file aside.
  const std::vector<std::string> documents{
      R"({"id":"a"})",
      R"([{"id":"a","pid":1,"channel":"live","version":"1","build_dir":"d"}])",
      R"([{"id":"a","id":"b","pid":1,"channel":"live","version":"1","build_dir":"d","started_at":1}])",
      "[] x",
      "",
  };
  for (const auto& document : documents) {
    // A fresh root for each document keeps the files moved aside earlier out of the count below.
    TempDir root;
    DataLayout layout = DataLayout::under(root.path());
    testing::write_file(root.path() / "instances.json", document);
    log::Capture capture;
    auto registry = instances::load_registry(layout);
    EXPECT_TRUE(instances::registry_is_empty(*registry)) << document;
    EXPECT_EQ(capture.messages(log::Level::Warn, "quarnelith_core::fsutil").size(), 1u) << document;
    std::size_t moved = 0;
    for (const auto& entry : fs::directory_iterator(root.path())) {
      // The moved file keeps the stem "instances", and its extension begins with ".corrupt-". Its
      // content has to be unchanged, so that nothing the file held is lost.
      if (entry.path().stem() == "instances" && entry.path().extension().string().starts_with(".corrupt-")) {
        EXPECT_EQ(slurp(entry.path()), document);
        ++moved;
      }
    }
    EXPECT_EQ(moved, 1u) << document;
  }
}

// The check runs unprivileged, where signal 0 to root's process fails with EPERM.
TEST_F(RegistryLoad, ProcessOfAnotherUserCountsAsAlive) {
  // An ordinary user gets EPERM from pid 1 directly. Root may signal every process, so as root the
  // test needs a second program running as another user.
  if (::geteuid() != 0) {
    EXPECT_TRUE(instances::process_alive(1)) << "pid 1 belongs to root and answers EPERM";
    return;
  }
  pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  write_instances({record_with("root-owned", static_cast<std::uint32_t>(sleeper), util::now_ms())});
  // The other user has to read the file, rewrite it and create files beside it, so both the
  // directory and the file are opened to everyone.
  fs::permissions(root_.path(), fs::perms::all);
  fs::permissions(file(), fs::perms::all);
  const std::string command = fmt::format("setpriv --reuid=65534 --regid=65534 --clear-groups {} instances --root {}",
                                          QUARNELITH_QCORE_PATH, root_.path().string());
  const int status = std::system(command.c_str());
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
  // Checked after the sleeper has been killed and reaped, so a failing command leaves no process
  // behind.
  ASSERT_EQ(status, 0) << command;
  // The program loads the registry and writes it back, so the record is still in the file only if
  // EPERM was taken as a sign of life.
  EXPECT_THAT(ids_of(instances::parse_instances(slurp(file())).value()), ElementsAre("root-owned"));
}

// ---- Registry operations ----

TEST(Registry, PruneDeadKeepsOwnedEntriesAndLiveOnesAndWritesOnlyOnChange) {
  TempDir root;
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto dead = gone_pid();
  // The flag beside each record marks it as owned by a waiter, which will report its end. Pruning
  // must therefore leave "owned-dead" alone although its process is gone, and drop "dead" and
  // "zero", which have no waiter.
  InstanceRegistry registry(DataLayout::under(root.path()), {
                                                                {record_with("owned-dead", dead, 1), true},
                                                                {record_with("live", self, self_started()), false},
                                                                {record_with("dead", dead, 1), false},
                                                                {record_with("zero", 0, 1), false},
                                                            });
  EXPECT_TRUE(instances::prune_dead(registry));
  EXPECT_THAT(ids_of(instances::list_instances(registry)), ElementsAre("owned-dead", "live"));
  EXPECT_THAT(ids_of(instances::parse_instances(slurp(root.path() / "instances.json")).value()),
              ElementsAre("owned-dead", "live"));

  // With the file deleted, any write would show. Nothing is left to drop, so the second call
  // returns false and must not bring the file back.
  fs::remove(root.path() / "instances.json");
  EXPECT_FALSE(instances::prune_dead(registry));
  EXPECT_FALSE(fs::exists(root.path() / "instances.json"));
}

// A save that copied the list before another change must not land after the save of that change.
TEST(Registry, SavesLandInTheOrderTheirCopiesWereTaken) {
  TempDir root;
  std::mutex mutex;
  std::condition_variable entered_changed;
  int entered = 0;
  // Takes the place of the real write so that the test can slow down the first save. Its wait
  // releases the mutex, which lets a second save in if the registry allows one. In that case the
  // first save would write its older copy, still listing the dead record, on top of the "[]" of
  // the second.
  auto writer = [&](const fs::path& path, std::string_view text) -> Status {
    std::unique_lock lock(mutex);
    const int me = ++entered;
    entered_changed.notify_all();
    // The first writer gives a second one the chance to overtake it; with saves serialised no
    // second writer can enter, and the wait ends at its bound.
    if (me == 1) entered_changed.wait_for(lock, std::chrono::milliseconds(300), [&] { return entered >= 2; });
    lock.unlock();
    return fsutil::write_atomic(path, text);
  };
  const auto dead = gone_pid();
  auto registry = std::make_shared<InstanceRegistry>(
      DataLayout::under(root.path()), std::vector<InstanceRegistry::Entry>{{record_with("dead", dead, 1), false}},
      writer);
  std::thread stale([&] { instances::save_instances(*registry); });
  {
    std::unique_lock lock(mutex);
    // Once the first writer has been entered, its copy of the list is taken, so the pruning below
    // is certain to be the later change.
    entered_changed.wait_for(lock, std::chrono::seconds(30), [&] { return entered >= 1; });
  }
  EXPECT_TRUE(instances::prune_dead(*registry));
  stale.join();
  EXPECT_EQ(slurp(root.path() / "instances.json"), "[]");
}

TEST(Registry, BuildDirsInUseCollapseDuplicates) {
  TempDir root;
  auto a = record_with("a", 1, 1);
  auto b = record_with("b", 1, 1);
  auto c = record_with("c", 1, 1);
  c.build_dir = "2.0.0_2";
  InstanceRegistry registry(DataLayout::under(root.path()), {{a, false}, {b, true}, {c, false}});
  // Three records give two directories, since a and b share one. The owned record counts like the
  // others.
  EXPECT_THAT(instances::build_dirs_in_use(registry), UnorderedElementsAre(fs::path("1.0.0_1"), fs::path("2.0.0_2")));
}

// ---- Environment ----

TEST(GameEnvironment, FollowsTheImageSessionManifestLauncherOrder) {
  // launcher is the inherited environment in NAME=value form. manifest and session are the sources
  // that are laid over it.
  struct Case {
    std::string name;
    std::vector<std::string> launcher;
    std::map<std::string, std::string> manifest;
    bool session;
    std::vector<std::string> present;  // NAME=value expected in the game's environment
    std::vector<std::string> absent;   // names expected missing
  };
  // In the first row APPDIR names the image's mount point. PATH loses its entry below that point
  // and its empty entry, leaving /usr/bin:/bin. LD_LIBRARY_PATH has nothing left and is removed
  // altogether. PLAIN does not mention the mount point, so its double colon stays. The second row
  // shows that an empty APPDIR counts as no image, and then even APPIMAGE and ARGV0 pass through.
  const std::vector<Case> cases{
      {"image paths are cleaned",
       {"APPDIR=/tmp/.mount_x", "APPIMAGE=/home/p/l.AppImage", "ARGV0=l", "OWD=/home/p",
        "PATH=/tmp/.mount_x/usr/bin:/usr/bin::/bin", "LD_LIBRARY_PATH=/tmp/.mount_x/usr/lib", "PLAIN=a::b"},
       {},
       false,
       {"PATH=/usr/bin:/bin", "PLAIN=a::b"},
       {"APPDIR", "APPIMAGE", "ARGV0", "OWD", "LD_LIBRARY_PATH"}},
      {"without an image nothing is removed",
       {"APPDIR=", "APPIMAGE=/home/p/l.AppImage", "ARGV0=l", "OWD=/home/p", "PATH=/usr/bin::/bin"},
       {},
       false,
       {"APPDIR=", "APPIMAGE=/home/p/l.AppImage", "ARGV0=l", "OWD=/home/p", "PATH=/usr/bin::/bin"},
       {}},
      {"inherited session variables never reach the game",
       {"QUARNELITH_SESSION_TOKEN=inherited", "QUARNELITH_ACCOUNT_ID=inherited"},
       {},
       false,
       {},
       {"QUARNELITH_SESSION_TOKEN", "QUARNELITH_ACCOUNT_ID"}},
      {"the manifest overrides inherited values and the launcher overrides the manifest",
       {"GAME_MODE=inherited", "QUARNELITH_CHANNEL=inherited"},
       {{"GAME_MODE", "manifest"}, {"QUARNELITH_CHANNEL", "manifest"}},
       true,
       {"GAME_MODE=manifest", "QUARNELITH_CHANNEL=beta", "QUARNELITH_SESSION_TOKEN=tok", "QUARNELITH_ACCOUNT_ID=acc",
        "QUARNELITH_DATA_DIR=/root/data", "QUARNELITH_INSTANCE_ID=id-1", "QUARNELITH_BUILD_VERSION=2.0.0",
        "QUARNELITH_LAUNCHER_VERSION=0.9.0"},
       {}},
      {"a variable inherited twice is set once",
       {"GAME_MODE=first", "QUARNELITH_CHANNEL=first", "GAME_MODE=second", "QUARNELITH_CHANNEL=second"},
       {{"GAME_MODE", "manifest"}},
       false,
       {"GAME_MODE=manifest", "QUARNELITH_CHANNEL=beta"},
       {}},
  };
  for (const auto& c : cases) {
    LaunchRequest request;
    request.launch.env = c.manifest;
    request.channel = "beta";
    request.version = "2.0.0";
    request.launcher_version = "0.9.0";
    // Without a session the request carries no account, so the two session variables may come from
    // nowhere else, least of all from the inherited environment.
    if (c.session) request.session = LaunchSession{"acc", "Player", "tok"};
    const auto env = instances::game_environment(c.launcher, request, "/root/data", "id-1");
    for (const auto& entry : c.present) {
      EXPECT_THAT(env, ::testing::Contains(entry)) << c.name;
      // The prefix includes the equals sign, so "PATH=/usr/bin:/bin" gives "PATH=", which a longer
      // name beginning with PATH does not match.
      const std::string prefix = entry.substr(0, entry.find('=') + 1);
      // One entry for each name matters because a lookup commonly stops at the first match: an
      // inherited value left in front would hide the one added later.
      EXPECT_EQ(std::count_if(env.begin(), env.end(), [&](const auto& e) { return e.starts_with(prefix); }), 1)
          << c.name << ": " << prefix;
    }
    for (const auto& name : c.absent) {
      for (const auto& entry : env) EXPECT_FALSE(entry.starts_with(name + "=")) << c.name << ": " << entry;
    }
  }
}

TEST(GameEnvironment, WaiterThreadNameFitsTheSystemLimit) {
  const std::string name = instances::waiter_thread_name("0123abcd-0000-4000-8000-000000000000");
  // Linux allows a thread name 15 characters and a terminating zero. "instance-" takes 9 of them,
  // so 6 characters of the id remain.
  EXPECT_EQ(name, "instance-0123ab");
  EXPECT_LE(name.size(), 15u);
}

// ---- Starting games ----

// Collects what the exit handler is told.
class ExitLog {
 public:
  InstanceExitHandler handler() {
    // The function keeps a pointer to this object, so the ExitLog has to outlive its last call.
    // Tests wait for their games to be reported before they return.
    return [this](InstanceExit exit) {
      // The name is read here because the handler runs on the waiter's own thread. Sixteen bytes
      // hold the longest name Linux allows, with its terminating zero.
      std::array<char, 16> name{};
      ::pthread_getname_np(::pthread_self(), name.data(), name.size());
      std::lock_guard lock(mutex_);
      exits_.push_back(std::move(exit));
      thread_names_.emplace_back(name.data());
      changed_.notify_all();
    };
  }
  // The names of the threads that called the handler, in the order of the calls.
  std::vector<std::string> thread_names() {
    std::lock_guard lock(mutex_);
    return thread_names_;
  }
  // Waits (bounded) until `count` games have ended.
  std::vector<InstanceExit> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    // On a timeout the function returns what has arrived so far, so callers check the size or use
    // at(). A count of 0 is met at once and simply gives the current list.
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return exits_.size() >= count; });
    return exits_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<InstanceExit> exits_;
  std::vector<std::string> thread_names_;
};

class StartGame : public ::testing::Test {
 protected:
  // The handler is in place before a test can start a game, so even one that ends immediately is
  // reported to exits_.
  void SetUp() override {
    registry_ = instances::load_registry(layout_);
    instances::set_exit_handler(*registry_, exits_.handler());
    fs::create_directories(build_path());
  }

  fs::path build_path() const { return layout_.builds / "1.0.0_1"; }

  // Writes a shell script and sets its mode afterwards. Parent directories are made as well, so
  // that a name such as "bin/game.sh" works.
  void write_game(const std::string& name, const std::string& body, fs::perms mode = fs::perms::owner_all) {
    const fs::path path = build_path() / name;
    fs::create_directories(path.parent_path());
    testing::write_file(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, mode);
  }

  // Has no session by default; tests that need an account add one to the returned value.
  LaunchRequest request(const std::string& exec, std::vector<std::string> args = {}) const {
    LaunchRequest out;
    out.build_path = build_path();
    out.build_dir = "1.0.0_1";
    out.launch.exec = exec;
    out.launch.args = std::move(args);
    out.channel = "live";
    out.version = "1.0.0";
    out.launcher_version = "0.1.0";
    return out;
  }

  // The game's log without its first line.
  std::string game_output(const InstanceExit& exit) const {
    const std::string log = slurp(exit.log_path);
    // If the log has no line break, find gives npos, and adding 1 wraps to 0, so the whole text is
    // returned.
    return log.substr(log.find('\n') + 1);
  }

  TempDir root_;
  DataLayout layout_ = DataLayout::under(root_.path());
  std::shared_ptr<InstanceRegistry> registry_;
  ExitLog exits_;
};

TEST_F(StartGame, ReportsExitCodesAndSignals) {
  struct Case {
    std::string body;
    std::int32_t code;
  };
  // A normal end gives the exit status as it is, up to 255. An end by signal gives 128 plus its
  // number: 9 becomes 137 and 11 becomes 139. In the script $$ is the shell's own pid, so the game
  // kills itself.
  const std::vector<Case> cases{
      {"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -9 $$", 137}, {"kill -11 $$", 139}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    write_game(fmt::format("game{}.sh", i), cases[i].body);
    ASSERT_TRUE(instances::start_instance(registry_, request(fmt::format("game{}.sh", i)))) << cases[i].body;
    // exits_ keeps growing over the loop. One game runs at a time, so entry i belongs to case i.
    const auto exits = exits_.wait_for(i + 1);
    ASSERT_EQ(exits.size(), i + 1);
    EXPECT_EQ(exits[i].exit_code, cases[i].code) << cases[i].body;
  }
}

// The waiter is a detached thread: anything the handler throws must stay there.
TEST_F(StartGame, AThrowingExitHandlerIsLoggedAndTheLauncherCarriesOn) {
  // The first value is a std::exception and is logged with its own text. The second is a plain
  // int, which only a catch-all handler can stop, so there is no text to show but a fixed phrase.
  const std::vector<std::pair<std::string, std::function<void()>>> throwers = {
      {"boom", [] { throw std::runtime_error("boom"); }},
      {"unknown exception", [] { throw 42; }},
  };
  write_game("game.sh", "exit 0");
  for (const auto& [text, thrower] : throwers) {
    SCOPED_TRACE(text);
    log::Capture capture;
    // The handler refers to thrower, which must still exist when the waiter calls it. Waiting for
    // the log line below ensures that.
    instances::set_exit_handler(*registry_, [&thrower](InstanceExit) { thrower(); });
    auto started = instances::start_instance(registry_, request("game.sh"));
    ASSERT_TRUE(started) << started.error().text();
    const std::string line = "the exit handler failed: " + text;
    ASSERT_TRUE(testing::eventually([&] {
      return std::ranges::count(capture.messages(log::Level::Error, "quarnelith_core::instances"), line) == 1;
    }));
    // No waiting is needed here: the record is removed before the handler is called, so a throwing
    // handler cannot keep it in the list.
    EXPECT_TRUE(instances::list_instances(*registry_).empty());
  }
}

TEST_F(StartGame, RecordsTheGameFirstAndRemovesItWhenItEnds) {
  // Writing to both streams shows that they end up in one log. The working directory is printed
  // because the script lies in bin while the game is expected to run in the build's root.
  write_game("bin/game.sh", "echo \"args:$*\" ; echo \"cwd:$(pwd)\" ; echo oops >&2");
  auto req = request("bin/game.sh", {"--fast", "two words"});
  req.session = LaunchSession{"acc-1", "Player One", "secret-token"};
  auto started = instances::start_instance(registry_, req);
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(started->account_id, "acc-1");
  EXPECT_EQ(started->account_name, "Player One");
  EXPECT_EQ(started->build_dir, "1.0.0_1");
  // This is the form of a random UUID: the third group begins with the version digit 4 and the
  // fourth with 8, 9, a or b.
  EXPECT_THAT(started->id,
              ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));

  const auto exits = exits_.wait_for(1);
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].record, *started);
  EXPECT_EQ(exits[0].exit_code, 0);
  EXPECT_EQ(exits[0].log_path, layout_.instances / (started->id + ".log"));
  EXPECT_EQ(slurp(exits[0].log_path),
            fmt::format("# Quarnelith 1.0.0 (live) instance {}, launcher 0.1.0\nargs:--fast two words\n"
                        "cwd:{}\noops\n",
                        started->id, build_path().string()));
  // The handler is called after the record has been removed and the list saved, so memory and file
  // can be checked without another wait.
  EXPECT_TRUE(instances::registry_is_empty(*registry_));
  EXPECT_EQ(slurp(root_.path() / "instances.json"), "[]");
}

TEST_F(StartGame, NoSessionMeansNoAccountAndNoSessionVariables) {
  ::setenv("QUARNELITH_SESSION_TOKEN", "inherited-token", 1);
  ::setenv("QUARNELITH_ACCOUNT_ID", "inherited-account", 1);
  // The full path finds env whatever PATH the game receives, and its output is the environment as
  // the game sees it.
  write_game("env.sh", "/usr/bin/env");
  auto started = instances::start_instance(registry_, request("env.sh"));
  ::unsetenv("QUARNELITH_SESSION_TOKEN");
  ::unsetenv("QUARNELITH_ACCOUNT_ID");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->account_id, std::nullopt);
  EXPECT_EQ(started->account_name, std::nullopt);
  const auto output = game_output(exits_.wait_for(1).at(0));
  EXPECT_THAT(output, ::testing::Not(::testing::HasSubstr("QUARNELITH_SESSION_TOKEN")));
  EXPECT_THAT(output, ::testing::Not(::testing::HasSubstr("QUARNELITH_ACCOUNT_ID")));
  EXPECT_THAT(output, ::testing::HasSubstr("QUARNELITH_INSTANCE_ID=" + started->id + "\n"));
  EXPECT_THAT(output, ::testing::HasSubstr("QUARNELITH_DATA_DIR=" + layout_.data.string() + "\n"));
  // The start creates the data directory, so the path given to the game in QUARNELITH_DATA_DIR
  // already exists.
  EXPECT_TRUE(fs::is_directory(layout_.data));
}

TEST_F(StartGame, ApplicationImageVariablesAreCleanedForTheGame) {
  ::setenv("APPDIR", "/tmp/.mount_x", 1);
  ::setenv("QTEST_SEARCH", "/tmp/.mount_x/usr/bin:/usr/bin::/bin", 1);
  ::setenv("QTEST_LIBS", "/tmp/.mount_x/usr/lib", 1);
  ::setenv("QTEST_PLAIN", "a::b", 1);
  ::setenv("ARGV0", "launcher", 1);
  write_game("env.sh", "/usr/bin/env");
  auto started = instances::start_instance(registry_, request("env.sh"));
  // The game received its own copy of the environment at the start, so removing the variables here
  // does not affect it.
  for (const char* name : {"APPDIR", "QTEST_SEARCH", "QTEST_LIBS", "QTEST_PLAIN", "ARGV0"}) ::unsetenv(name);
  ASSERT_TRUE(started);
  const auto output = game_output(exits_.wait_for(1).at(0));
  // QTEST_SEARCH is a made-up name, so this also shows that values are cleaned by what they
  // contain and not by a list of known variables.
  EXPECT_THAT(output, ::testing::HasSubstr("QTEST_SEARCH=/usr/bin:/bin\n"));
  EXPECT_THAT(output, ::testing::HasSubstr("QTEST_PLAIN=a::b\n"));
  EXPECT_THAT(output, ::testing::Not(::testing::HasSubstr("QTEST_LIBS")));
  EXPECT_THAT(output, ::testing::Not(::testing::HasSubstr("APPDIR")));
  EXPECT_THAT(output, ::testing::Not(::testing::HasSubstr("ARGV0")));
}

// /proc/<pid>/stat: "pid (comm) state ppid pgrp ..."
pid_t process_group_of(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  std::getline(stat, line);
  // Reading begins two characters after the last parenthesis, since the name may contain spaces.
  // From "77 (sh) S 12 77" the three reads give S, 12 and 77, and the last is the group.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string state;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  rest >> state >> ppid >> pgrp;
  return pgrp;
}

// A signal set of /proc/<pid>/status, without glibc's two internal signals (32 and 33): its
// posix_spawn leaves them ignored, and the game's own C library takes them over at start.
std::uint64_t signal_set(pid_t pid, const std::string& field) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    // Signal n is bit n - 1 of the hexadecimal number, so the mask clears bits 31 and 32.
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1), nullptr, 16) & ~0x180000000ull;
  }
  // If the process is gone or the field is absent, all bits are set, so a comparison with 0 fails
  // instead of passing by accident.
  return ~0ull;
}

// The descriptors a process holds, once its dynamic loader has closed what it opened itself
// (ld.so.cache for a moment after the exec); an inherited descriptor never goes away.
std::vector<std::string> settled_descriptors(pid_t pid) {
  std::vector<std::string> fds;
  // Up to 400 rounds of 5 ms give the loader about two seconds. If more than three descriptors
  // remain, the last list is returned and the failed comparison names the extra one.
  for (int attempt = 0; attempt < 400; ++attempt) {
    fds.clear();
    std::error_code ec;
    // The error code forms are used because the directory changes while it is read, and the
    // process may even end. An error stops this round without throwing.
    for (fs::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end; !ec && it != end; it.increment(ec)) {
      fds.push_back(it->path().filename());
    }
    std::sort(fds.begin(), fds.end());
    if (fds.size() <= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return fds;
}

// A game must not inherit the launcher's descriptors (an inherited install lock would stay held
// until the game exits), its ignored signals or its signal mask.
TEST_F(StartGame, GameGetsOnlyStandardStreamsItsOwnGroupAndDefaultSignals) {
  // This descriptor would survive an ordinary exec, so it reaches the game unless the start itself
  // keeps it out.
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  // With a link to the program there is no shell in between: the recorded pid is that of sleep
  // itself, and its descriptors and signals are the ones examined.
  fs::create_symlink("/bin/sleep", build_path() / "sleeper");
  struct sigaction ignore {};
  // An exec resets caught signals to their default but leaves ignored ones ignored, so SIG_IGN is
  // the setting that could pass into the game. A blocked signal would also stay blocked.
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_usr1 {};
  ::sigaction(SIGUSR1, &ignore, &old_usr1);
  sigset_t blocked;
  sigset_t old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);

  auto started = instances::start_instance(registry_, request("sleeper", {"60"}));

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::close(leaked);
  // Checked only after the mask, the signal action and the descriptor have been put back, so a
  // failure here does not disturb later tests.
  ASSERT_TRUE(started) << started.error().text();
  const auto pid = static_cast<pid_t>(started->pid);

  EXPECT_THAT(settled_descriptors(pid), ElementsAre("0", "1", "2"));
  EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/fd/0", pid)), "/dev/null");
  EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/fd/1", pid)), layout_.instances / (started->id + ".log"));
  // A group number equal to the pid means that the game leads its own group, so a signal sent to
  // the launcher's group does not reach it.
  EXPECT_EQ(process_group_of(pid), pid);
  EXPECT_EQ(signal_set(pid, "SigIgn"), 0u);
  EXPECT_EQ(signal_set(pid, "SigBlk"), 0u);
  EXPECT_THAT(ids_of(instances::list_instances(*registry_)), ElementsAre(started->id));
  EXPECT_THAT(ids_of(instances::parse_instances(slurp(root_.path() / "instances.json")).value()),
              ElementsAre(started->id));

  ::kill(pid, SIGTERM);
  EXPECT_EQ(exits_.wait_for(1).at(0).exit_code, 128 + SIGTERM);
  // The handler's call came from the thread named after this game, which shows that the waiter
  // makes the report.
  EXPECT_THAT(exits_.thread_names(), ElementsAre(instances::waiter_thread_name(started->id)));
}

// A launcher started with some standard streams closed opens the game's log on a low number;
// the game's output must still reach the log, never the null device.
TEST_F(StartGame, OutputReachesTheLogWhateverStreamsTheLauncherLacks) {
  write_game("talk.sh", "echo out ; echo err >&2");
  // While the streams are closed, a file the waiter thread opened would take their numbers; its
  // save waits until they are back.
  std::mutex mutex;
  std::condition_variable reopened_changed;
  bool reopened = true;
  const auto starter = std::this_thread::get_id();
  auto writer = [&](const fs::path& path, std::string_view text) -> Status {
    std::unique_lock lock(mutex);
    // The starting thread must not wait: it is the one that later sets reopened to true, so it
    // would only stall until the 60 seconds are over.
    if (std::this_thread::get_id() != starter) {
      reopened_changed.wait_for(lock, std::chrono::seconds(60), [&] { return reopened; });
    }
    return fsutil::write_atomic(path, text);
  };
  // The registry is built directly instead of being loaded, because that is how the writer can be
  // passed in.
  auto registry = std::make_shared<InstanceRegistry>(layout_, std::vector<InstanceRegistry::Entry>{}, writer);
  ExitLog exits;
  instances::set_exit_handler(*registry, exits.handler());

  // A newly opened file takes the lowest free number. With 1 closed, the log may open as 1 and
  // already be where the game needs it; with all three closed, the null device and the log share
  // the low numbers.
  const std::vector<std::vector<int>> closed_sets{{0}, {1}, {2}, {0, 1, 2}};
  for (std::size_t i = 0; i < closed_sets.size(); ++i) {
    {
      std::lock_guard lock(mutex);
      reopened = false;
    }
    std::vector<std::pair<int, int>> saved;
    for (const int fd : closed_sets[i]) {
      // The copies start at 10 so that they do not fill the numbers just freed, and close-on-exec
      // keeps them out of the game.
      saved.emplace_back(fd, ::fcntl(fd, F_DUPFD_CLOEXEC, 10));
      ::close(fd);
    }
    auto started = instances::start_instance(registry, request("talk.sh"));
    // The streams come back before the first check, so that a failure message has somewhere to go.
    for (const auto& [fd, copy] : saved) {
      ::dup2(copy, fd);
      ::close(copy);
    }
    {
      std::lock_guard lock(mutex);
      reopened = true;
    }
    reopened_changed.notify_all();
    ASSERT_TRUE(started) << started.error().text();
    const auto ended = exits.wait_for(i + 1);
    ASSERT_EQ(ended.size(), i + 1);
    EXPECT_EQ(game_output(ended[i]), "out\nerr\n") << "closed: " << fmt::format("{}", fmt::join(closed_sets[i], ","));
  }
}

// With SIGCHLD ignored the system reaps the game itself and waiting fails: the end is still
// reported, without a code.
TEST_F(StartGame, FailedWaitStillRemovesTheRecordAndCallsTheHandler) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_chld {};
  ::sigaction(SIGCHLD, &ignore, &old_chld);
  write_game("quick.sh", "exit 7");
  log::Capture capture;
  auto started = instances::start_instance(registry_, request("quick.sh"));
  ASSERT_TRUE(started);
  // SIGCHLD stays ignored until the end has been reported, because the setting counts at the
  // moment the game ends. With the old action restored too early, waiting would succeed and give
  // 7.
  const auto exits = exits_.wait_for(1);
  ::sigaction(SIGCHLD, &old_chld, nullptr);
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].exit_code, std::nullopt);
  EXPECT_TRUE(instances::registry_is_empty(*registry_));
  EXPECT_THAT(
      capture.messages(log::Level::Warn, "quarnelith_core::instances"),
      ElementsAre(fmt::format("waiting for instance {} failed: No child processes (os error 10)", started->id)));
  EXPECT_THAT(capture.messages(log::Level::Info, "quarnelith_core::instances"),
              ::testing::Contains(::testing::MatchesRegex("instance .* exited with None after -?[0-9]+ ms")));
}

TEST_F(StartGame, MissingOrUnstartableExecutables) {
  fs::create_directories(build_path() / "dir");
  write_game("plain.txt", "exit 0", fs::perms::owner_read | fs::perms::owner_write);
  write_game("bad-interpreter.sh", "exit 0");
  testing::write_file(build_path() / "bad-interpreter.sh", "#!/nonexistent/shell\n");
  struct Case {
    std::string exec;
    std::string code;
  };
  // A directory or a missing path is refused before anything is run. The other two are files that
  // exist: one lacks the execute permission, the other names an interpreter that does not exist.
  // The second makes exec report a missing file, which must still not be mistaken for a missing
  // game.
  const std::vector<Case> cases{
      {"dir", "exec_missing"},
      {"nothing/here", "exec_missing"},
      {"plain.txt", "launch_failed"},
      {"bad-interpreter.sh", "launch_failed"},
  };
  for (const auto& c : cases) {
    auto started = instances::start_instance(registry_, request(c.exec));
    ASSERT_FALSE(started) << c.exec;
    EXPECT_EQ(started.error().code, c.code) << c.exec;
    EXPECT_THAT(started.error().details, ::testing::StartsWith((build_path() / c.exec).string())) << c.exec;
  }
  // A failed start records nothing; only the starts that got as far as the log left one.
  EXPECT_TRUE(instances::registry_is_empty(*registry_));
  std::size_t logs = 0;
  // Each comparison adds 0 or 1. The two logs belong to plain.txt and bad-interpreter.sh, which
  // got past the check for a missing executable.
  for (const auto& entry : fs::directory_iterator(layout_.instances)) logs += entry.path().extension() == ".log";
  EXPECT_EQ(logs, 2u);
}

TEST_F(StartGame, DirectoriesThatCannotBeMadeNameThemselves) {
  write_game("game.sh", "exit 0");
  struct Case {
    fs::path blocker;  // a plain file where a directory must go
    fs::path named;    // the directory the error names
  };
  // A file in the place of logs stops the instances directory from being made, and the error names
  // instances, the directory that was wanted, and not the obstacle.
  const std::vector<Case> cases{{layout_.logs, layout_.instances}, {layout_.data, layout_.data}};
  for (const auto& c : cases) {
    // Both paths are cleared for each case, so the file that blocked the previous one is gone.
    fs::remove_all(layout_.logs);
    fs::remove_all(layout_.data);
    testing::write_file(c.blocker, "");
    auto started = instances::start_instance(registry_, request("game.sh"));
    ASSERT_FALSE(started) << c.blocker;
    EXPECT_EQ(started.error().code, "io") << c.blocker;
    EXPECT_THAT(started.error().details, ::testing::StartsWith(c.named.string() + ": ")) << c.blocker;
  }
  EXPECT_TRUE(instances::registry_is_empty(*registry_));
}

TEST_F(StartGame, KeepsTheThirtyNewestLogs) {
  fs::create_directories(layout_.instances);
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 30; ++i) {  // with the new game's log: 31
    const fs::path old = layout_.instances / fmt::format("old-{:02}.log", i);
    testing::write_file(old, "x");
    // old-00 is 100 hours old and old-29 is 71. With the new game's log there are 31, one too
    // many, so old-00 alone has to go.
    fs::last_write_time(old, now - std::chrono::hours(100 - i));
  }
  // Neither name has the extension ".log": a name that only begins with a dot has none, and the
  // other ends in ".old". They are far older than the rest, so they would be the first to go if
  // they were counted.
  for (const char* other : {".log", "x.log.old"}) {
    testing::write_file(layout_.instances / other, "x");
    fs::last_write_time(layout_.instances / other, now - std::chrono::hours(1000));
  }
  write_game("game.sh", "exit 0");
  auto started = instances::start_instance(registry_, request("game.sh"));
  ASSERT_TRUE(started);
  exits_.wait_for(1);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(layout_.instances)) names.push_back(entry.path().filename());
  EXPECT_EQ(names.size(), 32u);  // 30 logs, ".log" and "x.log.old"
  EXPECT_THAT(names, ::testing::Not(::testing::Contains("old-00.log")));
  EXPECT_THAT(names, ::testing::Contains("old-01.log"));
  EXPECT_THAT(names, ::testing::Contains(started->id + ".log"));
  EXPECT_THAT(names, ::testing::Contains(".log"));
  EXPECT_THAT(names, ::testing::Contains("x.log.old"));
}

// A game that ends at once is still saved as running before it is saved as ended; saves that fail
// neither stop the start nor keep the end from being reported.
TEST_F(StartGame, EachChangeIsSavedAndFailedSavesAreOnlyLogged) {
  write_game("quick.sh", "exit 5");
  for (const bool saves_fail : {false, true}) {
    std::mutex mutex;
    std::vector<std::string> saved;
    auto writer = [&](const fs::path& path, std::string_view text) -> Status {
      std::lock_guard lock(mutex);
      // The text is kept before the choice to fail, so attempted saves are counted in both rounds.
      saved.emplace_back(text);
      if (saves_fail) return std::unexpected(error::from_io(ENOSPC, path));
      return fsutil::write_atomic(path, text);
    };
    auto registry = std::make_shared<InstanceRegistry>(layout_, std::vector<InstanceRegistry::Entry>{}, writer);
    ExitLog exits;
    instances::set_exit_handler(*registry, exits.handler());
    log::Capture capture;
    auto started = instances::start_instance(registry, request("quick.sh"));
    ASSERT_TRUE(started) << saves_fail;
    const auto ended = exits.wait_for(1);
    ASSERT_EQ(ended.size(), 1u) << saves_fail;
    EXPECT_EQ(ended[0].exit_code, 5) << saves_fail;
    // The saves came from two threads, so the list is read under the same mutex that guards its
    // growth.
    std::lock_guard lock(mutex);
    ASSERT_EQ(saved.size(), 2u) << saves_fail;
    // The first save already holds the complete record that the caller received, however quickly
    // the game ended.
    EXPECT_EQ(instances::parse_instances(saved[0]).value(), std::vector<InstanceRecord>{*started}) << saves_fail;
    EXPECT_EQ(saved[1], "[]") << saves_fail;
    const auto warnings = capture.messages(log::Level::Warn, "quarnelith_core::instances");
    // Both saves fail in the second round and each gives one warning. The exit code still arrived
    // above, so the report does not depend on the file.
    EXPECT_EQ(warnings.size(), saves_fail ? 2u : 0u);
    for (const auto& warning : warnings) EXPECT_THAT(warning, ::testing::StartsWith("could not save instances: "));
    EXPECT_THAT(
        capture.messages(log::Level::Info, "quarnelith_core::instances"),
        ::testing::Contains(::testing::StartsWith(fmt::format("instance {} exited with Some(5) after ", started->id))));
  }
}

// Saves from several waiters at once must not let an older copy of the list land last.
TEST_F(StartGame, GamesEndingTogetherLeaveAnEmptyFile) {
  write_game("quick.sh", "exit 0");
  constexpr std::size_t kGames = 12;
  for (std::size_t i = 0; i < kGames; ++i) ASSERT_TRUE(instances::start_instance(registry_, request("quick.sh")));
  // A handler is called after its game's save, so once twelve calls have arrived the last save is
  // on disk and the file can be read.
  ASSERT_EQ(exits_.wait_for(kGames).size(), kGames);
  EXPECT_TRUE(instances::registry_is_empty(*registry_));
  EXPECT_EQ(slurp(root_.path() / "instances.json"), "[]");
}

}  // namespace
}  // namespace quarnelith

namespace quarnelith {
// A pid that the system handed to another process after the game ended is no game of ours: the
// process's own start time, apart from the record's by more than a few seconds, tells the two
// apart, whether that process is newer than the record or older.
TEST(RecordAlive, APidNowHeldByANewerProcessCountsAsEnded) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  const std::int64_t now = util::now_ms();
  const auto started = instances::process_start_ms(self);
  ASSERT_TRUE(started.has_value());
  // The start time is worked out with some rounding and may lie slightly after the current time,
  // so a second is allowed.
  EXPECT_LE(*started, now + 1000);
  EXPECT_GT(*started, now - 3'600'000) << "this test process started within the last hour";

  struct Row {
    const char* what;
    std::int64_t recorded_at;
    bool alive;
  };
  // A second after the start and four seconds before it both still count as the same process. An
  // hour's difference in either direction means that the pid has changed hands.
  const Row rows[] = {
      {"recorded as it started", *started, true},
      {"recorded a moment later, as the launcher does", *started + 1000, true},
      {"recorded within the boot time's rounding", *started - 4000, true},
      {"recorded an hour before this process started", *started - 3'600'000, false},
      {"recorded an hour after this process started", *started + 3'600'000, false},
  };
  for (const auto& row : rows) {
    // Only the pid and the time are set, since these two decide whether a record is alive.
    InstanceRecord record;
    record.pid = self;
    record.started_at = row.recorded_at;
    EXPECT_EQ(instances::record_alive(record), row.alive) << row.what;
  }
  InstanceRecord gone;
  gone.pid = 0;
  gone.started_at = now;
  EXPECT_FALSE(instances::record_alive(gone));
}

// A game that has ended but was not waited for still answers signal 0 and keeps its start time;
// it has ended all the same, and a registry that is not its parent drops it.
TEST(RecordAlive, AProcessThatEndedUnreapedCountsAsEnded) {
  const pid_t zombie = unreaped_child(0);
  const auto record = record_with("zombie", static_cast<std::uint32_t>(zombie),
                                  instances::process_start_ms(static_cast<std::uint32_t>(zombie)).value_or(0));
  // process_alive only asks whether the pid answers a signal, which a zombie does. record_alive
  // must look further, and the two calls are expected to disagree here.
  EXPECT_TRUE(instances::process_alive(record.pid));
  EXPECT_FALSE(instances::record_alive(record));
  TempDir root;
  // The record is marked as not owned, so no waiter will remove it and pruning has to.
  InstanceRegistry registry(DataLayout::under(root.path()), {{record, false}});
  EXPECT_TRUE(instances::prune_dead(registry));
  EXPECT_TRUE(instances::registry_is_empty(registry));
  ::waitpid(zombie, nullptr, 0);
}

// After a restart the new program is the parent of the games the old one started: it takes them
// over, so each is reaped when it ends, its record goes and the exit handler hears of it, also
// when it ended before the new program got to it.
TEST_F(StartGame, GamesInheritedAcrossARestartAreReapedAndReported) {
  struct Row {
    const char* what;
    std::optional<int> code;  // ends at once with it; none: runs until killed
    std::int32_t reported;
  };
  // Exit status 3 is reported as it is. The second game is killed with signal 9, so 128 + 9 = 137
  // is expected.
  const Row rows[] = {{"ended before the restart's start-up", 3, 3}, {"ends afterwards", std::nullopt, 137}};
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].what);
    const pid_t game = unreaped_child(rows[i].code);
    const auto pid = static_cast<std::uint32_t>(game);
    const auto record = record_with(fmt::format("game-{}", i), pid, instances::process_start_ms(pid).value_or(0));
    testing::write_file(root_.path() / "instances.json", instances::serialize_instances({record}).value());
    auto registry = instances::load_registry(layout_);
    // In the first row the game is already a zombie, yet loading must keep its record because it
    // is a child of this process. Dropping it here would leave no one to reap it or report its
    // end.
    ASSERT_EQ(instances::list_instances(*registry), std::vector<InstanceRecord>{record});
    // The handler comes first because adoption may report a game that has already ended at once.
    // Adoption in turn comes before pruning, which would drop an ended game that no waiter owns.
    instances::set_exit_handler(*registry, exits_.handler());
    instances::adopt_children(registry);
    EXPECT_FALSE(instances::prune_dead(*registry)) << "an adopted game is its waiter's";
    // The second game is killed only after its adoption, so its end reaches a waiter that is
    // already in place.
    if (!rows[i].code) ::kill(game, SIGKILL);

    const auto exits = exits_.wait_for(i + 1);
    ASSERT_EQ(exits.size(), i + 1);
    EXPECT_EQ(exits[i].record, record);
    EXPECT_EQ(exits[i].exit_code, rows[i].reported);
    EXPECT_EQ(exits[i].log_path, layout_.instances / (record.id + ".log"));
    EXPECT_TRUE(testing::eventually([&] { return instances::registry_is_empty(*registry); }));
    EXPECT_EQ(slurp(root_.path() / "instances.json"), "[]");
    errno = 0;
    // With WNOHANG a child still present would give 0 or its pid. A result of -1 with ECHILD shows
    // that the waiter has already collected it.
    EXPECT_EQ(::waitpid(game, nullptr, WNOHANG), -1) << "not reaped";
    EXPECT_EQ(errno, ECHILD);
  }
}

// Records that are no child of this process stay with the monitor's pruning.
TEST_F(StartGame, OnlyChildrenAreTakenOver) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  // This process is alive and matches its own start time, so loading keeps the record, but it is
  // not its own child.
  testing::write_file(root_.path() / "instances.json",
                      instances::serialize_instances({record_with("self", self, self_started())}).value());
  auto registry = instances::load_registry(layout_);
  instances::set_exit_handler(*registry, exits_.handler());
  instances::adopt_children(registry);
  // A waiter for a process that is not a child would fail at once and report a crash.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(instances::list_instances(*registry).size(), 1u);
  // Asking for 0 exits returns at once with whatever has been recorded.
  EXPECT_TRUE(exits_.wait_for(0).empty());
}

}  // namespace quarnelith
