#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quarnelith/config.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/trust_hosts.hpp"

namespace quarnelith::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::string_view kTarget = "quarnelith_core::config";
constexpr std::string_view kBase = "https://files.pinewick.test/game";
constexpr std::string_view kHash = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

UrlPolicy strict_policy() { return UrlPolicy{{"pinewick.test"}, false}; }
UrlPolicy permissive_policy() { return UrlPolicy{{"pinewick.test"}, true}; }

// A valid document for channel "live" with extra top-level members.
std::string doc(std::string_view members = {}) {
  std::string out = R"({"schema":1,"channel":"live","files_base_url":"https://files.pinewick.test/game")";
  if (!members.empty()) out += fmt::format(",{}", members);
  return out + "}";
}

Result<ChannelConfig> parse(std::string_view body, const UrlPolicy& policy = strict_policy()) {
  return parse_channel_config(body, "live", policy);
}

ChannelConfig accepted(std::string_view members) {
  auto parsed = parse(doc(members));
  EXPECT_TRUE(parsed.has_value()) << parsed.error().text();
  return parsed ? *parsed : ChannelConfig{};
}

std::vector<std::string> warnings(const log::Capture& capture) { return capture.messages(log::Level::Warn, kTarget); }

std::string release_with(std::string_view release_members) {
  return fmt::format(R"("release":{{"version":"1.4.0","seq":7{}}})", release_members);
}

std::string platform(std::string_view hash = kHash, std::string_view size = "1024") {
  return fmt::format(R"({{"manifest_sha256":"{}","manifest_size":{},"download_size":5,"install_size":9}})", hash, size);
}

// ---- Allowed hosts and host matching ----

TEST(ParseAllowedHosts, TrimsDropsTrailingDotsAndLowersAscii) {
  struct Case {
    std::string_view list;
    std::vector<std::string> entries;
  };
  const std::vector<Case> cases = {
      {" Pinewick.Test. ,, cdn.tarnby.test", {"pinewick.test", "cdn.tarnby.test"}},
      {",, .", {}},
      {"", {}},
      {"\u00a0a.test\u3000,\tb.test\n", {"a.test", "b.test"}},
      {"a.test...", {"a.test"}},
      {"\u00c4B.Test", {"\u00c4b.test"}},  // only ASCII letters change
      {",x,", {"x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(parse_allowed_hosts(c.list), c.entries);
  }
}

TEST(HostAllowed, MatchesWholeLabelsOnly) {
  const std::vector<std::string> entries = {"pinewick.test", "cdn.tarnby.test"};
  struct Case {
    std::string_view host;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"pinewick.test", true},
      {"cdn.pinewick.test", true},
      {"cdn.files.pinewick.test", true},
      {"CDN.Pinewick.TEST", true},
      {"cdn.tarnby.test", true},
      {"x.cdn.tarnby.test", true},
      {"tarnby.test", false},
      {"tarnbypinewick.test", false},
      {"pinewick.test.tarnby.test", false},
      {"files.pinewick.test.", false},
      {"pinewick.test.", false},
      {".pinewick.test", true},
      {"test", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(trust::host_allowed(entries, c.host), c.allowed);
  }
  EXPECT_FALSE(trust::host_allowed({}, "pinewick.test"));
  const std::vector<std::string> with_empty = {""};
  EXPECT_FALSE(trust::host_allowed(with_empty, "pinewick.test."));
}

// ---- The policy check ----

struct UrlCase {
  std::string_view text;
  bool permissive;
  std::string_view href;    // when accepted
  std::string_view reason;  // when refused
};

TEST(CheckUrl, AppliesTheRulesInOrder) {
  const std::vector<UrlCase> cases = {
      {"https://pinewick.test", false, "https://pinewick.test/", {}},
      {"HTTPS://Files.Pinewick.Test:443/game", false, "https://files.pinewick.test/game", {}},
      {"https://cdn.pinewick.test/game", false, "https://cdn.pinewick.test/game", {}},
      {"https://cdn.pinewick.test/a/./b/../c", false, "https://cdn.pinewick.test/a/c", {}},
      {"https://cdn%2Epinewick.test/", false, "https://cdn.pinewick.test/", {}},
      {"https://cdn\uff0epinewick.test/", false, "https://cdn.pinewick.test/", {}},
      {"https://cdn.pinewick%2etest%2E/", false, {}, "host is not allowlisted"},
      {"https://cdn.pinewick.test./", false, {}, "host is not allowlisted"},
      {"https://pinewick.test.tarnby.test/", false, {}, "host is not allowlisted"},
      {"https://tarnbypinewick.test/", false, {}, "host is not allowlisted"},
      {"http://cdn.pinewick.test/", false, {}, "scheme must be https"},
      {"http://cdn.pinewick.test/", true, "http://cdn.pinewick.test/", {}},
      {"ftp://cdn.pinewick.test/", false, {}, "scheme must be https"},
      {"ftp://cdn.pinewick.test/", true, {}, "scheme must be https"},
      {"mailto:ops@pinewick.test", true, {}, "scheme must be https"},
      // Scheme comes before credentials, credentials before the query.
      {"http://user@cdn.pinewick.test/?a", false, {}, "scheme must be https"},
      {"https://user@cdn.pinewick.test/", false, {}, "credentials are not allowed"},
      {"https://user:pw@cdn.pinewick.test/", false, {}, "credentials are not allowed"},
      {"https://:pw@cdn.pinewick.test/", false, {}, "credentials are not allowed"},
      {"https://user@cdn.pinewick.test/?a", false, {}, "credentials are not allowed"},
      {"https://cdn.pinewick.test/a?", false, {}, "query and fragment are not allowed"},
      {"https://cdn.pinewick.test/a#", false, {}, "query and fragment are not allowed"},
      {"https://cdn.pinewick.test/a#top", false, {}, "query and fragment are not allowed"},
      {"https://cdn.pinewick.test/x?y=1", false, {}, "query and fragment are not allowed"},
      {"https://10.0.0.1/", false, {}, "host must be a domain name"},
      {"https://10.0.0.1/", true, {}, "host is not allowlisted"},
      {"https://[::1]/", false, {}, "host must be a domain name"},
      {"https://[::1]/", true, {}, "host must be a domain name"},
      {"", false, {}, "relative URL without a base"},
      {"ftp.pinewick.test/game", false, {}, "relative URL without a base"},
      {"https://cdn.pinewick.test:99999/", false, {}, "invalid port number"},
      {"https://cdn.pinewick.test:12a/", false, {}, "invalid port number"},
      {"https://[::1/", false, {}, "invalid IPv6 address"},
      {"https://1.2.3.999/", false, {}, "invalid IPv4 address"},
      {"https://cdn pinewick.test/", false, {}, "invalid domain character"},
      {"https://cdn.pinewick.test%00/", false, {}, "invalid domain character"},
      {"https://xn--a.pinewick.test/", false, {}, "invalid international domain name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} permissive={}", c.text, c.permissive));
    auto checked = check_url(c.permissive ? permissive_policy() : strict_policy(), c.text, kDownloadLocation);
    if (!c.href.empty()) {
      ASSERT_TRUE(checked.has_value()) << checked.error().text();
      EXPECT_EQ(checked->href(), c.href);
      continue;
    }
    ASSERT_FALSE(checked.has_value()) << checked->href();
    EXPECT_EQ(checked.error().code, "untrusted_url");
    EXPECT_THAT(checked.error().details, ::testing::EndsWith(fmt::format(": {}", c.reason)));
  }
}

TEST(CheckUrl, Ipv4HostsNeedPermissiveAndAnEntryNamingTheDottedForm) {
  const UrlPolicy policy{{"10.0.0.1"}, true};
  for (std::string_view text : {"https://10.0.0.1/", "https://0xa.0.0.1/", "https://10.1/", "http://012.0.0.1/"}) {
    SCOPED_TRACE(text);
    auto checked = check_url(policy, text, kDownloadLocation);
    ASSERT_TRUE(checked.has_value()) << checked.error().text();
    EXPECT_EQ(checked->host, "10.0.0.1");
  }
  auto strict = check_url(UrlPolicy{{"10.0.0.1"}, false}, "https://10.0.0.1/", kDownloadLocation);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().details, "\"https://10.0.0.1/\": host must be a domain name");
}

