// The release a channel offers and its per-platform builds.
#include "entries.hpp"
#include "quarnelith/config.hpp"
#include "quarnelith/json/record.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/text.hpp"

namespace quarnelith::config {
namespace {

// Turns the raw release of a channel document into a checked Release and picks the build for one
// platform out of it. validate_release tests version and sequence number first, then passes each
// platform entry to next_platform_build, which reads it through the field table and tests its
// manifest size. A bad version or sequence number costs the whole release, a bad platform entry
// only itself. platform_build later looks up one platform key, and ok_or_no_build turns a failed
// lookup into an error.
const std::vector<json::Field<PlatformBuild>>& platform_fields() {
  using json::Presence;
  // Built on the first call and shared by later ones, so the reference handed out stays valid.
  static const std::vector<json::Field<PlatformBuild>> fields = {
      json::field("manifest_sha256", Presence::Required, &PlatformBuild::manifest_sha256, deserialize_sha256_hex),
      json::field("manifest_size", Presence::Required, &PlatformBuild::manifest_size, json::read_u64),
      json::field("download_size", Presence::Required, &PlatformBuild::download_size, json::read_u64),
      json::field("install_size", Presence::Required, &PlatformBuild::install_size, json::read_u64),
  };
  return fields;
}

}  // namespace

json::Parsed<util::Sha256> deserialize_sha256_hex(const json::Value& value) {
  // The json module's digest reader carries the shared message "expected 64 lowercase hex chars".
  return json::read_sha256_hex(value);
}

std::optional<PlatformBuild> next_platform_build(std::string_view key, const json::Value& value) {
  auto build = detail::read_entry(value, "struct PlatformBuild", platform_fields());
  if (!build) {
    log::warn(detail::kTarget, "release platform {} ignored: {}", text::quoted_cut(key), build.error().message);
    return std::nullopt;
  }
  // Both bounds are inclusive: 1 and kMaxManifestSize pass, 0 does not. Only the manifest size is
  // tested here; the download and install sizes are taken as read.
  if (build->manifest_size < 1 || build->manifest_size > kMaxManifestSize) {
    log::warn(detail::kTarget, "release platform {} ignored: manifest size out of range", text::quoted_cut(key));
    return std::nullopt;
  }
  return std::move(*build);
}

std::optional<Release> validate_release(const RawRelease& raw, std::string_view channel) {
  const bool version_ok = semver::parse(raw.version).has_value();
  const bool seq_ok = raw.seq >= 1 && raw.seq <= kMaxSeq;
  // Either failure drops the release before its platforms are looked at, so no platform warnings
  // follow.
  if (!version_ok || !seq_ok) {
    log::warn(detail::kTarget, "config release for {} ignored: version {} seq {}", channel,
              text::quoted_cut(raw.version), raw.seq);
    return std::nullopt;
  }
  Release release;
  // The version keeps the text it arrived with; the parse above only tests it.
  release.version = raw.version;
  release.seq = raw.seq;
  // std::map keeps the keys in ascending byte order, which is the order the warnings come in.
  for (const auto& [key, value] : raw.platforms) {
    if (auto build = next_platform_build(key, *value)) release.platforms.emplace(key, *build);
  }
  // Absent or blank notes become an empty string, and longer ones are cut after 10000 kept code
  // points.
  release.notes = clean_text(raw.notes, 10000).value_or(std::string());
  // A release that does not say whether it is required counts as required.
  release.required = raw.required.value_or(true);
  release.published_at = raw.published_at;
  return release;
}

std::optional<ReleaseBuild> platform_build(std::string_view platform_key, const ChannelConfig& config) {
  // A missing release and a missing platform both give nullopt, so the caller cannot tell them
  // apart.
  if (!config.release) return std::nullopt;
  auto found = config.release->platforms.find(std::string(platform_key));
  if (found == config.release->platforms.end()) return std::nullopt;
  return ReleaseBuild{*config.release, found->second};
}

}  // namespace quarnelith::config

namespace quarnelith::error {

Result<config::ReleaseBuild> ok_or_no_build(std::optional<config::ReleaseBuild> found) {
  return ok_or(std::move(found), raise("no_build"));
}

}  // namespace quarnelith::error
