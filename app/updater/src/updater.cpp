// The updater's requests: the feed and the package, over a client of its own with the long
// request limit a package download on a slow line needs.
#include <fmt/format.h>

#include "quarnelith/url.hpp"
#include "quarnelith/updater/updater.hpp"

namespace quarnelith::updater {
namespace {

// Fetches the update feed and the package it names, and turns HTTP errors into the text of a
// `Failure`. `build` parses the key and makes the client, `check` reads the feed and answers a
// release only when it differs from the running version, and `download` gathers that release's
// package in memory. The bytes leave `download` only through `verify_package`, which gets the key
// and the release to check them against.
Failure failure_of(const Error& error) { return Failure{error.text()}; }

Outcome<http::Client> build_client(const FeedSettings& settings, std::chrono::seconds request_limit) {
  http::Settings client;
  client.user_agent = settings.user_agent;
  // A permissive policy also lifts the client's limit to HTTPS.
  client.https_only = !settings.policy.permissive;
  client.connect_timeout = http::Millis(10'000);
  client.read_timeout = http::Millis(30'000);
  client.total_timeout = std::chrono::duration_cast<http::Millis>(request_limit);
  client.idle_life = std::chrono::seconds(30);
  client.extra_ca_file = settings.extra_ca_file;
  auto built = http::build(std::move(client));
  if (!built) return std::unexpected(failure_of(built.error()));
  return std::move(*built);
}

Outcome<http::Response> get(const http::Client& client, const std::string& address,
                            const runtime::CancelToken& cancel) {
  auto response = client.fetch({.method = "GET", .url = address, .cancel = cancel});
  if (!response) return std::unexpected(failure_of(response.error()));
  // Other success codes are refused too: a 204 or a 206 would not carry the whole document.
  if (response->status() != 200) {
    return std::unexpected(
        failure_of(error::from_http_status(response->status(), fmt::format("GET {}", url::redacted(address)))));
  }
  return std::move(*response);
}

}  // namespace

bool updates_enabled(const FeedSettings& settings) { return !settings.public_key.empty(); }

Updater::Updater(FeedSettings settings, minisign::PublicKey key, http::Client client, semver::Version running,
                 VersionComparison differs)
    : settings_(std::move(settings)),
      key_(key),
      client_(std::move(client)),
      running_(std::move(running)),
      differs_(std::move(differs)) {}

Outcome<Updater> Updater::build(FeedSettings settings, semver::Version running, VersionComparison differs,
                                std::chrono::seconds request_limit) {
  if (!updates_enabled(settings)) return std::unexpected(Failure{"this build has no update key"});
  auto key = minisign::parse_public_key_base64(settings.public_key);
  if (!key) return std::unexpected(Failure{fmt::format("update key: {}", key.error())});
  auto client = build_client(settings, request_limit);
  if (!client) return std::unexpected(client.error());
  // `settings` is moved only now, since the key and the client were made from it above.
  return Updater(std::move(settings), *key, std::move(*client), std::move(running), std::move(differs));
}

// Has three outcomes: a failure, an empty optional when nothing is offered, or the release. An
// older version in the feed is offered as well if `differs_` says so: with `version_differs`,
// 0.1.0 counts for a running 0.1.1.
Outcome<std::optional<Release>> Updater::check(const runtime::CancelToken& cancel) const {
  auto response = get(client_, settings_.endpoint, cancel);
  if (!response) return std::unexpected(response.error());
  auto body = http::read_body_limited(*response, kFeedBodyLimit, "launcher update feed");
  if (!body) return std::unexpected(failure_of(body.error()));
  auto release = parse_feed(*body, settings_.platform_key, settings_.policy);
  if (!release) return std::unexpected(release.error());
  if (!differs_(running_, *release)) return std::optional<Release>{};
  release->current_version = running_.to_string();
  return std::optional<Release>(std::move(*release));
}

Outcome<VerifiedPackage> Updater::download(const Release& release, const ChunkHandler& on_chunk,
                                           const runtime::CancelToken& cancel) const {
  // The feed reader checked the address already; a release made elsewhere gets the same rule.
  auto address = config::check_url(settings_.policy, release.url, config::kDownloadLocation);
  if (!address) return std::unexpected(failure_of(address.error()));
  auto response = get(client_, address->href(), cancel);
  if (!response) return std::unexpected(response.error());
  const std::optional<std::uint64_t> total = response->content_length();
  auto too_large = [](std::string detail) {
    return Failure{error::raise_with("response_too_large", {"launcher package"}, std::move(detail)).text()};
  };
  // Comes before `reserve`, so an announced length over the limit does not lead to an allocation
  // of that size.
  if (total && *total > kMaxPackageSize) {
    return std::unexpected(too_large(fmt::format("{} bytes, limit {}", *total, kMaxPackageSize)));
  }
  std::string bytes;
  if (total) bytes.reserve(static_cast<std::size_t>(*total));
  while (true) {
    auto piece = response->next_piece();
    if (!piece) {
      // Cancellation is asked about first, so a download that was stopped is not reported as a
      // network error.
      return std::unexpected(
          failure_of(response->cancelled() ? error::raise("cancelled") : error::from_http(piece.error())));
    }
    if (!*piece) break;
    // Checked before the append, so `bytes` stays within the limit even when no length was
    // announced.
    if (bytes.size() + (*piece)->size() > kMaxPackageSize) {
      return std::unexpected(too_large(fmt::format("more than {} bytes", kMaxPackageSize)));
    }
    bytes += **piece;
    // The handler gets the size of this piece, not the sum so far, and may be null.
    if (on_chunk) on_chunk((*piece)->size(), total);
  }
  // A body of the wrong length fails here with both numbers, such as 60 bytes received and 100
  // announced, before the signature is looked at.
  if (total && bytes.size() != *total) {
    return std::unexpected(
        Failure{fmt::format("launcher package: {} bytes received, {} announced", bytes.size(), *total)});
  }
  return verify_package(key_, release, std::move(bytes));
}

}  // namespace quarnelith::updater
