/*
 * Turns command-line arguments into engine options and trusted keys, and progress counters into
 * JSON. The readers claim what they use from the shared ArgReader and pass the first error up.
 * None of them calls finish(), so a command can still read arguments of its own and must make that
 * call itself afterwards.
 */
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
  auto keys = key_options(args);
  if (!keys) return std::unexpected(keys.error());
  // Without any --key the options keep the keys they were constructed with. A single --key
  // replaces that whole set.
  if (!keys->empty()) options.keys = std::move(*keys);
  if (auto allowed = args.option("allowed")) options.allowed_hosts = q::config::parse_allowed_hosts(*allowed);
  options.permissive = args.flag("permissive");
  if (auto ca = args.option("ca")) options.client_options.extra_ca_file = *ca;
  return options;
}

q::Result<std::vector<q::trust::KeyEntry>> key_options(ArgReader& args) {
  std::vector<q::trust::KeyEntry> rows;
  for (const auto& option : args.options("key")) {
    const auto colon = option.find(':');
    if (colon == std::string::npos) return std::unexpected(usage_error("--key ID:BASE64"));
    rows.push_back({option.substr(0, colon), option.substr(colon + 1)});
  }
  return rows;
}

q::Result<std::vector<q::trust::TrustedKey>> trusted_key_options(ArgReader& args) {
  auto rows = key_options(args);
  if (!rows) return std::unexpected(rows.error());
  std::vector<q::trust::TrustedKey> keys;
  for (const auto& row : *rows) {
    auto key = q::trust::check_key_entry(row);
    if (!key) return std::unexpected(key.error());
    keys.push_back(std::move(*key));
  }
  return keys;
}

// Each counter is loaded separately, so a snapshot taken while an operation runs can mix slightly
// different moments. ordered_json keeps insertion order, which makes the order of these lines the
// order of the output.
nlohmann::ordered_json progress_json(const q::InstallProgress& progress) {
  nlohmann::ordered_json out;
  out["bytes_done"] = progress.bytes_done.load();
  out["bytes_total"] = progress.bytes_total.load();
  out["download_done"] = progress.download_done.load();
  out["download_total"] = progress.download_total.load();
  out["chunks_done"] = progress.chunks_done.load();
  out["chunks_total"] = progress.chunks_total.load();
  out["verify_done"] = progress.verify_done.load();
  out["verify_total"] = progress.verify_total.load();
  return out;
}

}  // namespace qcore