TEST(CheckUrl, AnEmptyPolicyAdmitsNothing) {
  auto checked = check_url(UrlPolicy{}, "https://pinewick.test/", kDownloadLocation);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().details, "\"https://pinewick.test/\": host is not allowlisted");
}

TEST(CheckUrl, ErrorRecordNamesTheLabelAndKeepsTheReason) {
  auto checked = check_url(strict_policy(), "", kLoginAddress);
  ASSERT_FALSE(checked.has_value());
  const Error& e = checked.error();
  EXPECT_EQ(e.kind, ErrorKind::InvalidData);
  EXPECT_EQ(e.code, "untrusted_url");
  EXPECT_EQ(e.message, "The server sent an untrusted login address.");
  EXPECT_EQ(e.details, "\"\": relative URL without a base");
  EXPECT_FALSE(e.retryable);

  auto relative = check_url(strict_policy(), "ftp.pinewick.test/game", kDownloadLocation);
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().message, "The server sent an untrusted download location.");
  EXPECT_EQ(relative.error().details, "\"ftp.pinewick.test/game\": relative URL without a base");
}

// Signed download addresses carry tokens in the query, and user info is a password: neither may
// reach an error detail, which ends up in logs.
TEST(CheckUrl, DetailHidesUserInfoQueryAndFragment) {
  struct Case {
    std::string_view text;
    std::string_view details;
  };
  const std::vector<Case> cases = {
      {"https://cdn.pinewick.test/x?y=1", R"("https://cdn.pinewick.test/x": query and fragment are not allowed)"},
      {"https://cdn.pinewick.test/x#frag", R"("https://cdn.pinewick.test/x": query and fragment are not allowed)"},
      {"https://bob:hunter2@cdn.pinewick.test/x?token=abc#f",
       R"("https://***@cdn.pinewick.test/x": credentials are not allowed)"},
      {"ftp://bob:hunter2@cdn.pinewick.test/?sig=zz", R"("ftp://***@cdn.pinewick.test/": scheme must be https)"},
      {"https://evil.test/?sig=secret", R"("https://evil.test/": query and fragment are not allowed)"},
      // Without anything to hide, the detail shows the address exactly as the server wrote it.
      {"HTTPS://Evil.Test:443/game", R"("HTTPS://Evil.Test:443/game": host is not allowlisted)"},
      {"http://cdn.pinewick.test:80/", R"("http://cdn.pinewick.test:80/": scheme must be https)"},
      {"relative/path?sig=secret", R"("relative/path": relative URL without a base)"},
      {"https://bob:hunter2@cdn pinewick.test/?sig=1", R"("https://***@cdn pinewick.test/": invalid domain character)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto checked = check_url(strict_policy(), c.text, kDownloadLocation);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().details, c.details);
  }
}

TEST(UntrustedUrlError, BuildsTheSameRecordForAnyReason) {
  const Error e = untrusted_url_error(kDownloadLocation, "https://a:b@x.test/p?q", "some reason");
  EXPECT_EQ(e.code, "untrusted_url");
  EXPECT_EQ(e.message, "The server sent an untrusted download location.");
  EXPECT_EQ(e.details, R"("https://***@x.test/p": some reason)");
}

TEST(HttpsLink, AcceptsAnyHttpsHostAndKeepsQueryAndFragment) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> link;
  };
  const std::vector<Case> cases = {
      {"  https://news.tarnby.test/post?id=3#top  ", "https://news.tarnby.test/post?id=3#top"},
      {"HTTPS://News.Tarnby.Test", "https://news.tarnby.test/"},
      {"https://10.0.0.1/x", "https://10.0.0.1/x"},
      {"https://[::1]:8443/", "https://[::1]:8443/"},
      {"\u3000https://a.test/\u00a0", "https://a.test/"},
      {"http://news.tarnby.test/", std::nullopt},
      {"mailto:team@tarnby.test", std::nullopt},
      {"https://user@news.tarnby.test/", std::nullopt},
      {"https://user:pw@news.tarnby.test/", std::nullopt},
      // The parser finds the host after any number of slashes; the link is what it read.
      {"https:news.tarnby.test/x", "https://news.tarnby.test/x"},
      {"https:/news.tarnby.test/x", "https://news.tarnby.test/x"},
      {"https:///news.tarnby.test/x", "https://news.tarnby.test/x"},
      {"https:\\\\\\news.tarnby.test\\x", "https://news.tarnby.test/x"},
      {"https:///user:pw@news.tarnby.test/", std::nullopt},
      {"https:user@news.tarnby.test/", std::nullopt},
      {"https://", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<none>"));
    EXPECT_EQ(https_link(c.text), c.link);
  }
}

// ---- Text cleaning ----

TEST(CleanText, TrimsDropsControlsAndCutsByCharacters) {
  struct Case {
    std::optional<std::string> text;
    std::size_t limit;
    std::optional<std::string> cleaned;
  };
  const std::string sample = "  Server\tmaintenance\r\ntonight  ";
  const std::vector<Case> cases = {
      {sample, 10, "Servermain"},
      {sample, 500, "Servermaintenance\ntonight"},
      {"  ", 10, std::nullopt},
      {"\u3000\u00a0\u2028", 10, std::nullopt},
      {std::nullopt, 10, std::nullopt},
      {"", 10, std::nullopt},
      {"\a", 10, ""},
      {"abc def", 4, "abc "},
      {"a\x7f\u0080\u009f\u00a0b", 10, "a\u00a0b"},          // DEL and C1 dropped, NBSP kept inside
      {"\U0001F600\U0001F600x", 2, "\U0001F600\U0001F600"},  // one character each outside the BMP
      {"\u00e9t\u00e9", 2, "\u00e9t"},
      {"a\x01\x02\x03"
       "bcd",
       3, "abc"},                  // dropped controls do not count
      {"x\u0085y", 10, "xy"},      // NEL is a control inside the text
      {"\u0085x\u0085", 10, "x"},  // and white space at its ends
      {"line\n\nnext", 100, "line\n\nnext"},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text) + " limit " + std::to_string(c.limit));
    EXPECT_EQ(clean_text(c.text, c.limit), c.cleaned);
  }
}

// ---- News ----

std::vector<NewsItem> news_of(std::string_view entries) {
  auto tree = json::parse(entries);
  EXPECT_TRUE(tree.has_value()) << tree.error().text();
  if (!tree) return {};
  Entries remaining(tree->items);
  std::set<std::string> seen;
  std::vector<NewsItem> out;
  while (auto item = next_news_item(remaining, seen, kBase)) out.push_back(std::move(*item));
  return out;
}

std::vector<std::string> ids_of(const std::vector<NewsItem>& news) {
  std::vector<std::string> ids;
  for (const auto& item : news) ids.push_back(item.id);
  return ids;
}

TEST(NewsItems, IdRuleAppliesToTheIdAsReceived) {
  struct Case {
    std::string id;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"patch-12", true},    {"2", true},          {std::string(64, 'a'), true},  {"a-", true}, {"Patch-12", false},
      {" patch-12", false},  {"-patch", false},    {std::string(65, 'a'), false}, {"", false},  {"patch_12", false},
      {"p\u00e4tch", false}, {"patch-12 ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    log::Capture capture;
    auto news = news_of(fmt::format(R"([{{"id":"{}","title":"T"}}])", c.id));
    EXPECT_EQ(news.size(), c.taken ? 1u : 0u);
    EXPECT_THAT(warnings(capture), IsEmpty());
  }
}

TEST(NewsItems, UnreadableEntriesAreDroppedWithAWarning) {
  struct Case {
    std::string_view entry;
    std::string_view mentions;
  };
  const std::vector<Case> cases = {
      {R"({"id":"a"})", "missing field `title`"},
      {R"({"title":"T"})", "missing field `id`"},
      {R"({"id":"a","title":5})", "invalid type"},
      {R"({"id":5,"title":"T"})", "invalid type"},
      {R"({"id":"a","title":"T","pinned":"true"})", "invalid type"},
      {R"({"id":"a","title":"T","body":["ok",3]})", "invalid type"},
      {R"({"id":"a","title":"T","body":"one"})", "invalid type"},
      {R"({"id":"a","title":"T","summary":{}})", "invalid type"},
      {R"(["a","T",null,null,null,null,null,false,false,null,"surplus"])", "trailing"},
      {R"(["a"])", "struct RawNews"},
      {"5", "struct RawNews"},
      {R"("news")", "struct RawNews"},
      {"null", "struct RawNews"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    log::Capture capture;
    EXPECT_THAT(news_of(fmt::format("[{}]", c.entry)), IsEmpty());
    const auto messages = warnings(capture);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_THAT(messages[0], ::testing::StartsWith("news item ignored: "));
    EXPECT_THAT(messages[0], HasSubstr(c.mentions));
    EXPECT_THAT(messages[0], Not(HasSubstr(" at line ")));
  }
}

TEST(NewsItems, TitleRulesAndSilentDrops) {
  log::Capture capture;
  auto news = news_of(R"([
    {"id":"blank","title":"   "},
    {"id":"bell","title":"\u0007"},
    {"id":"long","title":")" +
                      std::string(130, 'x') + R"("}
  ])");
  ASSERT_EQ(news.size(), 2u);
  EXPECT_EQ(news[0].id, "bell");
  EXPECT_EQ(news[0].title, "");
  EXPECT_EQ(news[1].title, std::string(120, 'x'));
  EXPECT_THAT(warnings(capture), IsEmpty());
}

TEST(NewsItems, IdsAreClaimedBeforeTheTitleIsJudged) {
  EXPECT_THAT(ids_of(news_of(R"([{"id":"patch-12","title":"one"},{"id":"patch-12","title":"two"}])")),
              ElementsAre("patch-12"));
  EXPECT_EQ(news_of(R"([{"id":"patch-12","title":"one"},{"id":"patch-12","title":"two"}])")[0].title, "one");
  EXPECT_THAT(news_of(R"([{"id":"patch-12","title":"   "},{"id":"patch-12","title":"two"}])"), IsEmpty());
  // An unreadable entry claims nothing.
  EXPECT_THAT(ids_of(news_of(R"([{"id":"a","title":1},{"id":"a","title":"ok"}])")), ElementsAre("a"));
}

TEST(NewsItems, ARepeatedKeyInsideAnEntryCountsWithItsLastValue) {
  log::Capture capture;
  auto news = news_of(R"([{"id":"a","title":5,"title":"later","pinned":"x","pinned":true}])");
  ASSERT_EQ(news.size(), 1u);
  EXPECT_EQ(news[0].title, "later");
  EXPECT_TRUE(news[0].pinned);
  EXPECT_THAT(warnings(capture), IsEmpty());
  // The later value is the one judged, also when it is the bad one.
  EXPECT_THAT(news_of(R"([{"id":"a","title":"first","title":5}])"), IsEmpty());
}

TEST(NewsItems, FieldsAreCleanedAndDefaulted) {
  auto news = news_of(R"([{
    "id":"n1", "title":"  Big\tpatch  ", "summary":")" +
                      std::string(310, 's') + R"(",
    "body":["  ","one","","two"], "url":"  https://News.Tarnby.Test/p?id=3#top ",
    "tag":")" + std::string(30, 't') +
                      R"(", "published_at":" 2024-05-01T10:00:00Z ",
    "unknown":{"deep":[1,2,3]}
  }, {"id":"n2","title":"T","summary":null,"body":null,"url":"http://news.tarnby.test/","tag":"  ",
      "pinned":null,"featured":true}])");
  ASSERT_EQ(news.size(), 2u);
  EXPECT_EQ(news[0].title, "Bigpatch");
  EXPECT_EQ(news[0].summary, std::string(300, 's'));
  EXPECT_THAT(news[0].body, ElementsAre("one", "two"));
  EXPECT_EQ(news[0].url, "https://news.tarnby.test/p?id=3#top");
  EXPECT_EQ(news[0].tag, std::string(24, 't'));
  EXPECT_EQ(news[0].published_at, " 2024-05-01T10:00:00Z ");
  EXPECT_FALSE(news[0].pinned);
  EXPECT_FALSE(news[0].featured);

  EXPECT_EQ(news[1].summary, std::nullopt);
  EXPECT_THAT(news[1].body, IsEmpty());
  EXPECT_EQ(news[1].url, std::nullopt);
  EXPECT_EQ(news[1].tag, std::nullopt);
  EXPECT_FALSE(news[1].pinned);
  EXPECT_TRUE(news[1].featured);
}

TEST(NewsItems, BodyKeepsTheFirstThirtyKeptParagraphs) {
  std::string body;
  for (int i = 0; i < 40; ++i) body += fmt::format("{}\"p{}\"", i == 0 ? "" : ",", i);
  auto news = news_of(fmt::format(R"([{{"id":"a","title":"T","body":["", "  ",{}]}}])", body));
  ASSERT_EQ(news.size(), 1u);
  ASSERT_EQ(news[0].body.size(), 30u);
  EXPECT_EQ(news[0].body.front(), "p0");
  EXPECT_EQ(news[0].body.back(), "p29");
  auto long_paragraph = news_of(fmt::format(R"([{{"id":"a","title":"T","body":["{}"]}}])", std::string(2100, 'b')));
  EXPECT_EQ(long_paragraph.at(0).body.at(0).size(), 2000u);
}

TEST(NewsItems, ArrayFormListsValuesByPosition) {
  auto news = news_of(R"([["a","Title",null,["p"],null,null,"tag",true], ["b","Only title"]])");
  ASSERT_EQ(news.size(), 2u);
  EXPECT_THAT(news[0].body, ElementsAre("p"));
  EXPECT_EQ(news[0].tag, "tag");
  EXPECT_TRUE(news[0].pinned);
  EXPECT_FALSE(news[0].featured);
  EXPECT_EQ(news[1].title, "Only title");
}

TEST(NewsItems, ImageMustBeAContentNameUnderTheFilesBase) {
  struct Case {
    std::string image;
    bool kept;
  };
  const std::string base(kBase);
  const std::vector<Case> cases = {
      {base + "/news/00ff00ff00ff00ff.png", true},
      {base + "/news/00ff00ff00ff00ff.jpg", true},
      {base + "/news/00ff00ff00ff00ff.webp", true},
      {base + "/news/0123456789abcdef.avif", true},
      {base + "/news/00FF00ff00ff00ff.png", false},
      {base + "/news/00ff00ff00ff00f.png", false},
      {base + "/news/00ff00ff00ff00ff0.png", false},
      {base + "/news/00ff00ff00ff00fg.png", false},
      {base + "/news/00ff00ff00ff00ff.jpeg", false},
      {base + "/news/00ff00ff00ff00ff.PNG", false},
      {base + "/news/00ff00ff00ff00ff.png?v=2", false},
      {base + "/news/00ff00ff00ff00ff.png#x", false},
      {base + "/news/00ff00ff00ff00ff", false},
      {base + "/news/00ff00ff00ff00ff.", false},
      {base + "/news/00ff00ff00ff00ffpng", false},
      {" " + base + "/news/00ff00ff00ff00ff.png", false},
      {base + "/news/00ff00ff00ff00ff.png ", false},
      {base + "/news//00ff00ff00ff00ff.png", false},
      {base + "/NEWS/00ff00ff00ff00ff.png", false},
      {base + "news/00ff00ff00ff00ff.png", false},
      {"https://files.pinewick.test/gamex/news/00ff00ff00ff00ff.png", false},
      {"https://cdn.pinewick.test/game/news/00ff00ff00ff00ff.png", false},
      {"HTTPS://files.pinewick.test/game/news/00ff00ff00ff00ff.png", false},
      {"/news/00ff00ff00ff00ff.png", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    auto news = news_of(fmt::format(R"([{{"id":"a","title":"T","image":"{}"}}])", c.image));
    ASSERT_EQ(news.size(), 1u);
    EXPECT_EQ(news[0].image, c.kept ? std::optional<std::string>(c.image) : std::nullopt);
  }
}

// ---- Links ----

std::vector<Link> links_of(std::string_view entries, std::size_t allowed = kMaxLinks) {
  auto tree = json::parse(entries);
  EXPECT_TRUE(tree.has_value()) << tree.error().text();
  if (!tree) return {};
  Entries remaining(tree->items);
  std::set<std::string> seen;
  std::vector<Link> out;
  while (auto link = next_link(remaining, seen, allowed)) out.push_back(std::move(*link));
  return out;
}

TEST(Links, BadEntriesAreDroppedSilently) {
  log::Capture capture;
  auto links = links_of(R"([
    {"id":"no-url","label":"L"},
    {"id":"http","label":"L","url":"http://tarnby.test/"},
    {"id":"blank","label":"  ","url":"https://tarnby.test/"},
    {"id":"Upper","label":"L","url":"https://tarnby.test/"},
    {"id":")" + std::string(33, 'a') +
                        R"(","label":"L","url":"https://tarnby.test/"},
    {"id":"num","label":5,"url":"https://tarnby.test/"},
    7,
    {"id":"ok","label":"  Forum\u0007  ","detail":null,"url":" https://Forum.Tarnby.Test "},
    {"id":"ok","label":"Again","url":"https://tarnby.test/"},
    {"id":")" + std::string(32, 'b') +
                        R"(","label":")" + std::string(50, 'l') + R"(","detail":")" + std::string(70, 'd') +
                        R"(","url":"https://tarnby.test/x?y#z"},
    ["arr","Array form",null,"https://tarnby.test/a"]
  ])");
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0], (Link{"ok", "Forum", std::nullopt, "https://forum.tarnby.test/"}));
  EXPECT_EQ(links[1].label, std::string(40, 'l'));
  EXPECT_EQ(links[1].detail, std::string(60, 'd'));
  EXPECT_EQ(links[1].url, "https://tarnby.test/x?y#z");
  EXPECT_EQ(links[2].id, "arr");
  EXPECT_THAT(capture.records(), IsEmpty());
}

TEST(Links, IdIsClaimedBeforeLabelAndUrl) {
  EXPECT_THAT(links_of(R"([{"id":"a","label":" ","url":"https://t.test/"},
                           {"id":"a","label":"L","url":"https://t.test/"}])"),
              IsEmpty());
  EXPECT_THAT(links_of(R"([{"id":"a","label":"L","url":"http://t.test/"},
                           {"id":"a","label":"L","url":"https://t.test/"}])"),
              IsEmpty());
}

