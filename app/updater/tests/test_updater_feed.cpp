// The feed document, and the updater's check and download against a loopback feed.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "feed_fixture.hpp"

namespace quarnelith::updater {
namespace {

using test::FeedServer;
using test::version;

// Tests the feed reader on documents built in memory, then a real `Updater` against a
// `FeedServer`. The first group parses under `kPolicy`, which allows one host and is not
// permissive. The second publishes a package, builds an updater, checks, and downloads the release
// that the check gave. Refusals are matched by a part of their text. A release taken once is
// reused while the server's package answer changes, so one test can cover several refusals.
const config::UrlPolicy kPolicy{{"quarnelith.example"}, false};

// Doubled braces are literal ones to fmt. `extra` lands between the version and the platforms, so
// it must end with a comma: `"notes":5,` gives `{"version":"0.2.0","notes":5,"platforms":` and so
// on.
std::string feed_with(std::string_view platform_entry, std::string_view extra = "") {
  return fmt::format(R"({{"version":"0.2.0",{}"platforms":{{"linux-x86_64":{}}}}})", extra, platform_entry);
}
// The host is a subdomain of the one in `kPolicy`, which is enough to pass. The signature is no
// real one: parsing only carries the text along, and `download` is where it gets verified.
constexpr std::string_view kEntry = R"({"url":"https://cdn.quarnelith.example/l/0.2.0","signature":"sig"})";

TEST(FeedDocument, ReadsTheRecord) {
  // The unknown field `x` is skipped, and the notes keep their blanks: trimming is not the
  // reader's work, and `check_and_download` only drops notes that are blank throughout.
  auto release = parse_feed(feed_with(kEntry, R"("notes":"  fixes\n","pub_date":"2026-12-16T12:00:00Z","x":1,)"),
                            "linux-x86_64", kPolicy);
  ASSERT_TRUE(release) << release.error().text;
  EXPECT_EQ(release->version, version("0.2.0"));
  EXPECT_EQ(release->notes, "  fixes\n");
  EXPECT_EQ(release->pub_date, "2026-12-16T12:00:00Z");
  EXPECT_EQ(release->url, "https://cdn.quarnelith.example/l/0.2.0");
  EXPECT_EQ(release->signature, "sig");

  // An explicit null is no error for these two fields and leaves them empty.
  auto bare = parse_feed(feed_with(kEntry, R"("notes":null,"pub_date":null,)"), "linux-x86_64", kPolicy);
  ASSERT_TRUE(bare) << bare.error().text;
  EXPECT_FALSE(bare->notes);
  EXPECT_FALSE(bare->pub_date);
}

TEST(FeedDocument, RefusesWhatIsNotTheRecord) {
  // The rows go from broken JSON through the fields to the rules for the address, each with a part
  // of the expected message. The row with a second `version` shows that a repeated key is refused,
  // where a lenient reader would let one of the two win.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{", "update feed: EOF while parsing"},
      {R"({"platforms":{}})", "missing field `version`"},
      {feed_with(kEntry, R"("version":"0.3.0",)"), "duplicate field `version`"},
      {R"({"version":"v1","platforms":{}})", "version \"v1\""},
      {R"({"version":"0.2.0"})", "missing field `platforms`"},
      {feed_with(kEntry, R"("pub_date":"yesterday",)"), "pub_date \"yesterday\""},
      {feed_with(kEntry, R"("notes":5,)"), "invalid type: integer `5`"},
      {R"({"version":"0.2.0","platforms":{"linux-aarch64":{"url":"https://quarnelith.example/x","signature":"s"}}})",
       "no package for linux-x86_64"},
      {feed_with(R"({"url":"https://cdn.quarnelith.example/x"})"), "missing field `signature`"},
      {feed_with(R"({"url":"http://cdn.quarnelith.example/x","signature":"s"})"), "scheme must be https"},
      {feed_with(R"({"url":"https://evil.example/x","signature":"s"})"), "host is not allowlisted"},
      {feed_with(R"({"url":"https://cdn.quarnelith.example/x?token=1","signature":"s"})"), "query and fragment"},
      {feed_with(R"({"url":"https://u:p@cdn.quarnelith.example/x","signature":"s"})"), "credentials"},
  };
  for (const auto& [body, failure] : cases) {
    auto release = parse_feed(body, "linux-x86_64", kPolicy);
    ASSERT_FALSE(release) << body;
    EXPECT_NE(release.error().text.find(failure), std::string::npos) << release.error().text;
  }
}

TEST(FeedDocument, VersionDiffersUnlessEqualInEveryPart) {
  // Build metadata counts here, though semver precedence ignores it: 0.1.1+a and 0.1.1+b differ.
  // An older version differs too, since the question is whether the two are equal and not which is
  // newer.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"0.1.1", "0.1.1", false},     {"0.1.1", "0.1.2", true},
      {"0.1.1", "0.1.0", true},      {"0.1.1+a", "0.1.1+a", false},
      {"0.1.1+a", "0.1.1+b", true},  {"0.1.1", "0.1.1+a", true},
      {"0.1.1-rc.1", "0.1.1", true}, {"0.1.1-rc.1", "0.1.1-rc.1", false},
  };
  for (const auto& [running, offered, differs] : cases) {
    Release release;
    release.version = version(offered);
    EXPECT_EQ(version_differs(version(running), release), differs) << running << " vs " << offered;
  }
}

TEST(FeedDocument, UpdateFailedError) {
  // The failure's own text lands in `details`; `message` is the general sentence that the service
  // puts into the update state.
  const Error error = update_failed_error(Failure{"package signature of 0.2.0: bad"});
  EXPECT_EQ(error.code, "launcher_update_failed");
  EXPECT_EQ(error.kind, ErrorKind::Server);
  EXPECT_TRUE(error.retryable);
  EXPECT_EQ(error.message, "The launcher update failed.");
  EXPECT_EQ(error.details, "package signature of 0.2.0: bad");
}

// Leaves out the request limit, so the default applies.
Updater build(const FeedServer& feed, std::string_view running = "0.1.1") {
  auto updater = Updater::build(feed.settings(), version(running), version_differs);
  EXPECT_TRUE(updater) << updater.error().text;
  return std::move(*updater);
}

TEST(UpdaterAgainstFeed, ChecksAndDownloadsWithProgress) {
  FeedServer feed;
  const std::string package(200'000, 'p');
  feed.publish("0.2.0", package, "notes");
  Updater updater = build(feed);
  auto offered = updater.check(runtime::CancelToken::never());
  ASSERT_TRUE(offered) << offered.error().text;
  ASSERT_TRUE(*offered);
  EXPECT_EQ((*offered)->version, version("0.2.0"));
  EXPECT_EQ((*offered)->current_version, "0.1.1");
  EXPECT_EQ(feed.server().requests().front().header("User-Agent"), "QuarnelithLauncher/0.1.1 (linux-x86_64)");

  std::uint64_t received = 0;
  std::vector<std::optional<std::uint64_t>> totals;
  auto downloaded = updater.download(
      **offered,
      [&](std::uint64_t length, std::optional<std::uint64_t> total) {
        // The sum can equal the package only if the handler gets the length of each piece and not
        // a running total.
        received += length;
        totals.push_back(total);
      },
      runtime::CancelToken::never());
  ASSERT_TRUE(downloaded) << downloaded.error().text;
  EXPECT_EQ(downloaded->bytes(), package);
  EXPECT_EQ(received, package.size());
  ASSERT_FALSE(totals.empty());
  for (const auto& total : totals) EXPECT_EQ(total, package.size());
}

TEST(UpdaterAgainstFeed, SameVersionOffersNothing) {
  FeedServer feed;
  feed.publish("0.1.1+b7", "p");
  auto offered = build(feed, "0.1.1+b7").check(runtime::CancelToken::never());
  ASSERT_TRUE(offered) << offered.error().text;
  // There are two layers: the check succeeded, and the release inside it is empty. A build that
  // differs only after the plus sign, b6 against b7, is offered.
  EXPECT_FALSE(*offered);
  auto other_build = build(feed, "0.1.1+b6").check(runtime::CancelToken::never());
  ASSERT_TRUE(other_build && *other_build);
}

TEST(UpdaterAgainstFeed, FeedFailures) {
  FeedServer feed;
  Updater updater = build(feed);
  feed.set_feed_reply(testing::Reply::text(404, "nothing"));
  auto missing = updater.check(runtime::CancelToken::never());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("(not_found)"), std::string::npos) << missing.error().text;

  // One byte over the limit. The error expected below is the one for size, so the body is refused
  // before it is parsed as a feed.
  feed.set_feed_reply(testing::Reply::text(200, std::string(kFeedBodyLimit + 1, ' ')));
  auto oversized = updater.check(runtime::CancelToken::never());
  ASSERT_FALSE(oversized);
  EXPECT_NE(oversized.error().text.find("response_too_large"), std::string::npos) << oversized.error().text;

  FeedSettings no_key = feed.settings();
  // A key that does not parse fails in `build` itself, without a request to the feed.
  no_key.public_key = "bm90IGEga2V5";
  auto refused = Updater::build(no_key, version("0.1.1"), version_differs);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("update key"), std::string::npos) << refused.error().text;
  // An emptied key means that updates are off, and `build` refuses it by the same test that
  // `updates_enabled` makes.
  no_key.public_key.clear();
  EXPECT_FALSE(updates_enabled(no_key));
  EXPECT_FALSE(Updater::build(no_key, version("0.1.1"), version_differs));
}

TEST(UpdaterAgainstFeed, DownloadWithoutAnnouncedSizeAndRefusedPackages) {
  FeedServer feed;
  const std::string package(100'000, 'q');
  feed.publish("0.2.0", package);
  Updater updater = build(feed);
  auto offered = updater.check(runtime::CancelToken::never());
  ASSERT_TRUE(offered && *offered);

  // A chunked answer announces no length, so the totals are empty and the comparison of sizes at
  // the end is skipped; the signature still covers the bytes.
  feed.edit_package_reply([](testing::Reply& reply) {
    reply.shape = testing::Reply::Shape::Chunked;
    reply.piece_size = 10'000;
  });
  std::vector<std::optional<std::uint64_t>> totals;
  auto chunked = updater.download(
      **offered, [&](std::uint64_t, std::optional<std::uint64_t> total) { totals.push_back(total); },
      runtime::CancelToken::never());
  ASSERT_TRUE(chunked) << chunked.error().text;
  EXPECT_EQ(chunked->bytes(), package);
  for (const auto& total : totals) EXPECT_FALSE(total);

  // Announced over the cap: refused before a byte of the body is taken.
  feed.edit_package_reply([](testing::Reply& reply) {
    reply.shape = testing::Reply::Shape::CutShort;
    // One byte over the limit. The words `limit` and the number come from the check of the
    // announced length, while the check on received bytes says `more than`, so the match shows
    // which of them refused.
    reply.declared_length = kMaxPackageSize + 1;
  });
  auto too_large = updater.download(**offered, nullptr, runtime::CancelToken::never());
  ASSERT_FALSE(too_large);
  EXPECT_NE(too_large.error().text.find(fmt::format("limit {}", kMaxPackageSize)), std::string::npos)
      << too_large.error().text;

  // Another package than the signed one.
  feed.edit_package_reply([](testing::Reply& reply) { reply = testing::Reply::text(200, std::string(100'000, 'r')); });
  // The body is as long as the signed package, so its length gives nothing away and the signature
  // has to.
  auto tampered = updater.download(**offered, nullptr, runtime::CancelToken::never());
  ASSERT_FALSE(tampered);
  EXPECT_NE(tampered.error().text.find("does not match the package"), std::string::npos) << tampered.error().text;

  // A release made by hand with an address outside the policy is not fetched at all.
  Release elsewhere = **offered;
  elsewhere.url = "https://evil.example/launcher";
  // An equal count afterwards shows that the address was refused without a request.
  const std::size_t before = feed.package_requests();
  auto refused = updater.download(elsewhere, nullptr, runtime::CancelToken::never());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("untrusted_url"), std::string::npos) << refused.error().text;
  EXPECT_EQ(feed.package_requests(), before);
}

TEST(UpdaterAgainstFeed, SignedForAnotherVersion) {
  FeedServer feed;
  // The signature fits the bytes but names 0.2.0, while the feed says 0.3.0. The check still
  // offers the release, as signatures are looked at in `download`. This keeps an older signed
  // package from passing as a new version.
  feed.publish("0.3.0", "old but signed", std::nullopt, "0.2.0");
  Updater updater = build(feed);
  auto offered = updater.check(runtime::CancelToken::never());
  ASSERT_TRUE(offered && *offered);
  auto downloaded = updater.download(**offered, nullptr, runtime::CancelToken::never());
  ASSERT_FALSE(downloaded);
  EXPECT_NE(downloaded.error().text.find("signed for version \"0.2.0\""), std::string::npos) << downloaded.error().text;
}

}  // namespace
}  // namespace quarnelith::updater
