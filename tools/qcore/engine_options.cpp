#include "engine_options.hpp"

#include "quarnelith/config.hpp"
#include "quarnelith/trust.hpp"

namespace qcore {

namespace q = quarnelith;

std::expected<q::engine::EngineOptions, q::Error> read_engine_options(ArgReader& args) {
  q::engine::EngineOptions options;
  auto root = args.required("root");
  if (!root) return std::unexpected(root.error());
  auto base_url = args.required("base-url");
  if (!base_url) return std::unexpected(base_url.error());
  options.root = *root;
  options.content_base_url = *base_url;
  if (auto keys = args.options("key"); !keys.empty()) {
    std::vector<q::trust::KeyEntry> rows;
    for (const auto& key : keys) {
      for (auto& row : q::trust::parse_key_table(key)) rows.push_back(std::move(row));
    }
    options.keys = std::move(rows);
  }
  if (auto allowed = args.option("allowed")) options.allowed_hosts = q::config::parse_allowed_hosts(*allowed);
  options.permissive = args.flag("permissive");
  if (auto ca = args.option("ca")) options.client_options.extra_ca_file = *ca;
  return options;
}

}  // namespace qcore