TEST(Links, StopAtTheAllowedCountWithoutLookingFurther) {
  auto links = links_of(R"([{"id":"a","label":"A","url":"https://t.test/"},
                            {"id":"b","label":"B","url":"https://t.test/"}])",
                        1);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].id, "a");
}

// ---- Limits counted over accepted entries ----

std::string news_entries(int invalid, int valid) {
  std::string out;
  for (int i = 0; i < invalid; ++i) out += fmt::format(R"({{"id":"bad-{}","title":"  "}},)", i);
  for (int i = 0; i < valid; ++i) out += fmt::format(R"({{"id":"n{}","title":"T{}"}},)", i, i);
  if (!out.empty()) out.pop_back();
  return "[" + out + "]";
}

std::string link_entries(int invalid, int valid) {
  std::string out;
  for (int i = 0; i < invalid; ++i) out += fmt::format(R"({{"id":"bad-{}","label":"L","url":"http://t.test/"}},)", i);
  for (int i = 0; i < valid; ++i) out += fmt::format(R"({{"id":"l{}","label":"L","url":"https://t.test/"}},)", i);
  if (!out.empty()) out.pop_back();
  return "[" + out + "]";
}

TEST(ChannelConfigLimits, CountAcceptedEntriesOnly) {
  struct Case {
    int invalid_news, valid_news, invalid_links, valid_links;
    std::size_t news, links;
  };
  const std::vector<Case> cases = {
      {0, 60, 0, 20, 50, 16},
      {30, 60, 30, 20, 50, 16},
      {0, 3, 0, 2, 3, 2},
      {0, 50, 0, 16, 50, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {} {}", c.invalid_news, c.valid_news, c.invalid_links, c.valid_links));
    auto config = accepted(fmt::format(R"("news":{},"links":{})", news_entries(c.invalid_news, c.valid_news),
                                       link_entries(c.invalid_links, c.valid_links)));
    ASSERT_EQ(config.news.size(), c.news);
    ASSERT_EQ(config.links.size(), c.links);
    EXPECT_EQ(config.news.front().id, "n0");
    EXPECT_EQ(config.news.back().id, fmt::format("n{}", c.news - 1));
    EXPECT_EQ(config.links.back().id, fmt::format("l{}", c.links - 1));
  }
}

TEST(ChannelConfigLimits, EntriesAfterTheFiftiethItemAreNotExamined) {
  log::Capture capture;
  std::string entries = news_entries(0, 50);
  entries.back() = ',';
  entries += R"({"id":"unreadable"}])";
  auto config = accepted(fmt::format(R"("news":{})", entries));
  EXPECT_EQ(config.news.size(), 50u);
  EXPECT_THAT(warnings(capture), IsEmpty());
}

// ---- The document ----

struct RefusalCase {
  std::string body;
  std::string_view code;
  std::string_view details;  // a part of the details
};

TEST(ParseChannelConfig, RefusesTheWholeDocument) {
  const std::string base = R"("schema":1,"channel":"live","files_base_url":"https://files.pinewick.test/game")";
  const std::vector<RefusalCase> cases = {
      {"", "invalid_config", "line"},
      {"  \n\t ", "invalid_config", "line"},
      {doc() + " x", "invalid_config", "trailing characters"},
      {doc() + doc(), "invalid_config", "trailing characters"},
      {"5", "invalid_config", "struct RawConfig"},
      {R"("config")", "invalid_config", "struct RawConfig"},
      {"{", "invalid_config", "line 1"},
      {"{}", "invalid_config", "schema 0"},
      {R"({"schema":0,"channel":"live"})", "invalid_config", "schema 0"},
      {R"({"schema":null})", "invalid_config", "invalid type: null"},
      {R"({"schema":"1"})", "invalid_config", "invalid type"},
      {R"({"schema":4294967296})", "invalid_config", "line 1"},
      {R"({"schema":-1})", "invalid_config", "line 1"},
      {R"({"schema":1})", "invalid_config", "config is for channel \"\", expected live"},
      {R"({"schema":1,"channel":"beta"})", "invalid_config", "config is for channel \"beta\", expected live"},
      {R"({"schema":1,"channel":"Live"})", "invalid_config", "config is for channel \"Live\", expected live"},
      {R"({"schema":1,"channel":5})", "invalid_config", "invalid type"},
      {R"({"schema":1,"channel":"live"})", "untrusted_url", ": relative URL without a base"},
      {R"({"schema":1,"channel":"live","files_base_url":"  "})", "untrusted_url", ": relative URL without a base"},
      {R"({"schema":1,"channel":"live","files_base_url":"https://evil.test/"})", "untrusted_url",
       "host is not allowlisted"},
      {"{" + base + R"(,"schema":1})", "invalid_config", "duplicate field `schema`"},
      {"{" + base + R"(,"news":[],"news":[]})", "invalid_config", "duplicate field `news`"},
      {"{" + base + R"(,"download":{"concurrency":1,"concurrency":2}})", "invalid_config",
       "duplicate field `concurrency`"},
      {"{" + base + R"(,"auth":{"login_url":null,"login_url":null}})", "invalid_config", "duplicate field `login_url`"},
      {"{" + base + R"(,"release":{"version":"1.0.0","seq":1,"seq":1}})", "invalid_config", "duplicate field `seq`"},
      {"{" + base + R"(,"poll_interval_secs":600.0})", "invalid_config", "invalid type"},
      {"{" + base + R"(,"poll_interval_secs":6e2})", "invalid_config", "invalid type"},
      {"{" + base + R"(,"poll_interval_secs":-1})", "invalid_config", "invalid"},
      {"{" + base + R"(,"poll_interval_secs":"600"})", "invalid_config", "invalid type"},
      {"{" + base + R"(,"poll_interval_secs":18446744073709551616})", "invalid_config", "invalid"},
      {"{" + base + R"(,"download":{"concurrency":-5}})", "invalid_config", "invalid"},
      {"{" + base + R"(,"download":[]  ,"x":1, "download":null})", "invalid_config", "duplicate field `download`"},
      {"{" + base + R"(,"download":5})", "invalid_config", "struct RawDownload"},
      {"{" + base + R"(,"download":[1,2]})", "invalid_config", "trailing"},
      {"{" + base + R"(,"maintenance":{"active":"yes"}})", "invalid_config", "invalid type"},
      {"{" + base + R"(,"launcher":{"min_version":1}})", "invalid_config", "invalid type"},
      {"{" + base + R"(,"news":{}})", "invalid_config", "invalid type: map"},
      {"{" + base + R"(,"links":"x"})", "invalid_config", "invalid type"},
      {"{" + base + R"(,"release":{"seq":1}})", "invalid_config", "missing field `version`"},
      {"{" + base + R"(,"release":{"version":"1.0.0"}})", "invalid_config", "missing field `seq`"},
      {"{" + base + R"(,"release":{"version":null,"seq":1}})", "invalid_config", "invalid type: null"},
      {"{" + base + R"(,"release":{"version":"1.0.0","seq":1.0}})", "invalid_config", "invalid type"},
      {"{" + base + R"(,"release":{"version":"1.0.0","seq":1e0}})", "invalid_config", "invalid type"},
      {"{" + base + R"(,"release":{"version":"1.0.0","seq":99999999999999999999}})", "invalid_config", "invalid"},
      {"{" + base + R"(,"release":{"version":"1.0.0","seq":1,"platforms":null}})", "invalid_config",
       "invalid type: null"},
      {"{" + base + R"(,"release":{"version":"1.0.0","seq":1,"platforms":[]}})", "invalid_config", "invalid type"},
      {"{" + base + R"(,"release":["1.0.0"]})", "invalid_config", "struct RawRelease with 6 elements"},
      {"{" + base + R"(,"release":[]})", "invalid_config", "struct RawRelease with 6 elements"},
      {R"([1,"live","https://files.pinewick.test/game",null,null,null,null,null,null,null,null,"surplus"])",
       "invalid_config", "trailing"},
      {"{" + base + R"(,"x":")" + "\xff" + R"("})", "invalid_config", "line 1"},
      {"{" + base + R"(,"x":)" + std::string(500, '[') + std::string(500, ']') + "}", "invalid_config", "line 1"},
      {"{" + base + R"(,"auth":{"login_url":"http://auth.pinewick.test/"}})", "untrusted_url",
       R"("http://auth.pinewick.test/": scheme must be https)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 200));
    log::Capture capture;
    auto parsed = parse(c.body);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().code, c.code);
    EXPECT_THAT(parsed.error().details, HasSubstr(c.details));
    EXPECT_EQ(parsed.error().retryable, false);
    EXPECT_EQ(parsed.error().kind, ErrorKind::InvalidData);
  }
}

TEST(ParseChannelConfig, JsonFaultsCarryLineAndColumn) {
  auto parsed = parse("{\n  \"schema\": 1,\n  \"schema\": 1\n}");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().message, "The server sent an invalid configuration.");
  EXPECT_THAT(parsed.error().details, ::testing::MatchesRegex("duplicate field `schema` at line 3 column [0-9]+"));
}

TEST(ParseChannelConfig, RefusalStopsLaterWarnings) {
  log::Capture capture;
  auto parsed = parse(R"({"schema":1,"channel":"live","launcher":{"min_version":"v1"},
                          "release":{"version":"bad","seq":0}})");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().code, "untrusted_url");
  EXPECT_THAT(warnings(capture), IsEmpty());
}

TEST(ParseChannelConfig, LoginAddressUnderAPolicyFailsWithItsLabel) {
  auto parsed = parse(doc(R"("auth":{"login_url":" https://user:pw@auth.pinewick.test/login?next=1 "})"));
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().message, "The server sent an untrusted login address.");
  EXPECT_EQ(parsed.error().details, R"("https://***@auth.pinewick.test/login": credentials are not allowed)");
  auto permissive = parse(doc(R"("auth":{"login_url":"http://auth.pinewick.test/"})"), permissive_policy());
  ASSERT_TRUE(permissive.has_value()) << permissive.error().text();
  EXPECT_EQ(permissive->login_url, "http://auth.pinewick.test/");
}

TEST(ParseChannelConfig, NewerSchemaIsReadWithAWarning) {
  log::Capture capture;
  auto parsed = parse(R"({"schema":7,"channel":"live","files_base_url":"https://files.pinewick.test/game"})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  EXPECT_EQ(parsed->schema, 7u);
  EXPECT_THAT(warnings(capture), ElementsAre("config schema 7 is newer than 1; reading known fields only"));
}

TEST(ParseChannelConfig, ClampsPollIntervalAndConcurrency) {
  struct Case {
    std::string members;
    std::uint64_t poll, concurrency;
  };
  const std::vector<Case> cases = {
      {"", 600, 64},
      {R"("poll_interval_secs":null,"download":null)", 600, 64},
      {R"("poll_interval_secs":0)", 60, 64},
      {R"("poll_interval_secs":59)", 60, 64},
      {R"("poll_interval_secs":60)", 60, 64},
      {R"("poll_interval_secs":61)", 61, 64},
      {R"("poll_interval_secs":86400)", 86400, 64},
      {R"("poll_interval_secs":100000)", 86400, 64},
      {R"("poll_interval_secs":18446744073709551615)", 86400, 64},
      {R"("download":{})", 600, 64},
      {R"("download":{"concurrency":null})", 600, 64},
      {R"("download":[])", 600, 64},
      {R"("download":{"concurrency":0})", 600, 1},
      {R"("download":{"concurrency":1})", 600, 1},
      {R"("download":{"concurrency":256})", 600, 256},
      {R"("download":{"concurrency":1000})", 600, 256},
      {R"("download":[7])", 600, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    auto config = accepted(c.members);
    EXPECT_EQ(config.poll_interval_secs, c.poll);
    EXPECT_EQ(config.download_concurrency, c.concurrency);
  }
}

TEST(ParseChannelConfig, StoresAddressesNormalised) {
  struct Case {
    std::string files_base_url;
    std::optional<std::string> login_url;  // as given; none: no auth member
    std::string stored_base;
    std::optional<std::string> stored_login;
  };
  const std::vector<Case> cases = {
      {"https://files.pinewick.test/game///", std::nullopt, "https://files.pinewick.test/game", std::nullopt},
      {"  HTTPS://Files.Pinewick.Test:443  ", "   ", "https://files.pinewick.test", std::nullopt},
      {"https://files.pinewick.test/a/../b/", "https://auth.pinewick.test/", "https://files.pinewick.test/b",
       "https://auth.pinewick.test/"},
      {"https://files.pinewick.test", "\u3000https://Auth.Pinewick.Test/login/\u00a0", "https://files.pinewick.test",
       "https://auth.pinewick.test/login/"},
      {"https://files.pinewick.test", "", "https://files.pinewick.test", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files_base_url);
    log::Capture capture;
    nlohmann::json document = {{"schema", 1}, {"channel", "live"}, {"files_base_url", c.files_base_url}};
    if (c.login_url) document["auth"] = {{"login_url", *c.login_url}};
    auto parsed = parse(document.dump());
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    EXPECT_EQ(parsed->files_base_url, c.stored_base);
    EXPECT_EQ(parsed->login_url, c.stored_login);
    EXPECT_THAT(warnings(capture), IsEmpty());
  }
  EXPECT_EQ(accepted(R"("auth":{})").login_url, std::nullopt);
  EXPECT_EQ(accepted(R"("auth":null)").login_url, std::nullopt);
}

TEST(ParseChannelConfig, MaintenanceNotice) {
  auto bare = accepted(R"("maintenance":{"active":true})");
  EXPECT_TRUE(bare.maintenance.active);
  EXPECT_EQ(bare.maintenance.message, std::nullopt);
  auto long_message = accepted(fmt::format(R"("maintenance":{{"message":"  {}\t"}})", std::string(600, 'm')));
  EXPECT_FALSE(long_message.maintenance.active);
  EXPECT_EQ(long_message.maintenance.message, std::string(500, 'm'));
  EXPECT_EQ(accepted(R"("maintenance":{"message":"   "})").maintenance.message, std::nullopt);
  EXPECT_EQ(accepted(R"("maintenance":[false,"Back soon"])").maintenance.message, "Back soon");
}

TEST(ParseChannelConfig, LauncherVersionsAreTrimmedOrDroppedWithAWarning) {
  struct Case {
    std::string min_version;  // JSON text of the value
    std::optional<std::string> parsed;
    std::string_view warning_start;  // empty: no warning
  };
  const std::vector<Case> cases = {
      {R"("  1.2.3 ")", "1.2.3", {}},
      {R"("\u00a01.2.3-rc.1+b5\u3000")", "1.2.3-rc.1+b5", {}},
      {"null", std::nullopt, {}},
      {R"("v1.2.3")", std::nullopt, "config launcher.min_version \"v1.2.3\" ignored: "},
      {R"("1.2")", std::nullopt, "config launcher.min_version \"1.2\" ignored: "},
      {R"("")", std::nullopt, "config launcher.min_version \"\" ignored: "},
      {R"("   ")", std::nullopt, "config launcher.min_version \"   \" ignored: "},
      {R"(" 01.2.3")", std::nullopt, "config launcher.min_version \" 01.2.3\" ignored: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.min_version);
    log::Capture capture;
    auto config = accepted(fmt::format(R"("launcher":{{"min_version":{},"latest_version":"2.0.0"}})", c.min_version));
    EXPECT_EQ(config.min_launcher_version.has_value(), c.parsed.has_value());
    if (c.parsed && config.min_launcher_version) {
      EXPECT_EQ(config.min_launcher_version->to_string(), *c.parsed);
    }
    ASSERT_TRUE(config.latest_launcher_version.has_value());
    EXPECT_EQ(config.latest_launcher_version->to_string(), "2.0.0");
    const auto messages = warnings(capture);
    if (c.warning_start.empty()) {
      EXPECT_THAT(messages, IsEmpty());
    } else {
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_THAT(messages[0], ::testing::StartsWith(std::string(c.warning_start)));
      EXPECT_GT(messages[0].size(), c.warning_start.size());
    }
  }
}

TEST(ParseChannelConfig, UnknownKeysAreIgnoredEverywhere) {
  log::Capture capture;
  auto config = accepted(fmt::format(
      R"("extra":{{"a":[1,2,{{"b":null}}]}},"download":{{"concurrency":8,"x":1,"x":2}},
         "maintenance":{{"active":false,"y":"z"}},"launcher":{{"beta":true}},"auth":{{"other":5}},
         "release":{{"version":"1.0.0","seq":3,"extra":[],"platforms":{{"linux-x86_64":{}}}}},
         "news":[{{"id":"a","title":"T","extra":1}}],"links":[{{"id":"l","label":"L","url":"https://t.test/","z":0}}])",
      R"({"manifest_sha256":")" + std::string(kHash) +
          R"(","manifest_size":1,"download_size":2,"install_size":3,"more":1})"));
  EXPECT_EQ(config.download_concurrency, 8u);
  ASSERT_TRUE(config.release.has_value());
  EXPECT_EQ(config.release->platforms.size(), 1u);
  EXPECT_EQ(config.news.size(), 1u);
  EXPECT_EQ(config.links.size(), 1u);
  EXPECT_THAT(warnings(capture), IsEmpty());
}

TEST(ParseChannelConfig, ArrayFormOfTheWholeDocument) {
  auto parsed = parse(R"([1,"live","https://files.pinewick.test/game",120,[3]])");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  EXPECT_EQ(parsed->poll_interval_secs, 120u);
  EXPECT_EQ(parsed->download_concurrency, 3u);
}

// ---- Release ----

TEST(Release, SequenceNumberBounds) {
  struct Case {
    std::string_view seq;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"0", false},
      {"1", true},
      {"9007199254740991", true},
      {"9007199254740992", false},
      {"18446744073709551615", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seq);
    log::Capture capture;
    auto config = accepted(fmt::format(R"("release":{{"version":"1.0.0","seq":{}}})", c.seq));
    EXPECT_EQ(config.release.has_value(), c.kept);
    if (c.kept) {
      EXPECT_THAT(warnings(capture), IsEmpty());
    } else {
      EXPECT_THAT(warnings(capture),
                  ElementsAre(fmt::format("config release for live ignored: version \"1.0.0\" seq {}", c.seq)));
    }
  }
}

TEST(Release, VersionIsTakenUntrimmedUnlikeLauncherVersions) {
  log::Capture capture;
  auto config = accepted(R"("launcher":{"min_version":" 1.0.0"},"release":{"version":" 1.0.0","seq":5})");
  EXPECT_FALSE(config.release.has_value());
  ASSERT_TRUE(config.min_launcher_version.has_value());
  EXPECT_THAT(warnings(capture), ElementsAre("config release for live ignored: version \" 1.0.0\" seq 5"));
}

TEST(Release, OneWarningForBadVersionAndSeqAndNoPlatformWarnings) {
  log::Capture capture;
  auto config = accepted(R"("release":{"version":"v1","seq":0,"platforms":{"linux-x86_64":{"manifest_size":0}}})");
  EXPECT_FALSE(config.release.has_value());
  EXPECT_THAT(warnings(capture), ElementsAre("config release for live ignored: version \"v1\" seq 0"));
}

TEST(Release, DefaultsAndCleanedNotes) {
  struct Case {
    std::string members;
    std::string notes;
    bool required;
  };
  const std::vector<Case> cases = {
      {"", "", true},
      {R"(,"notes":null,"required":null)", "", true},
      {R"(,"notes":"   ","required":false)", "", false},
      {R"(,"notes":"  Fixes\tand\u0000more\n ","required":true)", "Fixesandmore", true},
      {fmt::format(R"(,"notes":"{}")", std::string(10005, 'n')), std::string(10000, 'n'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members.substr(0, 60));
    auto config = accepted(release_with(c.members));
    ASSERT_TRUE(config.release.has_value());
    EXPECT_EQ(config.release->notes, c.notes);
    EXPECT_EQ(config.release->required, c.required);
    EXPECT_THAT(config.release->platforms, IsEmpty());
    EXPECT_EQ(config.release->version, "1.4.0");
    EXPECT_EQ(config.release->seq, 7u);
  }
  auto published = accepted(release_with(R"(,"published_at":" not a date ")"));
  EXPECT_EQ(published.release->published_at, " not a date ");
}

TEST(Release, ArrayFormTakesDefaultsAfterSeq) {
  auto config = accepted(R"("release":["2.0.0-beta.1",9])");
  ASSERT_TRUE(config.release.has_value());
  EXPECT_EQ(config.release->version, "2.0.0-beta.1");
  EXPECT_TRUE(config.release->required);
}

TEST(Release, PlatformEntriesAreJudgedOneByOne) {
  struct Case {
    std::string entry;
    std::optional<std::string> warning;  // none: accepted
  };
  const std::string upper(64, 'A');
  const std::vector<Case> cases = {
      {platform(), std::nullopt},
      {platform(kHash, "1"), std::nullopt},
      {platform(kHash, "8388608"), std::nullopt},
      {platform(kHash, "0"), "release platform \"p\" ignored: manifest size out of range"},
      {platform(kHash, "8388609"), "release platform \"p\" ignored: manifest size out of range"},
      {platform(kHash, "1024.0"), "release platform \"p\" ignored: invalid type: floating point"},
      {platform(kHash, "-1"), "release platform \"p\" ignored: invalid"},
      {platform(upper), "release platform \"p\" ignored: expected 64 lowercase hex chars"},
      {platform(kHash.substr(1)), "release platform \"p\" ignored: expected 64 lowercase hex chars"},
      {platform(std::string(kHash) + "0"), "release platform \"p\" ignored: expected 64 lowercase hex chars"},
      {platform(std::string(kHash.substr(1)) + "g"), "release platform \"p\" ignored: expected 64 lowercase hex chars"},
      {R"({"manifest_sha256":5,"manifest_size":1,"download_size":1,"install_size":1})",
       "release platform \"p\" ignored: invalid type: integer `5`"},
      {R"({"manifest_sha256":")" + std::string(kHash) + R"(","manifest_size":1,"download_size":1})",
       "release platform \"p\" ignored: missing field `install_size`"},
      {R"({"manifest_sha256":")" + std::string(kHash) +
           R"(","manifest_size":0,"manifest_size":2,"download_size":1,"install_size":1,"note":"x"})",
       std::nullopt},
      {R"([")" + std::string(kHash) + R"(",1,2,3])", std::nullopt},
      {R"([")" + std::string(kHash) + R"(",1,2])",
       "release platform \"p\" ignored: invalid length 3, expected struct PlatformBuild with 4 elements"},
      {R"([")" + std::string(kHash) + R"(",1,2,3,4])", "release platform \"p\" ignored: trailing"},
      {"null", "release platform \"p\" ignored: invalid type: null"},
      {R"("x")", "release platform \"p\" ignored: invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    log::Capture capture;
    auto config =
        accepted(release_with(fmt::format(R"(,"platforms":{{"p":{},"q":{}}})", c.entry, platform(kHash, "77"))));
    ASSERT_TRUE(config.release.has_value());
    EXPECT_EQ(config.release->platforms.count("q"), 1u);
    EXPECT_EQ(config.release->platforms.count("p"), c.warning ? 0u : 1u);
    const auto messages = warnings(capture);
    if (!c.warning) {
      EXPECT_THAT(messages, IsEmpty());
      continue;
    }
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_THAT(messages[0], ::testing::StartsWith(*c.warning));
    EXPECT_THAT(messages[0], Not(HasSubstr(" at line ")));
  }
}

TEST(Release, PlatformFieldsAreStored) {
  auto config = accepted(release_with(fmt::format(R"(,"platforms":{{"linux-x86_64":{}}})", platform())));
  const PlatformBuild& build = config.release->platforms.at("linux-x86_64");
  EXPECT_EQ(util::hex_lower(build.manifest_sha256), kHash);
  EXPECT_EQ(build.manifest_size, 1024u);
  EXPECT_EQ(build.download_size, 5u);
  EXPECT_EQ(build.install_size, 9u);
}

TEST(Release, TheLaterOfTwoEqualPlatformKeysIsJudged) {
  log::Capture capture;
  auto later_good = accepted(release_with(
      fmt::format(R"(,"platforms":{{"linux-x86_64":{},"linux-x86_64":{}}})", platform(kHash, "0"), platform())));
  EXPECT_EQ(later_good.release->platforms.count("linux-x86_64"), 1u);
  EXPECT_THAT(warnings(capture), IsEmpty());
  auto later_bad = accepted(release_with(
      fmt::format(R"(,"platforms":{{"linux-x86_64":{},"linux-x86_64":{}}})", platform(), platform(kHash, "0"))));
  EXPECT_THAT(later_bad.release->platforms, IsEmpty());
}

TEST(Release, PlatformWarningsComeInAscendingByteOrderOfKeys) {
  log::Capture capture;
  auto config = accepted(release_with(R"(,"platforms":{"b":1,"\u00e9":1,"a":1,"B":1,"ab":1})"));
  EXPECT_THAT(config.release->platforms, IsEmpty());
  const auto messages = warnings(capture);
  std::vector<std::string> keys;
  const std::string_view prefix = "release platform \"";
  for (const auto& m : messages) keys.push_back(m.substr(prefix.size(), m.find("\" ignored") - prefix.size()));
  EXPECT_THAT(keys, ElementsAre("B", "a", "ab", "b", "\u00e9"));
}

TEST(PlatformBuildLookup, FindsTheExactKeyOrGivesNoBuild) {
  auto config = accepted(release_with(fmt::format(R"(,"platforms":{{"linux-x86_64":{},"linux-x86":{}}})",
                                                  platform(kHash, "10"), platform(kHash, "20"))));
  auto found = platform_build("linux-x86_64", config);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->build.manifest_size, 10u);
  EXPECT_EQ(found->release.seq, 7u);
  auto ok = error::ok_or_no_build(found);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->build.manifest_size, 10u);

  for (std::string_view key : {"Linux-x86_64", "linux-x86_64 ", "linux", ""}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(platform_build(key, config).has_value());
  }
  auto none = error::ok_or_no_build(platform_build("windows", config));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code, "no_build");
  EXPECT_EQ(none.error().kind, ErrorKind::Unavailable);

  EXPECT_FALSE(platform_build("linux-x86_64", accepted(release_with(R"(,"platforms":{})"))).has_value());
  EXPECT_FALSE(platform_build("linux-x86_64", accepted("")).has_value());
}

// ---- The JSON picture ----

TEST(ChannelConfigJson, UsesTheDocumentsFieldNames) {
  auto config = accepted(fmt::format(
      R"("maintenance":{{"active":true,"message":"Soon"}},"auth":{{"login_url":"https://auth.pinewick.test/in"}},
         "launcher":{{"min_version":"1.0.0","latest_version":"1.2.0+b1"}},
         {},"news":[{{"id":"n","title":"T","image":"https://files.pinewick.test/game/news/0000000000000000.png"}}],
         "links":[{{"id":"l","label":"L","url":"https://t.test/"}}])",
      release_with(fmt::format(R"(,"notes":"N","platforms":{{"linux-x86_64":{}}})", platform()))));
  const auto json = to_json(config);
  const nlohmann::ordered_json expected = nlohmann::ordered_json::parse(fmt::format(R"({{
    "schema":1,"channel":"live","files_base_url":"https://files.pinewick.test/game",
    "poll_interval_secs":600,"download_concurrency":64,
    "maintenance":{{"active":true,"message":"Soon"}},
    "login_url":"https://auth.pinewick.test/in",
    "min_launcher_version":"1.0.0","latest_launcher_version":"1.2.0+b1",
    "release":{{"version":"1.4.0","seq":7,"published_at":null,"notes":"N","required":true,
      "platforms":{{"linux-x86_64":{{"manifest_sha256":"{}","manifest_size":1024,"download_size":5,"install_size":9}}}}}},
    "news":[{{"id":"n","title":"T","summary":null,"body":[],"url":null,
      "image":"https://files.pinewick.test/game/news/0000000000000000.png","tag":null,"pinned":false,
      "featured":false,"published_at":null}}],
    "links":[{{"id":"l","label":"L","detail":null,"url":"https://t.test/"}}]
  }})",
                                                                                    kHash));
  EXPECT_EQ(json, expected);
  EXPECT_EQ(to_json(accepted(""))["release"], nullptr);
}

