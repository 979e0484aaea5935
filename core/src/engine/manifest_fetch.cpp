// Download of a signed manifest document, with bounded retries and jittered back-off.
#include <fmt/format.h>

#include "quarnelith/engine.hpp"
#include "quarnelith/install/stream_get.hpp"
#include "quarnelith/log.hpp"

namespace quarnelith::engine {

namespace {

// Downloads the manifest named by a digest, holding it to a size limit and retrying failures that
// may pass. fetch_manifest makes the address, the limit and the number of attempts, and calls
// fetch_once for each request. The bytes come back unverified, so the caller must check digest and
// signature before using them.
constexpr std::string_view kLogTarget = "quarnelith_core::engine";
constexpr std::string_view kLabel = "manifest";

// One request; the body is held to `limit` bytes the way every bounded body read is.
Result<std::string> fetch_once(install::StreamGet& get, const std::string& url, std::uint64_t limit,
                               const runtime::CancelToken& cancel) {
  // Fresh for each request, so a broken attempt leaves no partial bytes for the next.
  std::string body;
  Status fetched = get.get(
      url, cancel,
      [&](const install::ResponseHead& head) -> Status {
        if (head.status < 200 || head.status > 299) {
          return std::unexpected(error::from_http_status(head.status, fmt::format("GET {}", url)));
        }
        // A declared length over the limit is refused before any body is read; a length equal to
        // it passes.
        if (head.content_length && *head.content_length > limit) {
          return std::unexpected(error::raise_with("response_too_large", {kLabel},
                                                   fmt::format("{} bytes, limit {}", *head.content_length, limit)));
        }
        // Without a declared length 8192 bytes are reserved, or the limit if that is smaller.
        body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(head.content_length.value_or(8192), limit)));
        return {};
      },
      [&](std::string_view piece) -> Status {
        // Counts what really arrives, since the length may be absent or wrong. With a limit of 100
        // and 90 bytes held, a piece of 10 is kept and one of 11 fails.
        if (body.size() + piece.size() > limit) {
          return std::unexpected(
              error::raise_with("response_too_large", {kLabel}, fmt::format("more than {} bytes", limit)));
        }
        body.append(piece);
        return {};
      });
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  return body;
}

// Puts the label before the details and keeps the rest of the error, so its code and kind still
// reach the caller.
Error with_manifest_prefix(Error failed) {
  failed.details = failed.details.empty() ? std::string(kLabel) : fmt::format("{}: {}", kLabel, failed.details);
  return failed;
}

}  // namespace

Result<std::string> fetch_manifest(const Engine& engine, const config::ChannelConfig& config,
                                   const util::Sha256& manifest_sha256, std::uint64_t manifest_size,
                                   const runtime::CancelToken& cancel) {
  const std::string url = fmt::format("{}/manifests/{}.json", config.files_base_url, util::hex_lower(manifest_sha256));
  // The size the configuration states can only lower the fixed cap, never raise it.
  const std::uint64_t limit = std::min(manifest_size, kManifestBodyLimit);
  const std::uint32_t attempts = std::min(engine.attempt_limit, kManifestAttempts);
  runtime::Runtime& rt = *runtime_of(engine);
  install::StreamGet get(engine.download_client);
  // With three attempts, the first two failures each lead to a wait and the third is returned.
  // Even a limit of zero sends one request, because the count is tested after a failure.
  for (std::uint32_t failures = 0;;) {
    auto body = fetch_once(get, url, limit, cancel);
    if (body) return body;
    Error failed = std::move(body.error());
    // Cancellation is returned first and without the prefix, as it is no fault of the manifest.
    if (failed.kind == ErrorKind::Cancelled) return std::unexpected(std::move(failed));
    if (!failed.retryable || failures + 1 >= attempts) return std::unexpected(with_manifest_prefix(std::move(failed)));
    ++failures;
    log::warn(kLogTarget, "manifest attempt {} failed: {}", failures, failed.text());
    // The wait takes the token too, so a cancel during back-off ends the download without another
    // request.
    if (auto slept = rt.clock().sleep_for(runtime::backoff_delay(failures, rt.random()), cancel); !slept) {
      return std::unexpected(error::raise("cancelled"));
    }
  }
}

}  // namespace quarnelith::engine
