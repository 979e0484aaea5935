// The JSON picture of a validated configuration, with the document's field names.
#include "quarnelith/config.hpp"

namespace quarnelith::config {
namespace {

using nlohmann::ordered_json;

// Renders a validated configuration as JSON whose keys keep the order written here. The
// ChannelConfig overload is the outermost one and calls the overloads for the release, news items
// and links, while the release in turn renders its platform builds. Absent optional values are
// written as null rather than left out, so a reader finds the same keys whatever the configuration
// lacks.
template <class T>
ordered_json or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

// Kept apart from or_null because a version goes out as the text of to_string, not as the object
// itself.
ordered_json version_or_null(const std::optional<semver::Version>& version) {
  if (!version) return nullptr;
  return version->to_string();
}

ordered_json to_json(const PlatformBuild& build) {
  // A braced list whose elements are all pairs starting with a string becomes a JSON object, so
  // each entry must keep that shape. The 32-byte digest is written as 64 hex digits.
  return ordered_json{{"manifest_sha256", util::hex_lower(build.manifest_sha256)},
                      {"manifest_size", build.manifest_size},
                      {"download_size", build.download_size},
                      {"install_size", build.install_size}};
}

}  // namespace

ordered_json to_json(const Release& release) {
  // Starting from an explicit object makes a release without builds give {} instead of null.
  ordered_json platforms = ordered_json::object();
  // Keys are added in the order the map yields them, so the output order is stable.
  for (const auto& [key, build] : release.platforms) platforms[key] = to_json(build);
  return ordered_json{
      {"version", release.version}, {"seq", release.seq},           {"published_at", or_null(release.published_at)},
      {"notes", release.notes},     {"required", release.required}, {"platforms", std::move(platforms)}};
}

ordered_json to_json(const NewsItem& item) {
  return ordered_json{{"id", item.id},
                      {"title", item.title},
                      {"summary", or_null(item.summary)},
                      {"body", item.body},
                      {"url", or_null(item.url)},
                      {"image", or_null(item.image)},
                      {"tag", or_null(item.tag)},
                      {"pinned", item.pinned},
                      {"featured", item.featured},
                      {"published_at", or_null(item.published_at)}};
}

ordered_json to_json(const Link& link) {
  return ordered_json{{"id", link.id}, {"label", link.label}, {"detail", or_null(link.detail)}, {"url", link.url}};
}

ordered_json to_json(const ChannelConfig& config) {
  // An explicit array, so that no news gives [] and not null; the links below are handled the same
  // way.
  ordered_json news = ordered_json::array();
  for (const auto& item : config.news) news.push_back(to_json(item));
  ordered_json links = ordered_json::array();
  for (const auto& link : config.links) links.push_back(to_json(link));
  // Both arms of the release choice must have one type, hence the null wrapped in ordered_json.
  // The two arrays are moved in because nothing reads them afterwards.
  return ordered_json{
      {"schema", config.schema},
      {"channel", config.channel},
      {"files_base_url", config.files_base_url},
      {"poll_interval_secs", config.poll_interval_secs},
      {"download_concurrency", config.download_concurrency},
      {"maintenance", {{"active", config.maintenance.active}, {"message", or_null(config.maintenance.message)}}},
      {"login_url", or_null(config.login_url)},
      {"min_launcher_version", version_or_null(config.min_launcher_version)},
      {"latest_launcher_version", version_or_null(config.latest_launcher_version)},
      {"release", config.release ? to_json(*config.release) : ordered_json(nullptr)},
      {"news", std::move(news)},
      {"links", std::move(links)},
  };
}

}  // namespace quarnelith::config
