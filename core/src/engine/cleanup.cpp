// The once-per-run cleanup that the shell's instance monitor starts.
#include "quarnelith/engine.hpp"
#include "quarnelith/install.hpp"
#include "quarnelith/log.hpp"

namespace quarnelith::engine {

void cleanup_blocking(const Engine& engine) {
  auto lock = install::acquire_install_lock(engine.layout.root);
  if (!lock) {
    // An install or repair runs here or in another launcher; the directories are its own.
    log::info("quarnelith_core::engine", "skipping cleanup: {}", lock.error().text());
    return;
  }
  install::cleanup_leftovers(engine);
}

}  // namespace quarnelith::engine
