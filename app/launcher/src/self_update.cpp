/*
 * Connects the updater to the launcher's state and runtime. Through the host the updater changes
 * the update's state, cancels a running task and asks for a restart. Checks start in two ways,
 * both on the runtime's workers: from the starter that a configuration refresh calls when a check
 * is due, and from a loop of their own.
 */
#include "quarnelith/launcher/self_update.hpp"

#include <future>
#include <utility>

#include "quarnelith/engine.hpp"
#include "quarnelith/http.hpp"
#include "quarnelith/log.hpp"

namespace quarnelith::launcher {

updater::FeedSettings feed_settings_of(const Engine& engine, const FeedSource& source) {
  updater::FeedSettings settings;
  settings.endpoint = source.endpoint;
  settings.public_key = source.public_key;
  settings.platform_key = engine.platform_key;
  settings.policy = engine.url_policy;
  settings.user_agent = http::user_agent(engine.launcher_version, engine.platform_key);
  settings.extra_ca_file = source.extra_ca_file;
  return settings;
}

// `runtime_` is taken from `state_` because the parameter has been moved from by then. This needs
// `state_` declared before `runtime_` in the class, as members are initialised in declaration
// order.
LauncherUpdateHost::LauncherUpdateHost(std::shared_ptr<LauncherState> state, updater::FeedSettings settings,
                                       Restarter restart)
    : state_(std::move(state)),
      runtime_(*engine::runtime_of(state_->engine())),
      settings_(std::move(settings)),
      restart_(std::move(restart)) {}

const semver::Version& LauncherUpdateHost::launcher_version() const { return state_->launcher_version(); }

void LauncherUpdateHost::change_update(const std::function<void(updater::UpdateState&)>& change) {
  {
    auto fields = state_->lock();
    // Runs with the state's lock held, so the change should touch only the fields it is given; the
    // page is told after the lock is released.
    change(fields->launcher_update);
  }
  state_->snapshot_changed.notify();
}

// Only asks for the cancellation. True means that a task was there to ask; it stays in the state,
// marked as cancelling, so task_running() can still be true afterwards.
bool LauncherUpdateHost::cancel_running_task() {
  {
    auto fields = state_->lock();
    if (!fields->task) return false;
    fields->task->cancelling = true;
    fields->task->cancel.cancel();
  }
  state_->snapshot_changed.notify();
  return true;
}

bool LauncherUpdateHost::task_running() { return state_->lock()->task.has_value(); }

std::optional<updater::Failure> LauncherUpdateHost::restart(const std::filesystem::path& executable) {
  if (!restart_) return std::nullopt;
  // The restart happens on the main thread; this waits for its failure. On success the process is
  // replaced and the wait never ends. A restarter that drops the callback unheard has nothing to
  // report.
  auto outcome = std::make_shared<std::promise<updater::Failure>>();
  auto failure = outcome->get_future();
  // The callback takes over the only reference to the promise. Once its last copy is destroyed
  // without a call, the promise is broken and the wait below ends with a future_error.
  restart_(executable, [outcome = std::move(outcome)](const updater::Failure& failed) {
    try {
      outcome->set_value(failed);
    } catch (const std::future_error&) {
      // Told twice: the first failure stands.
    }
  });
  try {
    return failure.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

void attach_update_host(LauncherState& state, const std::shared_ptr<LauncherUpdateHost>& host) {
  // The host owns the state and the state keeps the starter, so a strong reference here would form
  // a cycle and neither would be freed.
  std::weak_ptr<LauncherUpdateHost> weak = host;
  state.set_update_check_starter([weak](const std::shared_ptr<LauncherState>& launcher) {
    engine::runtime_of(launcher->engine())->workers().post([weak] {
      if (auto held = weak.lock()) updater::check_after_refresh(*held);
    });
  });
}

void start_update_check_loop(const std::shared_ptr<LauncherUpdateHost>& host) {
  // The strong reference keeps the host alive for as long as the loop runs.
  host->runtime().workers().post([host] { updater::update_check_loop(*host); });
}

}  // namespace quarnelith::launcher
