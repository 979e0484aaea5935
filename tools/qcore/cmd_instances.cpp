// qcore instances: the instance list of a data root, loaded as start-up loads it.
#include "qcore.hpp"
#include "quarnelith/instances.hpp"

namespace {

using namespace quarnelith;

int run_instances(qcore::ArgReader& args) {
  auto root = args.required("root");
  if (!root) return qcore::print_error(root.error());
  if (auto done = args.finish(); !done) return qcore::print_error(done.error());
  auto registry = instances::load_registry(DataLayout::under(*root));
  auto text = instances::serialize_instances(instances::list_instances(*registry));
  if (!text) return qcore::print_error(text.error());
  return qcore::print_json(nlohmann::ordered_json::parse(*text));
}

const qcore::Registration instances_command("instances", "--root DIR", run_instances);

}  // namespace
