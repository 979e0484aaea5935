#include "quarnelith/launcher/game_exit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "quarnelith/fsutil.hpp"
#include "quarnelith/launcher/errors.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/text.hpp"

namespace quarnelith::launcher {

bool is_crash(const InstanceExit& exit) { return exit.exit_code != 0 && exit.run_time_ms < kCrashWindowMs; }

std::string read_log_tail(const std::filesystem::path& log) {
  fsutil::UniqueFd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return {};
  off_t start = 0;
  std::size_t wanted = kLogTailBytes;
  struct stat info {};
  if (::fstat(fd.get(), &info) == 0) {
    if (info.st_size > static_cast<off_t>(kLogTailBytes)) start = info.st_size - static_cast<off_t>(kLogTailBytes);
    wanted = static_cast<std::size_t>(std::max<off_t>(info.st_size - start, 0));
  }
  if (::lseek(fd.get(), start, SEEK_SET) < 0) return {};
  // The game's children may still be writing to the log: only what was there when the size was
  // taken is read, so a busy writer can neither grow the tail nor keep this thread reading.
  std::string bytes(wanted, '\0');
  std::size_t filled = 0;
  while (filled < wanted) {
    const ssize_t got = ::read(fd.get(), bytes.data() + filled, wanted - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return text::lossy_utf8(bytes);
}

void on_game_exit(const std::weak_ptr<LauncherState>& weak, InstanceExit exit) {
  const std::shared_ptr<LauncherState> state = weak.lock();
  if (!state) return;
  // Runs on the game's waiter thread: nothing may escape towards it.
  try {
    if (is_crash(exit)) {
      const std::string ending = exit.exit_code ? fmt::format("code {}", *exit.exit_code) : std::string("a signal");
      const std::string tail = read_log_tail(exit.log_path);
      const std::string ended = fmt::format("Exited with {} after {} ms.", ending, exit.run_time_ms);
      Error crashed = errors::raise("game_crashed", fmt::format("{}\n{}", ended, tail));
      crashed.retryable = true;
      // The page shows the game's output as it is; the log holds it as one quoted value, so the
      // game cannot write lines of its own into the launcher's log.
      fail_task(*state, "game", crashed, fmt::format("{} {}", ended, text::quoted_cut(tail, kLogTailBytes)));
    }
  } catch (const std::exception& failure) {
    log::error(kLogTarget, "game exit handler failed: {}", failure.what());
  } catch (...) {
    log::error(kLogTarget, "game exit handler failed");
  }
  state->snapshot_changed.notify();
}

InstanceExitHandler make_game_exit_handler(const std::shared_ptr<LauncherState>& state) {
  return [weak = std::weak_ptr<LauncherState>(state)](InstanceExit exit) { on_game_exit(weak, std::move(exit)); };
}

}  // namespace quarnelith::launcher
