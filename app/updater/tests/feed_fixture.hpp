// A loopback update feed for the updater's tests: a key, a feed document and a package served
// over HTTPS, each answer scriptable.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quarnelith/testing/https_server.hpp"
#include "quarnelith/testing/minisign_signer.hpp"
#include "quarnelith/updater/updater.hpp"

namespace quarnelith::updater::test {

// Serves a feed and a package from a test HTTPS server and hands out updater settings that match
// it. `publish` signs the package and stores both answers; until an answer is stored, its route
// gives a 404. A route asks its hook first and falls back to the stored answer. One mutex guards
// answers and hooks, so a test can change them while requests are being served.
inline constexpr std::string_view kPackagePath = "/launcher/quarnelith-launcher";

class FeedServer {
 public:
  FeedServer() {
    server_.route(std::string(kFeedPath), [this](const testing::RecordedRequest& request) {
      std::function<testing::Reply(const testing::RecordedRequest&)> hook;
      {
        // The hook is copied under the lock and called after its release. A hook that holds its
        // request back would otherwise block the setters and the other route as well.
        std::lock_guard lock(mutex_);
        hook = feed_hook_;
      }
      if (hook) return hook(request);
      std::lock_guard lock(mutex_);
      return feed_reply_;
    });
    server_.route(std::string(kPackagePath), [this](const testing::RecordedRequest& request) {
      std::function<testing::Reply(const testing::RecordedRequest&)> hook;
      {
        std::lock_guard lock(mutex_);
        hook = package_hook_;
      }
      if (hook) return hook(request);
      std::lock_guard lock(mutex_);
      return package_reply_;
    });
  }

  // Offers `package` as `version`, signed for `signed_version` (the same by default).
  void publish(std::string version, std::string package, std::optional<std::string> notes = std::nullopt,
               std::optional<std::string> signed_version = std::nullopt) {
    // The signature names a version of its own, so a `signed_version` other than `version` makes a
    // package that the feed offers but `download` refuses.
    const std::string signature = testing::minisign::sign(key_, package, "version:" + signed_version.value_or(version));
    nlohmann::ordered_json feed;
    feed["version"] = version;
    feed["notes"] = notes ? nlohmann::ordered_json(*notes) : nlohmann::ordered_json(nullptr);
    feed["pub_date"] = "2026-12-16T12:00:00Z";
    feed["platforms"]["linux-x86_64"] = {{"url", server_.url(kPackagePath)}, {"signature", signature}};
    // Both answers change under one lock, so no request is answered from the stored pair while it
    // is half replaced. A hook, if set, still wins over them.
    std::lock_guard lock(mutex_);
    feed_reply_ = testing::Reply::text(200, feed.dump());
    package_reply_ = testing::Reply::text(200, std::move(package));
  }
  void set_feed_reply(testing::Reply reply) {
    std::lock_guard lock(mutex_);
    feed_reply_ = std::move(reply);
  }
  // Changes the package's answer (its shape, say) after publish.
  void edit_package_reply(const std::function<void(testing::Reply&)>& edit) {
    std::lock_guard lock(mutex_);
    // `edit` runs with the lock held, so it must not call the methods here that take it.
    edit(package_reply_);
  }
  // Answers the package request through `hook` instead (to hold a download back).
  void set_package_hook(std::function<testing::Reply(const testing::RecordedRequest&)> hook) {
    std::lock_guard lock(mutex_);
    // An empty function brings the stored answer back.
    package_hook_ = std::move(hook);
  }
  // Answers the feed request through `hook` instead (to hold a check back).
  void set_feed_hook(std::function<testing::Reply(const testing::RecordedRequest&)> hook) {
    std::lock_guard lock(mutex_);
    feed_hook_ = std::move(hook);
  }
  testing::Reply feed_reply() {
    std::lock_guard lock(mutex_);
    return feed_reply_;
  }
  testing::Reply package_reply() {
    std::lock_guard lock(mutex_);
    return package_reply_;
  }

  // The public key and the CA file are the fixture's own, so the signature and the server's
  // certificate can be checked for real. The policy has to name the loopback host.
  FeedSettings settings() const {
    FeedSettings settings;
    settings.endpoint = server_.url(kFeedPath);
    settings.public_key = key_.public_key_base64();
    settings.policy = config::UrlPolicy{{"127.0.0.1"}, true};
    settings.user_agent = "QuarnelithLauncher/0.1.1 (linux-x86_64)";
    settings.extra_ca_file = server_.ca_file();
    return settings;
  }

  std::size_t requests(std::string_view path) const {
    std::size_t count = 0;
    // The comparison adds 1 for an exact match of the path and 0 otherwise.
    for (const auto& request : server_.requests()) count += request.path == path;
    return count;
  }
  std::size_t feed_requests() const { return requests(kFeedPath); }
  std::size_t package_requests() const { return requests(kPackagePath); }
  const testing::minisign::SecretKey& key() const { return key_; }
  testing::HttpsServer& server() { return server_; }

 private:
  testing::minisign::SecretKey key_ = testing::minisign::generate_key();
  mutable std::mutex mutex_;
  testing::Reply feed_reply_ = testing::Reply::text(404, "no feed");
  testing::Reply package_reply_ = testing::Reply::text(404, "no package");
  std::function<testing::Reply(const testing::RecordedRequest&)> feed_hook_;
  std::function<testing::Reply(const testing::RecordedRequest&)> package_hook_;
  testing::HttpsServer server_;  // last: stopped first, while the answers above still exist
};

// Takes the result without asking whether parsing worked, so `text` must be a valid version.
inline semver::Version version(std::string_view text) { return *semver::parse(text); }

}  // namespace quarnelith::updater::test
