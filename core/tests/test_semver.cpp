/*
 * Runs the semantic-version parser over tables of accepted and refused text, then checks how
 * parsed versions compare. Accepted text must yield the right numbers and identifier counts and
 * print back unchanged, while refused text must carry a non-empty error. The precedence tests pass
 * parsed values to the comparison operators, where build metadata has no say in the order but
 * still counts for equality.
 */
#include <gtest/gtest.h>

#include "quarnelith/semver.hpp"

namespace quarnelith::semver {
namespace {

TEST(SemverParse, AcceptsTheStandardsForms) {
  // The last two fields are counts of dot-separated identifiers. "1.0.0-x-y-z.--" therefore has a
  // pre of 2, because hyphens belong to an identifier and only dots split it.
  struct Case {
    std::string_view text;
    std::uint64_t major, minor, patch;
    std::size_t pre, build;
  };
  const std::vector<Case> cases = {
      {"0.0.0", 0, 0, 0, 0, 0},
      {"1.2.3", 1, 2, 3, 0, 0},
      {"10.20.30", 10, 20, 30, 0, 0},
      {"1.0.0-alpha", 1, 0, 0, 1, 0},
      {"1.0.0-alpha.1", 1, 0, 0, 2, 0},
      {"1.0.0-0.3.7", 1, 0, 0, 3, 0},
      {"1.0.0-x.7.z.92", 1, 0, 0, 4, 0},
      {"1.0.0-x-y-z.--", 1, 0, 0, 2, 0},
      {"1.0.0-0A.is.legal", 1, 0, 0, 3, 0},
      {"1.0.0-alpha+001", 1, 0, 0, 1, 1},
      {"1.0.0+20130313144700", 1, 0, 0, 0, 1},
      {"1.0.0-beta+exp.sha.5114f85", 1, 0, 0, 1, 3},
      {"1.0.0+21AF26D3----117B344092BD", 1, 0, 0, 0, 1},
      {"18446744073709551615.0.0", 18446744073709551615ull, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
    EXPECT_EQ(v->pre.size(), c.pre);
    EXPECT_EQ(v->build.size(), c.build);
    EXPECT_EQ(v->to_string(), c.text);
  }
}

TEST(SemverParse, RefusesEverythingElse) {
  const std::vector<std::string_view> cases = {
      "",
      "1",
      "1.2",
      "1.2.3.4",
      "v1.2.3",
      "V1.2.3",
      " 1.2.3",
      "1.2.3 ",
      "01.2.3",
      "1.02.3",
      "1.2.03",
      "1.2.3-01",    // numeric pre-release identifier with a leading zero
      "1.2.3-",      // empty pre-release
      "1.2.3+",      // empty build
      "1.2.3-a..b",  // empty identifier
      "1.2.3-a.",    // trailing dot
      "1.2.3+a..b",
      "1.2.3-a_b",
      "1.2.3-\xc3\xa9",    // not ASCII
      "\xef\xbc\x91.2.3",  // full-width digit one
      "1.2.3+a+b",
      "-1.2.3",
      "+1.2.3",
      "1.-2.3",
      "a.b.c",
      "1..3",
      "18446744073709551616.0.0",  // above 64 bits
      std::string_view("1.2.3\0", 6),
  };
  for (auto text : cases) {
    // Printing through a std::string shows the NUL that the last entry keeps by giving its length
    // of 6.
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    auto v = parse(text);
    ASSERT_FALSE(v.has_value()) << v->to_string();
    EXPECT_FALSE(v.error().empty());
  }
}

TEST(SemverParse, BuildIdentifiersMayHaveLeadingZeros) {
  auto v = parse("1.2.3+001.0099");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->build, (std::vector<std::string>{"001", "0099"}));
}

TEST(SemverPrecedence, FollowsTheStandardsOrder) {
  // Each is lower than the next.
  const std::vector<std::string_view> ascending = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
      "1.0.0-rc.1",  "1.0.0",         "1.0.1",
      "1.1.0",       "1.10.0",        "2.0.0-0",
      "2.0.0-9",     "2.0.0-10",      "2.0.0-99999999999999999999999",
      "2.0.0-A",     "2.0.0-a",       "2.0.0",
      "10.0.0",
  };
  // Only neighbours are compared, 18 pairs from 19 entries. The 23-digit identifier does not fit
  // in 64 bits, so numeric pre-release parts cannot be compared by way of a std::uint64_t.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    SCOPED_TRACE(std::string(ascending[i]) + " < " + std::string(ascending[i + 1]));
    auto lower = parse(ascending[i]);
    auto higher = parse(ascending[i + 1]);
    ASSERT_TRUE(lower && higher);
    EXPECT_TRUE(*lower < *higher);
    EXPECT_TRUE(*higher > *lower);
    EXPECT_FALSE(*higher < *lower);
  }
}

TEST(SemverPrecedence, IgnoresBuildMetadataButKeepsIt) {
  auto a = parse("1.0.0+build.1");
  auto b = parse("1.0.0+build.2");
  auto c = parse("1.0.0");
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE((*a <=> *b) == 0);
  EXPECT_TRUE((*a <=> *c) == 0);
  EXPECT_FALSE(*a < *b);
  EXPECT_FALSE(*b < *a);
  // Equality is stricter than order: these two are neither lower nor higher than each other, yet
  // they differ. Code that needs the same version including its build must use ==, not a zero from
  // <=>.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->to_string(), "1.0.0+build.1");
  EXPECT_TRUE(*parse("1.0.0-rc.1+zzz") < *parse("1.0.0+aaa"));
}

}  // namespace
}  // namespace quarnelith::semver