// ---- qcore on hostile documents ----

struct QcoreResult {
  int status = -1;
  std::string out;
};

QcoreResult run_qcore(const std::string& arguments) {
  QcoreResult result;
  const std::string command = std::string(QUARNELITH_QCORE_PATH) + " " + arguments + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

class QcoreParseConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("quarnelith-test-config-{}-{}", getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(std::string_view name, std::string_view content) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  nlohmann::json parse_config(const std::string& path, int expected_status) {
    auto result = run_qcore("parse-config --channel live --allowed pinewick.test " + path);
    EXPECT_EQ(result.status, expected_status) << result.out;
    auto json = nlohmann::json::parse(result.out, nullptr, false);
    EXPECT_FALSE(json.is_discarded()) << result.out;
    return json;
  }

  std::filesystem::path dir_;
};

TEST_F(QcoreParseConfig, HostileDocumentsGiveAClearErrorOrACleanConfig) {
  struct Case {
    std::string name;
    std::string body;
    std::string_view code;  // empty: accepted
  };
  std::string many_news = R"({"schema":1,"channel":"live","files_base_url":"https://files.pinewick.test/g","news":[)";
  for (int i = 0; many_news.size() < 10 * 1024 * 1024; ++i) {
    many_news += fmt::format(R"({{"id":"n{}","title":"Title {}","body":["{}"]}},)", i, i, std::string(200, 'b'));
  }
  many_news.back() = ']';
  many_news += "}";
  const std::vector<Case> cases = {
      {"deep-array.json", std::string(100000, '['), "invalid_config"},
      {"deep-object.json",
       R"({"schema":1,"x":)" +
           [] {
             std::string s;
             for (int i = 0; i < 50000; ++i) s += R"({"a":)";
             return s;
           }(),
       "invalid_config"},
      {"news.json", many_news, {}},
      {"utf8.json",
       doc(R"("news":[{"id":"a","title":")"
           "\xc3\x28"
           R"("}])"),
       "invalid_config"},
      {"surrogate.json", doc(R"("news":[{"id":"a","title":"\ud800"}])"), "invalid_config"},
      {"bom.json", "\xef\xbb\xbf" + doc(), "invalid_config"},
      {"nul.json", doc() + std::string(1, '\0'), "invalid_config"},
      {"huge-int.json", doc(R"("poll_interval_secs":)" + std::string(5000, '9')), "invalid_config"},
      {"huge-exp.json", doc(R"("poll_interval_secs":1e999999999)"), "invalid_config"},
      {"huge-seq.json", doc(R"("release":{"version":"1.0.0","seq":1e400})"), "invalid_config"},
      {"huge-size.json",
       doc(R"("release":{"version":"1.0.0","seq":1,"platforms":{"p":{"manifest_sha256":")" + std::string(kHash) +
           R"(","manifest_size":1e300,"download_size":99999999999999999999999,"install_size":0}}})"),
       {}},
      {"long-string.json", doc(R"("news":[{"id":"a","title":")" + std::string(3 * 1024 * 1024, 'x') + R"("}])"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto json = parse_config(write(c.name, c.body), c.code.empty() ? 0 : 1);
    if (c.code.empty()) {
      EXPECT_EQ(json["channel"], "live");
      if (c.name == "news.json") {
        EXPECT_EQ(json["news"].size(), 50u);
      }
      if (c.name == "long-string.json") {
        EXPECT_EQ(json["news"][0]["title"].get<std::string>().size(), 120u);
      }
    } else {
      EXPECT_EQ(json["code"], c.code);
      EXPECT_FALSE(json["details"].get<std::string>().empty());
    }
  }
}

