// The search for directories on disk whose verified files a new build may reuse.
#include <set>
#include <string>
#include <vector>

#include "../install/internal.hpp"
#include "quarnelith/engine.hpp"
#include "quarnelith/fsutil.hpp"
#include "quarnelith/install.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/manifest.hpp"

namespace quarnelith::engine {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "quarnelith_core::engine";
constexpr std::size_t kMaxReuseSources = 8;

void add_recorded_builds(const Engine& engine, const state::StateFile& state,
                         std::vector<install::ReuseSource>& sources) {
  std::set<std::string> taken;
  for (const auto& [channel, record] : state.channels) {
    for (const auto* build : {&record.installed, &record.previous}) {
      if (!*build || !taken.insert((*build)->dir).second) continue;
      const state::BuildRecord& found = **build;
      auto loaded = manifest::load_installed_manifest(engine.layout.builds, found.dir, found.manifest_sha256,
                                                      engine.trusted_keys);
      if (!loaded) {
        log::warn(kLogTarget, "build {} cannot be reused: {}", found.dir, loaded.error().text());
        continue;
      }
      sources.push_back({engine.layout.builds / found.dir, (*loaded)->payload, true});
    }
  }
}

// Any signed manifest will do here: the digest expected is the document's own.
void add_staging_dirs(const Engine& engine, std::string_view current, std::vector<install::ReuseSource>& sources) {
  auto entries = install::list_dir(engine.layout.staging);
  if (!entries) return;
  for (const install::DirEntry& entry : *entries) {
    if (entry.raw == current || entry.raw.starts_with('.')) continue;
    const fs::path staging = engine.layout.staging / entry.raw;
    auto bytes = fsutil::read_file_limited(staging / ".quarnelith" / "manifest.json", manifest::kMaxDocumentBytes);
    if (!bytes || !*bytes) continue;
    auto verified = manifest::verify_manifest(**bytes, util::sha256(**bytes), engine.trusted_keys);
    if (!verified) continue;
    sources.push_back({staging, std::move(verified->payload), false});
  }
}

}  // namespace

std::vector<install::ReuseSource> find_reusable_build(const Engine& engine, std::string_view current_staging_name) {
  const state::StateFile state = state::clone_state(engine.state);
  std::vector<install::ReuseSource> sources;
  add_recorded_builds(engine, state, sources);
  add_staging_dirs(engine, current_staging_name, sources);
  if (sources.size() > kMaxReuseSources) sources.resize(kMaxReuseSources);
  return sources;
}

}  // namespace quarnelith::engine
