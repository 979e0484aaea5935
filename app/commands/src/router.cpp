/*
 * Takes a page call, finds its command in a fixed table and sees that its responder is used at
 * most once. invoke_handler wraps the responder in a Reply, checks that the launcher state is
 * there if the command needs it, and runs the command's entry. Short entries answer before
 * returning; the others move the Reply into a job on a pool, which answers later. Failures to read
 * arguments go back as a JSON string, failures of the command itself as an error object. The state
 * and the update installer sit behind one mutex and are handed out as copies.
 */
#include "quarnelith/commands/router.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quarnelith/commands/args.hpp"
#include "quarnelith/commands/bodies.hpp"
#include "quarnelith/engine.hpp"
#include "quarnelith/error_json.hpp"
#include "quarnelith/launcher/snapshot.hpp"
#include "quarnelith/launcher/snapshot_document.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/updater/errors.hpp"

namespace quarnelith::commands {

// ---- Answers ----

namespace {

// With the default handler, nlohmann's dump throws on invalid UTF-8; here the bad bytes are
// replaced. Reply's destructor builds its answer through this function, and an exception leaving a
// destructor would end the program.
std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Answer null_answer() { return Answer{true, "null"}; }
// The text is passed on unchecked, so it must already be complete JSON; text_answer, in contrast,
// quotes and escapes plain text.
Answer value_answer(std::string json) { return Answer{true, std::move(json)}; }
Answer error_answer(const Error& error) { return Answer{false, dump(error::to_page_json(error))}; }
Answer text_answer(std::string_view text) { return Answer{false, dump(nlohmann::json(std::string(text)))}; }
Answer not_found_answer(std::string_view command) { return text_answer(not_found_text(command)); }

Reply::~Reply() {
  // A Reply that was moved from, has answered or was abandoned holds no responder and stays silent
  // here.
  if (respond_) send(error_answer(error::raise("internal", "the command ended without an answer")));
}

void Reply::send(Answer answer) {
  if (!respond_) return;
  // The responder is taken out before it is called, so a second send does nothing, even one made
  // from a catch block after the responder itself threw.
  auto respond = std::exchange(respond_, nullptr);
  respond(std::move(answer));
}

// ---- The router ----

Status no_update_installer(const std::shared_ptr<launcher::LauncherState>&) {
  return std::unexpected(updater::errors::raise("no_launcher_update"));
}

Router::Router(std::shared_ptr<launcher::ShellPort> shell, std::shared_ptr<launcher::Opener> opener)
    : shell_(std::move(shell)), opener_(std::move(opener)) {}

void Router::attach(std::shared_ptr<launcher::LauncherState> state) {
  std::lock_guard lock(mutex_);
  state_ = std::move(state);
}

void Router::set_update_installer(UpdateInstaller installer) {
  std::lock_guard lock(mutex_);
  // An empty function would throw when called, so it is replaced by the default installer.
  update_installer_ = installer ? std::move(installer) : UpdateInstaller(no_update_installer);
}

std::shared_ptr<launcher::LauncherState> Router::state() const {
  std::lock_guard lock(mutex_);
  // The caller gets its own shared pointer, which keeps the state alive after the lock is
  // released, even if attach then replaces it.
  return state_;
}

UpdateInstaller Router::update_installer() const {
  std::lock_guard lock(mutex_);
  // Returned as a copy so that the installer, which may block for long, runs without the mutex
  // held.
  return update_installer_;
}

namespace {

using launcher::LauncherState;
using StatePtr = std::shared_ptr<LauncherState>;

// What one command's entry receives: the call's name and arguments, its single answer, the
// router, and the launcher state (never null: the router checks it first for the commands that
// need it).
struct Invocation {
  // The reference members are valid only until the entry returns. A job posted to a pool must copy
  // what it needs and move the reply out.
  std::string_view name;
  const std::optional<std::string>& args_json;
  Reply& reply;
  Router& router;
  const StatePtr& state;
};

// Runs `job` on a pool, answering through `reply`; a pool that has stopped drops the job, and
// with it the reply, which then answers with the internal error.
template <class Job>
void post_answered(runtime::ThreadPool& pool, Reply reply, Job job) {
  // The lambda owns the reply, so the reply lives exactly as long as the job. If the job throws
  // after answering, the send in the catch block has no effect.
  pool.post([reply = std::move(reply), job = std::move(job)]() mutable {
    try {
      job(reply);
    } catch (const std::exception& e) {
      reply.send(error_answer(error::worker_failed(e.what())));
    } catch (...) {
      reply.send(error_answer(error::worker_failed("unknown exception")));
    }
  });
}

runtime::Runtime& runtime_of(const LauncherState& state) { return *engine::runtime_of(state.engine()); }

// ---- Inline commands ----

void run_snapshot(Invocation& call) { call.reply.send(value_answer(snapshot(*call.state))); }

void run_ui_ready(Invocation& call) {
  ui_ready(call.router.shell(), call.state.get());
  call.reply.send(null_answer());
}

void run_cancel_task(Invocation& call) {
  const Args args(call.name, call.args_json);
  auto discard = args.optional_bool("discard");
  if (!discard) return call.reply.send(text_answer(discard.error()));
  // Without a discard the answer is null whether or not a task ran. With one, a running task
  // receives it together with the cancel; only a discard with no task running goes on to the
  // deletion below.
  if (cancel_running_task(*call.state, *discard) || !*discard) return call.reply.send(null_answer());
  // A paused download can be a large tree to delete: not on this thread.
  post_answered(runtime_of(*call.state).blocking(), std::move(call.reply),
                [state = call.state](Reply& reply) { reply.send_status(discard_paused_download(*state)); });
}

void run_set_channel(Invocation& call) {
  const Args args(call.name, call.args_json);
  auto channel = args.required_string("channel");
  if (!channel) return call.reply.send(text_answer(channel.error()));
  call.reply.send_status(set_channel(*call.state, *channel));
}

void run_select_account(Invocation& call) {
  const Args args(call.name, call.args_json);
  auto id = args.optional_string("id");
  if (!id) return call.reply.send(text_answer(id.error()));
  // An absent or null id is passed on as an empty optional, not refused.
  call.reply.send_status(select_account(*call.state, *id));
}

void run_remove_account(Invocation& call) {
  const Args args(call.name, call.args_json);
  // Read before the job is posted, so a bad argument is refused within the call and never takes up
  // a pool thread.
  auto id = args.required_string("id");
  if (!id) return call.reply.send(text_answer(id.error()));
  // The secret store can block for as long as its unlock prompt is open: not on this thread.
  post_answered(
      runtime_of(*call.state).blocking(), std::move(call.reply),
      [state = call.state, id = std::move(*id)](Reply& reply) { reply.send_status(remove_account(*state, id)); });
}

void run_dismiss_error(Invocation& call) {
  const Args args(call.name, call.args_json);
  auto id = args.required_u64("id");
  if (!id) return call.reply.send(text_answer(id.error()));
  dismiss_error(*call.state, *id);
  // The answer is null even if the id matches no current error, so dismissing the same error twice
  // does no harm.
  call.reply.send(null_answer());
}

void run_install(Invocation& call) { call.reply.send_status(install(call.state)); }
void run_repair(Invocation& call) { call.reply.send_status(repair(call.state)); }

// The body needs no launcher state, but the table keeps the default for this command, so it is
// rejected until attach has run.
void run_open_external(Invocation& call) {
  const Args args(call.name, call.args_json);
  auto url = args.required_string("url");
  if (!url) return call.reply.send(text_answer(url.error()));
  call.reply.send_status(open_external(call.router.opener(), *url));
}

void run_open_folder(Invocation& call) {
  const Args args(call.name, call.args_json);
  auto target = args.required_folder_kind("target");
  if (!target) return call.reply.send(text_answer(target.error()));
  call.reply.send_status(open_folder(*call.state, call.router.opener(), *target));
}

// ---- Background commands ----

void run_refresh(Invocation& call) {
  post_answered(call.router.refresh_lane(), std::move(call.reply),
                [state = call.state](Reply& reply) { reply.send_status(refresh(state)); });
}

void run_launch(Invocation& call) {
  // launch submits its work to the engine's blocking pool and waits for it. Waiting on a separate
  // lane keeps that wait from holding a thread the inner job may need.
  post_answered(call.router.launch_lane(), std::move(call.reply), [state = call.state](Reply& reply) {
    auto started = launch(state);
    if (!started) return reply.send(error_answer(started.error()));
    reply.send(value_answer(launcher::serialize_running_instance(launcher::summarize_instance(*started))));
  });
}

void run_login(Invocation& call) {
  // The argument text is copied because the call is gone by the time the job runs. Decoding
  // happens on the lane too, so even a malformed input is answered from there.
  post_answered(call.router.login_lane(), std::move(call.reply),
                [state = call.state, name = std::string(call.name), args_json = call.args_json](Reply& reply) {
                  const Args args(name, args_json);
                  auto input = args.required_login_input("input");
                  if (!input) return reply.send(text_answer(input.error()));
                  auto account = login(state, *input);
                  if (!account) return reply.send(error_answer(account.error()));
                  const auto summary = launcher::summarize_account(*account, state->wall_now_ms());
                  reply.send(value_answer(launcher::serialize_account_summary(summary)));
                });
}

void run_launcher_update_install(Invocation& call) {
  post_answered(call.router.update_lane(), std::move(call.reply),
                [state = call.state, installer = call.router.update_installer()](Reply& reply) {
                  auto installed = installer(state);
                  if (!installed) return reply.send(error_answer(installed.error()));
                  // Without this the reply's destructor would report an internal error while the
                  // program restarts.
                  reply.abandon();
                });
}

struct Command {
  std::string_view name;
  void (*run)(Invocation&);
  // True unless a row says otherwise; an entry that sets it to false must cope with a null state,
  // as ui_ready does.
  bool needs_state = true;
};

// A new command needs only a row here. Names must be unique, because the lookup keeps the last
// match.
constexpr auto kCommands = std::to_array<Command>({
    {"snapshot", run_snapshot},
    {"ui_ready", run_ui_ready, false},
    {"refresh", run_refresh},
    {"install", run_install},
    {"repair", run_repair},
    {"cancel_task", run_cancel_task},
    {"launch", run_launch},
    {"set_channel", run_set_channel},
    {"select_account", run_select_account},
    {"login", run_login},
    {"remove_account", run_remove_account},
    {"dismiss_error", run_dismiss_error},
    {"open_external", run_open_external},
    {"open_folder", run_open_folder},
    {"launcher_update_install", run_launcher_update_install},
});

}  // namespace

bool invoke_handler(Router& router, Call call) {
  const Command* command = nullptr;
  for (const auto& candidate : kCommands) {
    if (candidate.name == call.name) command = &candidate;
  }
  // Must come before the Reply is built: its destructor would answer with an internal error, and
  // the shell would then answer the same call again.
  if (command == nullptr) return false;

  Reply reply(std::move(call.respond));
  const StatePtr state = router.state();
  if (command->needs_state && !state) {
    reply.send(text_answer(fmt::format("command {} needs the launcher state, which is not ready yet", call.name)));
    return true;
  }
  Invocation invocation{command->name, call.args_json, reply, router, state};
  try {
    command->run(invocation);
  } catch (const std::exception& e) {
    // If the entry had already moved the reply into a job, this one is empty and the send does
    // nothing, leaving the answer to the job.
    reply.send(error_answer(error::worker_failed(e.what())));
  } catch (...) {
    reply.send(error_answer(error::worker_failed("unknown exception")));
  }
  return true;
}

}  // namespace quarnelith::commands
