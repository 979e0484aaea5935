// What the engine-driving subcommands share: their options (the data root, the content endpoint,
// the trusted keys, the allowed hosts, the permissive policy and an extra certificate authority)
// and the JSON of their progress counters.
#pragma once

#include <expected>
#include <vector>

#include <nlohmann/json.hpp>

#include "qcore.hpp"
#include "quarnelith/engine.hpp"
#include "quarnelith/progress.hpp"
#include "quarnelith/trust.hpp"

namespace qcore {

inline constexpr std::string_view kEngineSynopsis =
    "--root DIR --base-url URL [--key ID:B64]... [--allowed LIST] [--permissive] [--ca FILE]";

// Reads --root, --base-url, --key…, --allowed, --permissive and --ca; leaves the rest unread.
std::expected<quarnelith::engine::EngineOptions, quarnelith::Error> read_engine_options(ArgReader& args);

// Every --key ID:BASE64 as a table row, split at its first colon; one without a colon is a
// usage error. The rows are not checked yet.
quarnelith::Result<std::vector<quarnelith::trust::KeyEntry>> key_options(ArgReader& args);
// The same rows, each checked; the first that fails is the error.
quarnelith::Result<std::vector<quarnelith::trust::TrustedKey>> trusted_key_options(ArgReader& args);

// The counters of a running operation, in the order every progress line and result shows them.
nlohmann::ordered_json progress_json(const quarnelith::InstallProgress& progress);

}  // namespace qcore
