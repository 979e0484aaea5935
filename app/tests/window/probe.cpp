// The real program with a test page: the same entry, shell and set-up as quarnelith-launcher,
// the page chosen by QUARNELITH_PROBE_PAGE, and three extra commands the test pages use:
// probe_report (printed as one "PROBE {...}" line on standard output), probe_emit (sent back as
// the launcher://snapshot event), probe_emit_broken (a snapshot event the page cannot read),
// probe_taskbar (a fake install's taskbar requests) and probe_late (answered from another thread
// after `after` ms, `answers` times over with `value` or the answer's number, its callback then
// held `hold` ms more and dropped there).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "quarnelith/context/context.hpp"
#include "quarnelith/entry/entry.hpp"

namespace {

quarnelith::context::ApplicationContext probe_context() {
  auto context = quarnelith::context::make_application_context();
  if (const char* page = std::getenv("QUARNELITH_PROBE_PAGE"))
    context.window.start_path = std::string("/") + page + ".html";
  return context;
}

// A command body that answers as a late, repeating or forgetful one would: on its own thread,
// which is also where the last hold on the answer's callback ends.
void answer_late(quarnelith::commands::Call& call) {
  const auto args = nlohmann::json::parse(call.args_json.value_or("{}"), nullptr, false);
  const auto number = [&](const char* key) { return args.is_object() ? args.value(key, 0) : 0; };
  // Each answer is the number of the answer, or the value given.
  const std::string value = args.is_object() && args.contains("value") ? args["value"].dump() : std::string();
  std::thread([respond = std::move(call.respond), after = number("after"), answers = number("answers"),
               hold = number("hold"), value]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(after));
    for (int i = 1; i <= answers; ++i) respond({.ok = true, .json = value.empty() ? std::to_string(i) : value});
    std::this_thread::sleep_for(std::chrono::milliseconds(hold));
    respond = nullptr;
  }).detach();
}

bool probe_command(quarnelith::commands::Call& call, quarnelith::shell::Shell& shell) {
  using quarnelith::launcher::TaskbarStatus;
  if (call.name == "probe_late") {
    answer_late(call);
    return true;
  }
  if (call.name == "probe_report") {
    std::printf("PROBE %s\n", call.args_json.value_or("null").c_str());
    std::fflush(stdout);
  } else if (call.name == "probe_emit") {
    shell.emit("launcher://snapshot", call.args_json.value_or("null"));
  } else if (call.name == "probe_emit_broken") {
    shell.emit("launcher://snapshot", "{\"rev\":");
  } else if (call.name == "probe_taskbar") {
    shell.set_taskbar_progress(TaskbarStatus::normal, 0);
    shell.set_taskbar_progress(TaskbarStatus::normal, 42);
    shell.set_taskbar_progress(TaskbarStatus::error, 100);
    shell.set_taskbar_progress(TaskbarStatus::none, 0);
  } else {
    return false;
  }
  call.respond({.ok = true, .json = "null"});
  return true;
}

struct BusyBackgroundJob {
  std::thread job{[] { std::this_thread::sleep_for(std::chrono::seconds(60)); }};
  ~BusyBackgroundJob() { job.join(); }
};

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("QUARNELITH_PROBE_BUSY") != nullptr) static BusyBackgroundJob busy;
  return quarnelith::main::run(argc, argv, probe_context, probe_command);
}
