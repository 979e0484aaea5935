// The launcher's own update over the launcher state: the updater's state machine reaches the
// state's `launcher_update` record, its snapshot wake and its task slot through this host.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quarnelith/launcher/state.hpp"
#include "quarnelith/updater/service.hpp"

namespace quarnelith::launcher {

// Lets go of the single-instance name and replaces the process with the installed program. It may
// return before the process is replaced; should the replacement fail, `failed` hears why (from
// any thread) and the old program runs on.
using RestartFailed = std::function<void(const updater::Failure& failure)>;
using Restarter = std::function<void(const std::filesystem::path& executable, RestartFailed failed)>;

// Where the update comes from: the application context's feed address and key, and the extra
// certificate authority the launcher's other clients trust.
struct FeedSource {
  std::string endpoint;
  std::string public_key;  // empty: this build never updates
  std::optional<std::filesystem::path> extra_ca_file;
};

// The feed settings over the engine's URL policy, platform and user agent.
updater::FeedSettings feed_settings_of(const Engine& engine, const FeedSource& source);

class LauncherUpdateHost final : public updater::UpdateHost {
 public:
  LauncherUpdateHost(std::shared_ptr<LauncherState> state, updater::FeedSettings settings, Restarter restart);

  const semver::Version& launcher_version() const override;
  void change_update(const std::function<void(updater::UpdateState&)>& change) override;
  updater::PendingSlot& pending_update() override { return pending_; }
  runtime::Runtime& runtime() override { return runtime_; }
  const updater::FeedSettings& feed_settings() const override { return settings_; }
  bool cancel_running_task() override;
  bool task_running() override;
  // Waits for the restarter's failure; the update is installed by then.
  std::optional<updater::Failure> restart(const std::filesystem::path& executable) override;

  LauncherState& state() const { return *state_; }

 private:
  const std::shared_ptr<LauncherState> state_;
  runtime::Runtime& runtime_;
  const updater::FeedSettings settings_;
  const Restarter restart_;
  updater::PendingSlot pending_;
};

// Hooks the host into the state (a refresh naming a newer launcher starts a check on a worker).
// The state keeps only a weak reference: whoever owns the host keeps it alive.
void attach_update_host(LauncherState& state, const std::shared_ptr<LauncherUpdateHost>& host);

// Set-up's fifth background task: the periodic check loop, on a worker, for the life of the run.
void start_update_check_loop(const std::shared_ptr<LauncherUpdateHost>& host);

}  // namespace quarnelith::launcher
