/*
 * Asks for the game server's status under the held configuration and records the verdict in the
 * launcher's state. The state's lock is taken once to choose the configuration and once to store
 * the outcome, but is not held during the request. A failed request is recorded as an unknown
 * server as well as returned to the caller.
 */
#include "quarnelith/launcher/server_status.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "quarnelith/engine.hpp"
#include "quarnelith/remote.hpp"

namespace quarnelith::launcher {
namespace {

Result<remote::ServerStatus> guarded_fetch(const Engine& engine, const config::ChannelConfig& config) {
  try {
    return engine.fetch_status(config);
  } catch (const std::exception& failure) {
    return std::unexpected(error::raise("internal", fmt::format("server status: {}", failure.what())));
  } catch (...) {
    return std::unexpected(error::raise("internal", "server status: unknown failure"));
  }
}

struct Verdict {
  ServerState state = ServerState::unknown;
  std::optional<std::uint64_t> players;
  std::optional<std::string> updated_at;
};

// A failure gives the default verdict, which replaces an earlier one: a server last seen online
// does not stay so after a failed request. Only an online verdict carries a player count.
Verdict verdict_of(const Result<remote::ServerStatus>& fetched) {
  if (!fetched) return {};
  switch (fetched->verdict) {
    case remote::StatusVerdict::Online: return {ServerState::online, fetched->players, fetched->updated_at};
    case remote::StatusVerdict::Offline: return {ServerState::offline, std::nullopt, fetched->updated_at};
    case remote::StatusVerdict::None: return {ServerState::none, std::nullopt, std::nullopt};
  }
  return {};
}

}  // namespace

Status fetch_server_status(LauncherState& state, bool force) {
  std::shared_ptr<const config::ChannelConfig> config;
  const runtime::TimePoint started = state.now();
  {
    auto fields = state.lock();
    // A throttled call returns success without a request. `force` skips this check but not the
    // need for a configuration.
    if (!force && fields->last_status_fetch && started - *fields->last_status_fetch < kStatusThrottle) return {};
    if (!fields->config || !fields->config->config) return {};
    // The shared pointer keeps this configuration alive if a refresh replaces it in the state
    // during the request.
    config = fields->config->config;
  }

  Result<remote::ServerStatus> fetched = guarded_fetch(state.engine(), *config);
  Verdict verdict = verdict_of(fetched);

  const runtime::TimePoint ended = state.now();
  bool changed = false;
  {
    auto fields = state.lock();
    // A switch of channel while the request ran: the next fetch serves the new channel.
    if (fields->channel != config->channel) return {};
    // Set after failures too, so a failing server is throttled like an answering one. The gap
    // counts from the end of the request.
    fields->last_status_fetch = ended;
    // Compared before the new values are stored, so an unchanged status does not cause another
    // snapshot.
    changed = fields->server_state != verdict.state || fields->server_players != verdict.players ||
              fields->server_updated_at != verdict.updated_at;
    fields->server_state = verdict.state;
    fields->server_players = verdict.players;
    fields->server_updated_at = std::move(verdict.updated_at);
  }
  if (changed) state.snapshot_changed.notify();
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  return {};
}

}  // namespace quarnelith::launcher
