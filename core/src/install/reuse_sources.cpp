// The search for directories on disk whose verified files a new build may reuse.
#include <set>
#include <string>
#include <vector>

#include "file_ops.hpp"
#include "quarnelith/fsutil.hpp"
#include "quarnelith/install/reuse.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/manifest.hpp"

namespace quarnelith::install {

namespace {

// The search runs for the engine's install, and its log lines have always carried its name.
constexpr std::string_view kReuseLogTarget = "quarnelith_core::engine";
constexpr std::size_t kMaxReuseSources = 8;

void add_recorded_builds(const ReuseSearch& search, std::vector<ReuseSource>& sources) {
  std::set<std::string> taken;
  for (const auto& [channel, record] : search.state.channels) {
    for (const auto* build : {&record.installed, &record.previous}) {
      if (!*build || !taken.insert((*build)->dir).second) continue;
      const state::BuildRecord& found = **build;
      auto loaded = manifest::load_installed_manifest(search.builds_dir, found, search.trusted_keys);
      if (!loaded) {
        log::warn(kReuseLogTarget, "build {} cannot be reused: {}", found.dir, loaded.error().text());
        continue;
      }
      sources.push_back({search.builds_dir / found.dir, (*loaded)->payload, true});
    }
  }
}

// Any signed manifest will do here: the digest expected is the document's own.
void add_staging_dirs(const ReuseSearch& search, std::vector<ReuseSource>& sources) {
  auto entries = list_dir(search.staging_dir);
  if (!entries) return;
  for (const DirEntry& entry : *entries) {
    if (entry.raw == search.current_staging_name || entry.raw.starts_with('.')) continue;
    const fs::path staging = search.staging_dir / entry.raw;
    auto bytes = fsutil::read_file_limited(staging / ".quarnelith" / "manifest.json", manifest::kMaxDocumentBytes);
    if (!bytes || !*bytes) continue;
    auto verified = manifest::verify_manifest(**bytes, util::sha256(**bytes), search.trusted_keys);
    if (!verified) continue;
    sources.push_back({staging, std::move(verified->payload), false});
  }
}

}  // namespace

std::vector<ReuseSource> find_reuse_sources(const ReuseSearch& search) {
  std::vector<ReuseSource> sources;
  add_recorded_builds(search, sources);
  add_staging_dirs(search, sources);
  if (sources.size() > kMaxReuseSources) sources.resize(kMaxReuseSources);
  return sources;
}

}  // namespace quarnelith::install
