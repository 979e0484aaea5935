// qcore install | repair | launch | cleanup: one engine operation against a content server, run
// as the launcher runs it (configuration fetched first), with progress on stderr once a second
// and the outcome on stdout. SIGINT and SIGTERM cancel the operation through its token.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <iostream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine_options.hpp"
#include "qcore.hpp"
#include "quarnelith/engine.hpp"
#include "quarnelith/instances.hpp"
#include "quarnelith/remote.hpp"
#include "quarnelith/runtime/cancel.hpp"

namespace qcore {
namespace {

namespace q = quarnelith;
using nlohmann::ordered_json;

struct Invocation {
  q::engine::EngineOptions options;
  std::string channel;
};

std::expected<Invocation, q::Error> read_invocation(ArgReader& args) {
  Invocation call;
  auto options = read_engine_options(args);
  if (!options) return std::unexpected(options.error());
  auto channel = args.required("channel");
  if (!channel) return std::unexpected(channel.error());
  call.options = std::move(*options);
  call.channel = *channel;
  if (auto done = args.finish(); !done) return std::unexpected(done.error());
  return call;
}

std::string_view phase_name(q::TaskPhase phase) {
  switch (phase) {
    case q::TaskPhase::Preparing: return "preparing";
    case q::TaskPhase::Verifying: return "verifying";
    case q::TaskPhase::Downloading: return "downloading";
    case q::TaskPhase::Finalizing: return "finalizing";
  }
  return "preparing";
}

// For a close look at the phases (QCORE_PROGRESS_MS set) every line also tells when it was
// written: `ms` since the operation started and `cpu_ms`, the CPU time the whole process has used
// so far, so that each phase's length and the cores busy in it can be told. A `step` line marks
// what the phase does not show: the operation's start, with the wall clock's `clock_ms` so that
// the time before it can be told from outside, and the configuration's arrival. The ordinary
// line keeps its nine fields.
std::optional<std::chrono::steady_clock::time_point>& close_look_start() {
  static std::optional<std::chrono::steady_clock::time_point> started;
  return started;
}

void print_line(const ordered_json& line) { std::cerr << (line.dump() + '\n') << std::flush; }

ordered_json stamped_line() {
  ordered_json line;
  if (const auto& started = close_look_start()) {
    line["ms"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *started).count();
    timespec cpu{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    line["cpu_ms"] = static_cast<std::int64_t>(cpu.tv_sec) * 1000 + cpu.tv_nsec / 1'000'000;
  }
  return line;
}

void print_step(std::string_view step) {
  if (!close_look_start()) return;
  ordered_json line = stamped_line();
  line["step"] = step;
  if (step == "started") {
    line["clock_ms"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
  }
  print_line(line);
}

void print_progress(const q::InstallProgress& progress) {
  ordered_json line = stamped_line();
  line["phase"] = phase_name(progress.phase.load());
  line.update(progress_json(progress));
  print_line(line);
}

// The signals that cancel, plus the one the operation's thread sends when it is done. Blocked in
// every thread from the start, so only the main thread's sigtimedwait ever takes them.
sigset_t watched_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  return set;
}

// Once a second, or every QCORE_PROGRESS_MS milliseconds (10 at least) for a closer look at
// the phases while tuning.
std::chrono::milliseconds report_interval() {
  const char* text = std::getenv("QCORE_PROGRESS_MS");
  const long ms = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
  return std::chrono::milliseconds(ms > 0 ? std::max(ms, 10L) : 1000L);
}

// Runs `body` on its own thread, printing progress once a second and cancelling on a signal.
int run_watched(const sigset_t& set, const q::InstallProgress& progress, const q::runtime::CancelToken& cancel,
                const std::function<int()>& body) {
  int status = 1;
  std::atomic<bool> done{false};
  const auto interval = report_interval();
  const auto started = std::chrono::steady_clock::now();
  if (std::getenv("QCORE_PROGRESS_MS") != nullptr) close_look_start() = started;
  print_step("started");
  std::thread worker([&] {
    status = body();
    done.store(true);
    ::kill(::getpid(), SIGUSR1);
  });
  auto next_report = started + interval;
  while (!done.load()) {
    const auto left = std::max(next_report - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{});
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec wait{static_cast<time_t>(nanos / 1'000'000'000), static_cast<long>(nanos % 1'000'000'000)};
    const int signal = ::sigtimedwait(&set, nullptr, &wait);
    if (signal == SIGINT || signal == SIGTERM) cancel.cancel();
    if (std::chrono::steady_clock::now() >= next_report && !done.load()) {
      print_progress(progress);
      next_report += interval;
    }
  }
  worker.join();
  print_step("finished");
  return status;
}

// Keeps the engine alive until the process exits.
void leave_to_exit(std::shared_ptr<q::Engine> engine) {
  static auto& kept = *new std::vector<std::shared_ptr<q::Engine>>();
  kept.push_back(std::move(engine));
}

ordered_json instance_json(const q::InstanceRecord& record) {
  auto text = q::instances::serialize_instances({record});
  if (!text) return ordered_json::object();
  return ordered_json::parse(*text).at(0);
}

ordered_json repair_json(const q::engine::RepairReport& report) {
  ordered_json out;
  out["version"] = report.record.version;
  out["dir"] = report.record.dir;
  out["missing"] = report.missing;
  out["damaged"] = report.damaged;
  return out;
}

// The configuration as the launcher holds it: a network result, or the cached copy when the
// server cannot be reached. Install needs one; repair and launch go on without.
std::shared_ptr<const q::config::ChannelConfig> current_config(const q::Engine& engine, std::string_view channel,
                                                               std::optional<q::Error>& failure) {
  auto fetched = q::remote::fetch_config(q::engine::config_endpoint(engine), channel);
  if (!fetched) {
    failure = fetched.error();
    return nullptr;
  }
  if (fetched->fallback_error)
    std::cerr << "using the cached configuration: " << fetched->fallback_error->text() << '\n';
  return fetched->config;
}

int operate(std::string_view command, q::Engine& engine, std::string_view channel,
            const std::shared_ptr<q::InstallProgress>& progress, const q::runtime::CancelToken& cancel) {
  if (command == "cleanup") {
    q::engine::cleanup_blocking(engine);
    return print_json(ordered_json::object());
  }
  std::optional<q::Error> fetch_failure;
  auto config = current_config(engine, channel, fetch_failure);
  print_step("configured");
  if (command == "install") {
    if (!config) return print_error(*fetch_failure);
    auto installed = q::engine::install_or_update(engine, channel, config, progress, cancel);
    if (!installed) return print_error(installed.error());
    return print_json(ordered_json{{"version", *installed}});
  }
  if (!config) std::cerr << "no configuration: " << fetch_failure->text() << '\n';
  if (command == "repair") {
    auto repaired = q::engine::repair(engine, channel, config, progress, cancel);
    if (!repaired) return print_error(repaired.error());
    return print_json(repair_json(*repaired));
  }
  auto started = q::engine::launch_blocking(engine, channel, config);
  if (!started) return print_error(started.error());
  return print_json(instance_json(*started));
}

int run_engine_command(std::string_view command, ArgReader& args) {
  // Before any thread exists, so that every thread inherits the mask.
  const sigset_t set = watched_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto call = read_invocation(args);
  if (!call) return print_error(call.error());
  auto engine = q::engine::load_engine(std::move(call->options));
  if (!engine) return print_error(engine.error());
  auto progress = std::make_shared<q::InstallProgress>();
  const q::runtime::CancelToken cancel;
  const int status =
      run_watched(set, *progress, cancel, [&] { return operate(command, **engine, call->channel, progress, cancel); });
  // The operation has joined everything it started; what is left are idle pool threads. The
  // process ends right after this, and its exit takes them down at once, where destroying the
  // engine joins them one by one and unmaps each stack in turn: 50-150 ms after an install here.
  leave_to_exit(std::move(*engine));
  return status;
}

const std::string kSynopsis = std::string(kEngineSynopsis) + " --channel C";

const Registration install_command("install", kSynopsis,
                                   [](ArgReader& args) { return run_engine_command("install", args); });
const Registration repair_command("repair", kSynopsis,
                                  [](ArgReader& args) { return run_engine_command("repair", args); });
const Registration launch_command("launch", kSynopsis,
                                  [](ArgReader& args) { return run_engine_command("launch", args); });
const Registration cleanup_command("cleanup", kSynopsis,
                                   [](ArgReader& args) { return run_engine_command("cleanup", args); });

}  // namespace
}  // namespace qcore
