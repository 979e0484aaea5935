// The engine's records for the search of builds a new build may reuse.
#include "quarnelith/engine.hpp"
#include "quarnelith/install/reuse.hpp"

namespace quarnelith::engine {

std::vector<install::ReuseSource> find_reusable_build(const Engine& engine, std::string_view current_staging_name) {
  const state::StateFile state = state::clone_state(engine.state);
  return install::find_reuse_sources(
      {engine.layout.builds, engine.layout.staging, state, engine.trusted_keys, current_staging_name});
}

}  // namespace quarnelith::engine
