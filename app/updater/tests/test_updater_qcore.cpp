// What qcore publishes is what the launcher accepts: a key, a signed package and its feed, read
// back through the updater from a loopback server.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "feed_fixture.hpp"
#include "quarnelith/testing/process.hpp"
#include "quarnelith/testing/temp_dir.hpp"

namespace quarnelith::updater {
namespace {

namespace fs = std::filesystem;

// Runs the real program and waits for its result. The arguments are taken by value, so putting the
// program path in front leaves the caller's list as it was.
testing::ProcessResult qcore(std::vector<std::string> args) {
  args.insert(args.begin(), QUARNELITH_QCORE_PATH);
  return testing::run_process(args);
}

TEST(QcorePublishLauncher, KeygenPublishAndTheUpdaterAcceptsIt) {
  testing::TempDir dir;
  const fs::path key = dir / "launcher.key";
  auto made =
      qcore({"launcher-keygen", "--secret-key-file", key.string(), "--public-key-file", (dir / "k.pub").string()});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  // On success standard output has to be one JSON document and nothing else, or this parse throws
  // and fails the test.
  const auto printed = nlohmann::json::parse(made.out);
  // Exact equality after the mask means mode 0600: a single bit for group or others would fail,
  // and so would a missing bit for the owner.
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(testing::read_file(dir / "k.pub"), printed["public_key"].get<std::string>());
  // A second keygen never replaces the key.
  EXPECT_EQ(qcore({"launcher-keygen", "--secret-key-file", key.string()}).status, 1);

  const std::string package(40'000, 'L');
  testing::write_file(dir / "quarnelith-launcher", package);
  testing::HttpsServer server;
  // This address is written into the feed, and the updater later downloads from there, so the
  // server must exist before the feed is published.
  const std::string package_url = server.url(test::kPackagePath);
  const fs::path feed_file = dir / "latest.json";
  // Both rounds use the same key and write the same feed file, once with the prehashed signature
  // and once with the plain one.
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "plain" : "prehashed");
    std::vector<std::string> args = {"publish-launcher",
                                     "--secret-key-file",
                                     key.string(),
                                     "--version",
                                     "0.4.0",
                                     "--url",
                                     package_url,
                                     "--notes",
                                     "Faster start.",
                                     "--pub-date",
                                     "2026-12-16T12:00:00Z",
                                     (dir / "quarnelith-launcher").string(),
                                     feed_file.string()};
    // The flag comes after the two file arguments, so the command line must take options in that
    // place too.
    if (legacy) args.push_back("--legacy");
    auto published = qcore(args);
    ASSERT_EQ(published.status, 0) << published.out << published.err;
    // The handler below keeps its own copy of this text, so rewriting the file in the next round
    // doesn't change what an earlier handler answers.
    const std::string feed = testing::read_file(feed_file).value_or("");
    server.route(std::string(kFeedPath),
                 [feed](const testing::RecordedRequest&) { return testing::Reply::text(200, feed); });
    server.route(std::string(test::kPackagePath),
                 [package](const testing::RecordedRequest&) { return testing::Reply::text(200, package); });

    FeedSettings settings;
    settings.endpoint = server.url(kFeedPath);
    // The printed update_key goes into the settings unchanged, which shows that the keygen output
    // can be used as the launcher's built-in key.
    settings.public_key = printed["update_key"].get<std::string>();
    // The server runs on the loopback address, so the policy has to name that host. The server's
    // certificate comes from its own test authority, which is added through the extra CA file.
    settings.policy = config::UrlPolicy{{"127.0.0.1"}, true};
    settings.extra_ca_file = server.ca_file();
    // The running version is 0.1.1 and the rule is that versions differ, so the published 0.4.0 is
    // offered.
    auto updater = Updater::build(settings, test::version("0.1.1"), version_differs);
    ASSERT_TRUE(updater) << updater.error().text;
    auto offered = updater->check(runtime::CancelToken::never());
    // Two layers to look through: the outer result says whether the check worked, the inner one
    // whether it found a release. The message tells the two failures apart.
    ASSERT_TRUE(offered && *offered) << (offered ? "nothing offered" : offered.error().text);
    EXPECT_EQ((*offered)->notes, "Faster start.");
    EXPECT_EQ((*offered)->pub_date, "2026-12-16T12:00:00Z");
    const auto signature = minisign::parse_signature((*offered)->signature);
    ASSERT_TRUE(signature);
    // The signature is taken from the offer itself, so this also proves that the second round was
    // served its own feed and not the one from the first.
    EXPECT_EQ(signature->algorithm, legacy ? minisign::Algorithm::plain : minisign::Algorithm::prehashed);
    auto downloaded = updater->download(**offered, nullptr, runtime::CancelToken::never());
    ASSERT_TRUE(downloaded) << downloaded.error().text;
    EXPECT_EQ(downloaded->bytes(), package);
  }
}

TEST(QcorePublishLauncher, SignsWithTheToolsKeyAndRefusesBadInput) {
  testing::TempDir dir;
  const std::string tool_key = std::string(QUARNELITH_TEST_DATA_DIR) + "/key-a.key";
  const std::string package = std::string(QUARNELITH_TEST_DATA_DIR) + "/package.bin";
  auto signed_package = qcore({"sign-launcher", "--secret-key-file", tool_key, "--version", "0.2.0", package});
  ASSERT_EQ(signed_package.status, 0) << signed_package.out << signed_package.err;
  const auto printed = nlohmann::json::parse(signed_package.out);
  // The key is read from the tool's public file, not from anything qcore printed, so the two
  // programs are tested against each other.
  auto key =
      minisign::parse_public_key(testing::read_file(std::string(QUARNELITH_TEST_DATA_DIR) + "/key-a.pub").value());
  // No feed or server is needed here: the version and the printed signature are enough for the
  // check.
  Release release;
  release.version = test::version("0.2.0");
  release.signature = printed["signature"].get<std::string>();
  EXPECT_TRUE(verify_package(*key, release, testing::read_file(package).value()));

  // In turn: a version that isn't semver, a trusted comment that names no version, a public key
  // file given as the secret one, and a date that can't be read. The second matters because the
  // updater would refuse such a signature anyway.
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"sign-launcher", "--secret-key-file", tool_key, "--version", "v2", package}, "--version v2"},
      {{"sign-launcher", "--secret-key-file", tool_key, "--version", "0.2.0", "--trusted-comment", "no version",
        package},
       "names no single version"},
      {{"sign-launcher", "--secret-key-file", std::string(QUARNELITH_TEST_DATA_DIR) + "/key-a.pub", "--version",
        "0.2.0", package},
       "not a usable minisign secret key"},
      {{"publish-launcher", "--secret-key-file", tool_key, "--version", "0.2.0", "--url", "https://x.example/l",
        "--pub-date", "today", package, (dir / "feed.json").string()},
       "--pub-date"},
  };
  for (const auto& [args, failure] : refused) {
    auto result = qcore(args);
    EXPECT_EQ(result.status, 1) << failure;
    // The reason for a refusal is looked for on standard output, not on standard error.
    EXPECT_NE(result.out.find(failure), std::string::npos) << result.out;
  }
  // The bad date has to be refused before the feed file is created, so that a failed publish
  // leaves no feed behind.
  EXPECT_FALSE(fs::exists(dir / "feed.json"));
}

}  // namespace
}  // namespace quarnelith::updater
