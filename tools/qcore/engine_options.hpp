// The options every engine-driving subcommand shares: the data root, the content endpoint, the
// trusted keys, the allowed hosts, the permissive policy and an extra certificate authority.
#pragma once

#include <expected>

#include "qcore.hpp"
#include "quarnelith/engine.hpp"

namespace qcore {

inline constexpr std::string_view kEngineSynopsis =
    "--root DIR --base-url URL [--key ID:B64]... [--allowed LIST] [--permissive] [--ca FILE]";

// Reads --root, --base-url, --key…, --allowed, --permissive and --ca; leaves the rest unread.
std::expected<quarnelith::engine::EngineOptions, quarnelith::Error> read_engine_options(ArgReader& args);

}  // namespace qcore
