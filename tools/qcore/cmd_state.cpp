// qcore state-load: the install state of a data root, loaded exactly as start-up loads it
// (recovery from the build markers included), printed as state.json is written.
#include <iostream>

#include "qcore.hpp"
#include "quarnelith/fsutil.hpp"
#include "quarnelith/layout.hpp"
#include "quarnelith/state.hpp"

namespace {

using namespace quarnelith;

// The directories start-up creates before anything of the core runs; `secrets` is made by
// whoever first stores a secret.
Status create_startup_dirs(const DataLayout& layout) {
  for (const auto* dir :
       {&layout.root, &layout.builds, &layout.staging, &layout.data, &layout.logs, &layout.instances, &layout.cache}) {
    if (auto created = fsutil::create_dir_all(*dir); !created) return created;
  }
  return {};
}

int run_state_load(qcore::ArgReader& args) {
  auto root = args.positional();
  if (!root) return qcore::print_error(qcore::usage_error("state-load ROOT"));
  if (auto done = args.finish(); !done) return qcore::print_error(done.error());

  const DataLayout layout = DataLayout::under(*root);
  if (auto created = create_startup_dirs(layout); !created) return qcore::print_error(created.error());
  auto store = state::load_state(layout);
  if (!store) return qcore::print_error(store.error());
  auto text = state::serialize_state_text(state::clone_state(*store));
  if (!text) return qcore::print_error(error::internal_from(text.error()));
  std::cout << *text << '\n';
  return 0;
}

const qcore::Registration state_load_command("state-load", "ROOT", run_state_load);

}  // namespace