TEST_F(QcoreParseConfig, PrintsTheConfigAndRefusals) {
  auto ok = parse_config(write("ok.json", doc(R"("download":{"concurrency":0})")), 0);
  EXPECT_EQ(ok["download_concurrency"], 1);
  EXPECT_EQ(ok["files_base_url"], kBase);
  auto other = parse_config(write("other.json", R"({"schema":1,"channel":"beta"})"), 1);
  EXPECT_EQ(other["details"], "config is for channel \"beta\", expected live");
  auto missing = run_qcore("parse-config --channel live --allowed pinewick.test " + (dir_ / "absent.json").string());
  EXPECT_EQ(missing.status, 1);
}

TEST(QcoreCheckUrl, PrintsTheUrlOrTheError) {
  auto ok = run_qcore("check-url --allowed ' Pinewick.Test. ' 'HTTPS://Cdn.Pinewick.Test:443/x'");
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(nlohmann::json::parse(ok.out), (nlohmann::json{{"url", "https://cdn.pinewick.test/x"}}));
  auto refused = run_qcore("check-url --allowed pinewick.test --label 'login address' 'http://cdn.pinewick.test/'");
  EXPECT_EQ(refused.status, 1);
  auto error = nlohmann::json::parse(refused.out);
  EXPECT_EQ(error["code"], "untrusted_url");
  EXPECT_EQ(error["message"], "The server sent an untrusted login address.");
  auto permissive = run_qcore("check-url --allowed pinewick.test --permissive 'http://cdn.pinewick.test/'");
  EXPECT_EQ(permissive.status, 0);
}

}  // namespace
}  // namespace quarnelith::config
