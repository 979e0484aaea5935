/*
 * Picks the channel to start on, builds the shared launcher state and posts the four background
 * jobs that work on it.
 */
#include "quarnelith/launcher/start.hpp"

#include "quarnelith/instances.hpp"
#include "quarnelith/launcher/emitter.hpp"
#include "quarnelith/launcher/game_exit.hpp"
#include "quarnelith/launcher/loops.hpp"
#include "quarnelith/remote.hpp"
#include "quarnelith/state.hpp"

namespace quarnelith::launcher {

// A missing or invalid saved name falls back to "live".
std::string saved_channel(Engine& engine) {
  const auto saved = state::clone_state(engine.state).channel;
  return saved && remote::is_valid_channel_name(*saved) ? *saved : "live";
}

std::shared_ptr<LauncherState> start_launcher(LauncherStateInit init) {
  auto launcher = std::make_shared<LauncherState>(std::move(init));
  Engine& engine = launcher->engine();
  // Set before adopt_children, so that an adopted game that exits at once already finds its
  // handler.
  instances::set_exit_handler(*engine.instances, make_game_exit_handler(launcher));
  instances::adopt_children(engine.instances);
  auto& workers = engine::runtime_of(engine)->workers();
  // Each job holds its own shared_ptr, which keeps the state alive while the job runs.
  workers.post([launcher] { snapshot_emitter(launcher); });
  workers.post([launcher] { config_refresh_loop(launcher); });
  workers.post([launcher] { status_poll_loop(launcher); });
  workers.post([launcher] { instance_monitor(launcher); });
  return launcher;
}

}  // namespace quarnelith::launcher
