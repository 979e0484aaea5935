// The once-per-run cleanup that the shell's instance monitor starts.
#include "operations.hpp"
#include "quarnelith/engine.hpp"
#include "quarnelith/install/cleanup.hpp"
#include "quarnelith/log.hpp"

namespace quarnelith::engine {

void cleanup_blocking(Engine& engine) {
  auto lock = take_install_lock(engine);
  if (!lock) {
    // An install or repair runs here or in another launcher; the directories are its own.
    log::info(kLogTarget, "skipping cleanup: {}", lock.error().text());
    return;
  }
  install::cleanup_leftovers(engine.layout, engine.state, *engine.instances);
}

}  // namespace quarnelith::engine
