// The feed document and the signature check of the package it names.
#include <fmt/format.h>

#include "quarnelith/json/record.hpp"
#include "quarnelith/text.hpp"
#include "quarnelith/updater/errors.hpp"
#include "quarnelith/updater/updater.hpp"
#include "quarnelith/util.hpp"

namespace quarnelith::updater {
namespace {

struct RawPlatform {
  std::string url;
  std::string signature;
};

// The document as typed values before their content is judged: version and pub_date are still
// plain text and the addresses unchecked. parse_feed moves what passes into a Release.
struct RawFeed {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, RawPlatform> platforms;
};

// The table is built on the first call and lives until the program ends, so the reference handed
// out stays valid for later calls.
const std::vector<json::Field<RawPlatform>>& platform_fields() {
  static const std::vector<json::Field<RawPlatform>> fields = {
      json::field<RawPlatform, std::string>("url", json::Presence::Required, &RawPlatform::url, json::read_string),
      json::field<RawPlatform, std::string>("signature", json::Presence::Required, &RawPlatform::signature,
                                            json::read_string),
  };
  return fields;
}

json::Parsed<RawPlatform> read_platform(const json::Value& value) {
  return json::read_record<RawPlatform>(value, "struct Platform", platform_fields());
}

const std::vector<json::Field<RawFeed>>& feed_fields() {
  static const std::vector<json::Field<RawFeed>> fields = {
      json::field<RawFeed, std::string>("version", json::Presence::Required, &RawFeed::version, json::read_string),
      json::optional_field<RawFeed, std::string>("notes", &RawFeed::notes, json::read_string),
      json::optional_field<RawFeed, std::string>("pub_date", &RawFeed::pub_date, json::read_string),
      json::Field<RawFeed>{"platforms", json::Presence::Required,
                           [](const json::Value& value, RawFeed& feed) -> json::Parsed<void> {
                             auto platforms = json::read_map<RawPlatform>(value, read_platform);
                             if (!platforms) return std::unexpected(std::move(platforms.error()));
                             feed.platforms = std::move(*platforms);
                             return {};
                           }},
  };
  return fields;
}

}  // namespace

// Checks go from the document's shape to the version, the date, the platform and the address, and
// the first failure ends the parse with its own text. Release::current_version stays empty here,
// since the feed knows nothing of the running launcher.
Outcome<Release> parse_feed(std::string_view body, std::string_view platform_key, const config::UrlPolicy& policy) {
  auto raw = json::parse_record<RawFeed>(body, "struct Feed", feed_fields());
  if (!raw) return std::unexpected(Failure{fmt::format("update feed: {}", raw.error().text())});
  auto version = semver::parse(raw->version);
  if (!version) {
    return std::unexpected(
        Failure{fmt::format("update feed: version {}: {}", text::quoted_cut(raw->version), version.error())});
  }
  // The time is parsed only to reject a malformed one; the release carries the text as published.
  // An absent or null pub_date skips the check.
  if (raw->pub_date && !util::rfc3339_to_ms(*raw->pub_date)) {
    return std::unexpected(
        Failure{fmt::format("update feed: pub_date {} is not an RFC 3339 time", text::quoted_cut(*raw->pub_date))});
  }
  // The key is matched exactly, case included. A feed that lists other platforms but not this one
  // is a failure, not an absence of updates.
  auto platform = raw->platforms.find(std::string(platform_key));
  if (platform == raw->platforms.end()) {
    return std::unexpected(Failure{fmt::format("update feed: no package for {}", platform_key)});
  }
  auto address = config::check_url(policy, platform->second.url, config::kDownloadLocation);
  if (!address) return std::unexpected(Failure{fmt::format("update feed: {}", address.error().text())});
  Release release;
  release.version = std::move(*version);
  release.notes = std::move(raw->notes);
  release.pub_date = std::move(raw->pub_date);
  // Taken from the address check_url returned, not from the raw text, so that the release carries
  // the address the policy judged.
  release.url = address->href();
  release.signature = std::move(platform->second.signature);
  return release;
}

Outcome<VerifiedPackage> verify_package(const minisign::PublicKey& key, const Release& release, std::string bytes) {
  const std::string version = release.version.to_string();
  auto signature = minisign::parse_signature(release.signature);
  if (!signature)
    return std::unexpected(Failure{fmt::format("package signature of {}: {}", version, signature.error())});
  if (auto verified = minisign::verify(key, *signature, bytes); !verified) {
    return std::unexpected(Failure{fmt::format("package signature of {}: {}", version, verified.error())});
  }
  // The comment is read only after verify has passed, because until then its text is as unproven
  // as the feed that delivered it.
  const auto signed_for = minisign::signed_version(signature->trusted_comment);
  if (!signed_for) {
    return std::unexpected(
        Failure{fmt::format("package signature of {}: the trusted comment names no single version", version)});
  }
  // The texts must be identical. A feed that says 0.2.0 with a package signed as version:0.1.9
  // passes both signature checks and stops here.
  if (*signed_for != version) {
    return std::unexpected(
        Failure{fmt::format("package signature of {}: signed for version {}", version, text::quoted_cut(*signed_for))});
  }
  return VerifiedPackage(std::move(bytes), version);
}

// No ordering is consulted: with 0.2.0 running, 0.1.9 and 0.3.0 both give true, and 0.2.0 gives
// false.
bool version_differs(const semver::Version& running, const Release& offered) { return !(running == offered.version); }

Error update_failed_error(const Failure& failure) { return errors::raise("launcher_update_failed", failure.text); }

}  // namespace quarnelith::updater
