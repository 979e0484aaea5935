/*
 * Starts games and follows each one to its end. A start checks the executable, opens a log, builds
 * the environment and spawns the process, then records the game, saves the list and hands the pid
 * to a detached waiter thread. That thread blocks until the game ends, removes the record, saves
 * again and calls the exit handler; its shared pointer keeps the registry alive meanwhile. After
 * the launcher has replaced itself, games it inherited get the same kind of waiter, and its other
 * leftover children are collected by a separate thread. An exit status can be collected only once,
 * so no child may have two waiters.
 */
#include "quarnelith/instances.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "quarnelith/fsutil.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/text.hpp"
#include "quarnelith/util.hpp"
#include "registry_access.hpp"

extern char** environ;

namespace quarnelith {

namespace fs = std::filesystem;

namespace instances {

// ---- Starting a game ----

namespace {

// The environment as an ordered table of NAME=value pairs, bytes kept as they are.
class EnvTable {
 public:
  explicit EnvTable(const std::vector<std::string>& entries) {
    for (const auto& entry : entries) {
      // A leading '=' belongs to the name, as the C library reads it.
      const auto eq = entry.find('=', 1);
      // Entries without a name and a '=' are dropped. "A=b=c" gives the name A with the value
      // "b=c", and "=X=1" gives "=X" with "1".
      if (eq == std::string::npos) continue;
      vars_.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
  }
  const std::vector<std::pair<std::string, std::string>>& vars() const { return vars_; }
  // The first of several equal names wins, as with getenv.
  std::optional<std::string> get(std::string_view name) const {
    for (const auto& [key, value] : vars_) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
  void remove(std::string_view name) {
    std::erase_if(vars_, [&](const auto& var) { return var.first == name; });
  }
  // An inherited environment may name a variable twice; the value set must be the only one.
  void set(std::string_view name, std::string value) {
    auto first = std::find_if(vars_.begin(), vars_.end(), [&](const auto& var) { return var.first == name; });
    if (first == vars_.end()) {
      vars_.emplace_back(std::string(name), std::move(value));
      return;
    }
    // The first occurrence keeps its place and the later ones go: setting A to 9 in A=1, B=2, A=3
    // leaves A=9, B=2.
    first->second = std::move(value);
    vars_.erase(std::remove_if(std::next(first), vars_.end(), [&](const auto& var) { return var.first == name; }),
                vars_.end());
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& [key, value] : vars_) out.push_back(key + "=" + value);
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
};

// The search-path pieces of `value` that do not point into the application image, or nothing
// when none is left.
std::optional<std::string> without_image_pieces(std::string_view value, std::string_view appdir) {
  // With appdir "/tmp/app", the value "/tmp/app/lib:/usr/lib::/opt/x" becomes "/usr/lib:/opt/x".
  // Empty pieces are dropped too, since in a search path they stand for the current directory.
  std::string kept;
  std::size_t start = 0;
  // The bound includes size() so that an empty value or a trailing colon takes one more pass with
  // an empty piece; the last step puts start past the end.
  while (start <= value.size()) {
    auto colon = value.find(':', start);
    if (colon == std::string_view::npos) colon = value.size();
    const auto piece = value.substr(start, colon - start);
    if (!piece.empty() && piece.find(appdir) == std::string_view::npos) {
      if (!kept.empty()) kept += ':';
      kept += piece;
    }
    start = colon + 1;
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

// A launcher packed as an application image leaks its bundled libraries into the environment;
// the game must not load them.
void remove_image_variables(EnvTable& game, const EnvTable& launcher) {
  const std::string appdir = text::lossy_utf8(launcher.get("APPDIR").value_or(""));
  // Beyond meaning that there is no image, an empty appdir would be found in every value and strip
  // the whole environment.
  if (appdir.empty()) return;
  for (const char* name : {"APPDIR", "APPIMAGE", "ARGV0", "OWD"}) game.remove(name);
  // Walks the launcher's table because the loop changes the game's, which would invalidate its
  // iterators.
  for (const auto& [name, raw] : launcher.vars()) {
    const std::string value = text::lossy_utf8(raw);
    // Variables that do not mention the image keep their original bytes; only rewritten ones take
    // the converted text.
    if (value.find(appdir) == std::string::npos) continue;
    if (auto kept = without_image_pieces(value, appdir)) {
      game.set(name, std::move(*kept));
    } else {
      game.remove(name);
    }
  }
}

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  // environ itself can be null, for instance after clearenv.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) out.emplace_back(*entry);
  return out;
}

using fsutil::UniqueFd;

// Both descriptors refer to one open file, so standard output and standard error share a write
// position and do not overwrite each other.
struct GameLog {
  fs::path path;
  UniqueFd out;
  UniqueFd err;
};

Result<GameLog> open_game_log(const DataLayout& layout, const LaunchRequest& request, std::string_view id) {
  GameLog log;
  log.path = layout.instances / fmt::format("{}.log", id);
  // Close-on-exec keeps the log out of processes started elsewhere in the launcher. The copies
  // that dup2 makes in the child lose the flag, so the game keeps its streams.
  log.out = UniqueFd(::open(log.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (log.out.get() < 0) return std::unexpected(error::from_io(errno, log.path));
  const std::string first = fmt::format("# Quarnelith {} ({}) instance {}, launcher {}\n", request.version,
                                        request.channel, id, request.launcher_version);
  // The header is a courtesy for whoever reads the log; the game runs without it.
  [[maybe_unused]] auto written = ::write(log.out.get(), first.data(), first.size());
  // Numbered 3 or higher, so that putting the log onto 1 in spawn_game cannot replace this
  // descriptor before it is used for 2.
  log.err = UniqueFd(::fcntl(log.out.get(), F_DUPFD_CLOEXEC, 3));
  if (log.err.get() < 0) {
    // Closing the other descriptor may change errno, so it is saved first.
    const int saved = errno;
    log.out.reset();
    return std::unexpected(error::from_io(saved, log.path));
  }
  return log;
}

// posix_spawn's attribute and action objects, destroyed with the scope.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  // A copy would have its destructor destroy the same two objects again.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The game gets only its three standard streams, a process group of its own (so a terminal's
// signals to the launcher do not reach it), default signal handling and an empty mask: nothing
// the launcher holds, such as the install lock, survives into it.
int spawn_game(const fs::path& exec, const fs::path& cwd, const std::vector<std::string>& args,
               const std::vector<std::string>& env, const GameLog& log, pid_t& pid) {
  SpawnSetup setup;
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  // These calls return an error number instead of setting errno. Each step runs only if the ones
  // before it succeeded, so rc holds the first failure.
  int rc =
      posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // Group 0 makes the child the leader of a new group that carries its own pid.
  if (rc == 0) rc = posix_spawnattr_setpgroup(&setup.attr, 0);
  // Executing a program resets caught signals by itself but leaves ignored ones ignored, hence the
  // explicit reset of them all.
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &none);
  // The log goes onto 1 and 2 before the null device onto 0: a launcher started without a standard
  // input has the log itself on 0.
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, log.out.get(), 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, log.err.get(), 2);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  // Must follow the dup2 actions, because it closes the descriptors they copy from.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(&setup.actions, cwd.c_str());
  if (rc != 0) return rc;

  // posix_spawn wants mutable strings, so the arguments and the environment are copied. The
  // pointers lead into those copies, which must be neither resized nor destroyed before the call
  // returns.
  std::vector<char*> argv;
  std::string exec_text = exec.native();
  argv.push_back(exec_text.data());
  std::vector<std::string> arg_copies = args;
  for (auto& arg : arg_copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copies = env;
  std::vector<char*> envp;
  for (auto& entry : env_copies) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // The child changes directory before it executes, so a relative path would miss.
  std::error_code ec;
  fs::path program = fs::absolute(exec, ec);
  if (ec) program = exec;
  return posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
}

// Gives the exit code, or 128 plus the signal number as shells do: exit(3) gives 3 and SIGKILL (9)
// gives 137. Nothing means that waiting failed and the outcome is unknown.
std::optional<std::int32_t> wait_for_child(pid_t pid, std::string_view id) {
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid, &status, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    log::warn(kTarget, "waiting for instance {} failed: {}", id, error::os_error_text(errno));
    return std::nullopt;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return std::nullopt;
}

void remove_record(InstanceRegistry& registry, const std::string& id) {
  std::lock_guard lock(Access::list_mutex(registry));
  std::erase_if(Access::entries(registry), [&](const auto& entry) { return entry.record.id == id; });
}

std::string exit_code_text(const std::optional<std::int32_t>& code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

// Takes its arguments by value because it runs on a detached thread that outlives the caller's
// variables.
void wait_for_exit(pid_t pid, InstanceRecord record, fs::path log_path, std::shared_ptr<InstanceRegistry> registry) {
  // Named from inside: naming another thread opens its /proc entry without close-on-exec, and a
  // process started meanwhile elsewhere in the launcher would inherit that descriptor. Only a
  // label for debuggers; a name the system refuses changes nothing.
  ::pthread_setname_np(::pthread_self(), waiter_thread_name(record.id).c_str());
  const auto code = wait_for_child(pid, record.id);
  // Removed and saved before the handler runs, so a handler that looks at the registry no longer
  // finds this game.
  remove_record(*registry, record.id);
  save_instances(*registry);
  // Measured on the wall clock, so a clock set back during the game can make it negative.
  const std::int64_t run_time = age_ms(util::now_ms(), record.started_at);
  log::info(kTarget, "instance {} exited with {} after {} ms", record.id, exit_code_text(code), run_time);
  std::shared_ptr<const InstanceExitHandler> handler;
  {
    std::lock_guard lock(Access::handler_mutex(*registry));
    // Copied under the lock and called after it is released, so a slow handler blocks nobody and
    // may itself call set_exit_handler.
    handler = Access::handler(*registry);
  }
  // Setting an empty function stores a pointer to an empty handler, so both levels have to be
  // checked.
  if (!handler || !*handler) return;
  // An escaping exception would end the whole launcher from this detached thread.
  try {
    (*handler)(InstanceExit{std::move(record), std::move(log_path), code, run_time});
  } catch (const std::exception& e) {
    log::error(kTarget, "the exit handler failed: {}", e.what());
  } catch (...) {
    log::error(kTarget, "the exit handler failed: unknown exception");
  }
}

void start_waiter(pid_t pid, const InstanceRecord& record, const fs::path& log_path,
                  const std::shared_ptr<InstanceRegistry>& registry) {
  try {
    std::thread(wait_for_exit, pid, record, log_path, registry).detach();
  } catch (const std::system_error& e) {
    log::error(kTarget, "could not start the waiter thread for {}: {}", record.id, e.what());
  }
}

// Keeps the newest logs; a game that is started often would otherwise fill the disk.
void prune_old_logs(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<std::pair<fs::path, fs::file_time_type>> logs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() != ".log") continue;
    std::error_code time_ec;
    const auto time = it->last_write_time(time_ec);
    // A log whose time cannot be read is neither counted nor removed.
    if (!time_ec) logs.emplace_back(it->path(), time);
  }
  if (logs.size() <= kKeptLogs) return;
  // Newest first, so everything from index kKeptLogs on is the oldest. With a limit of 2 and logs
  // written 1, 5 and 9 days ago, only the last would go.
  std::stable_sort(logs.begin(), logs.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (std::size_t i = kKeptLogs; i < logs.size(); ++i) fs::remove(logs[i].first, ec);
}

// stat follows symbolic links, so a link to a regular file passes while a directory does not.
// Execute permission is not tested here; lacking it shows up as launch_failed from the spawn.
Status check_executable(const fs::path& exec) {
  struct stat st {};
  if (::stat(exec.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(error::raise("exec_missing", error::path_text(exec)));
  }
  return {};
}

// The instances directory has to exist before open_game_log creates a file in it.
Status create_game_dirs(const DataLayout& layout) {
  if (auto made = fsutil::create_dir_all(layout.instances); !made) return made;
  return fsutil::create_dir_all(layout.data);
}

void add_owned(InstanceRegistry& registry, const InstanceRecord& record) {
  std::lock_guard lock(Access::list_mutex(registry));
  Access::entries(registry).push_back({record, true});
}

}  // namespace

void adopt_children(const std::shared_ptr<InstanceRegistry>& registry) {
  std::vector<InstanceRecord> adopted;
  {
    std::lock_guard lock(Access::list_mutex(*registry));
    for (auto& entry : Access::entries(*registry)) {
      // Skipping owned entries keeps a second call from starting another waiter for the same game.
      if (entry.owned || !inherited_child(entry.record)) continue;
      entry.owned = true;
      adopted.push_back(entry.record);
    }
  }
  // The lock is released by now. A game that has already ended lets its waiter go straight to
  // remove_record, which needs that lock.
  for (const auto& record : adopted) {
    log::info(kTarget, "waiting for instance {} (pid {}), started before the restart", record.id, record.pid);
    start_waiter(static_cast<pid_t>(record.pid), record,
                 registry->layout().instances / fmt::format("{}.log", record.id), registry);
  }
}

std::vector<int> child_processes() {
  siginfo_t info{};
  // A quick test that avoids scanning /proc when there are no children. WNOHANG keeps it from
  // blocking, and WNOWAIT leaves an ended child to be collected by its real waiter.
  if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return {};  // ECHILD: no child at all
  std::vector<int> children;
  std::error_code failed;
  for (const auto& entry : fs::directory_iterator("/proc", failed)) {
    const std::string name = entry.path().filename();
    // Only process directories have names made of digits alone. Nine digits stay below INT32_MAX,
    // so the conversion cannot overflow.
    if (name.empty() || !std::ranges::all_of(name, text::is_digit) || name.size() > 9) continue;
    const auto pid = static_cast<std::uint32_t>(std::stoul(name));
    // The state is not looked at, so children that have ended but were not waited for are listed
    // too.
    if (const auto stat = read_process_stat(pid); stat && stat->parent == ::getpid())
      children.push_back(static_cast<int>(pid));
  }
  return children;
}

// The pids must be children that nobody else waits for, because waitpid here would take the exit
// status from the other waiter. Registered games are taken out for that reason.
void reap_inherited_helpers(const InstanceRegistry& registry, std::vector<int> inherited) {
  const auto games = list_instances(registry);
  std::erase_if(inherited, [&](int pid) {
    const auto same = [pid](const InstanceRecord& game) { return game.pid == static_cast<std::uint32_t>(pid); };
    return std::ranges::any_of(games, same);
  });
  if (inherited.empty()) return;
  try {
    // One thread is enough: a child that ends while another is being waited for stays a zombie
    // until its turn comes.
    std::thread([helpers = std::move(inherited)] {
      for (const int pid : helpers) {
        // Repeats only after an interruption; any other failure, such as a child that is already
        // gone, moves on to the next pid.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
    }).detach();
  } catch (const std::system_error& e) {
    log::warn(kTarget, "could not start waiting for the processes left by the restart: {}", e.what());
  }
}

std::string waiter_thread_name(std::string_view instance_id) {
  // Linux allows 15 characters in a thread name and refuses longer ones: "instance-" takes 9,
  // which leaves 6 for the id.
  return "instance-" + std::string(instance_id.substr(0, 6));
}

std::vector<std::string> game_environment(const std::vector<std::string>& launcher_env, const LaunchRequest& request,
                                          const fs::path& data_dir, std::string_view instance_id) {
  const EnvTable launcher(launcher_env);
  EnvTable game = launcher;
  remove_image_variables(game, launcher);
  // Removed first so that a game started without a session does not inherit values from the
  // launcher's own environment.
  game.remove("QUARNELITH_SESSION_TOKEN");
  game.remove("QUARNELITH_ACCOUNT_ID");
  // Applied before the launcher's own variables, so those set below win over an equal name in the
  // request.
  for (const auto& [name, value] : request.launch.env) game.set(name, value);
  game.set("QUARNELITH_DATA_DIR", data_dir.native());
  game.set("QUARNELITH_INSTANCE_ID", std::string(instance_id));
  game.set("QUARNELITH_CHANNEL", request.channel);
  game.set("QUARNELITH_BUILD_VERSION", request.version);
  game.set("QUARNELITH_LAUNCHER_VERSION", request.launcher_version);
  if (request.session) {
    game.set("QUARNELITH_SESSION_TOKEN", request.session->token);
    game.set("QUARNELITH_ACCOUNT_ID", request.session->account_id);
  }
  return game.entries();
}

Result<InstanceRecord> start_instance(const std::shared_ptr<InstanceRegistry>& registry, const LaunchRequest& request) {
  const DataLayout& layout = registry->layout();
  const fs::path exec = fsutil::join_relative(request.build_path, request.launch.exec);
  // Checked before anything is created, so a missing executable leaves no directories or log
  // behind.
  if (auto found = check_executable(exec); !found) return std::unexpected(found.error());
  const std::string id = util::random_uuid();
  if (auto made = create_game_dirs(layout); !made) return std::unexpected(made.error());
  auto log = open_game_log(layout, request, id);
  if (!log) return std::unexpected(log.error());

  const auto env = game_environment(current_environment(), request, layout.data, id);
  pid_t pid = 0;
  const int rc = spawn_game(exec, request.build_path, request.launch.args, env, *log, pid);
  // The child has its own copies by now, so the launcher closes these whether or not the spawn
  // succeeded.
  log->out.reset();
  log->err.reset();
  if (rc != 0) {
    return std::unexpected(
        error::raise("launch_failed", fmt::format("{}: {}", error::path_text(exec), error::os_error_text(rc))));
  }

  // The time is taken right after the spawn because started_with_record later accepts only a few
  // seconds between it and the process's real start.
  InstanceRecord record{.id = id,
                        .pid = static_cast<std::uint32_t>(pid),
                        .channel = request.channel,
                        .version = request.version,
                        .build_dir = request.build_dir,
                        .account_id = request.session ? std::optional(request.session->account_id) : std::nullopt,
                        .account_name = request.session ? std::optional(request.session->account_name) : std::nullopt,
                        .started_at = util::now_ms()};
  // Must come before the waiter starts. A game that ends at once would otherwise have its record
  // removed before it was added, and the entry would stay.
  add_owned(*registry, record);
  save_instances(*registry);
  log::info(kTarget, "launched instance {} (pid {}) {} {}", id, pid, request.channel, request.version);
  start_waiter(pid, record, log->path, registry);
  // Runs last, so the log just created counts among the newest.
  prune_old_logs(layout.instances);
  return record;
}
}  // namespace instances
}  // namespace quarnelith
