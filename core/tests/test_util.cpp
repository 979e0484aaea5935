/*
 * Pins the time, calendar, memory and digest helpers of the util header to fixed answers. Most
 * tests walk a table of inputs and expected results and stream the input into the failure text, so
 * one bad row is named and the rows after it still run. The RFC 3339 tests come as a pair, one
 * table of accepted texts and one of refused ones, and a change to the parser has to satisfy both.
 * The tests share no state, so they can run in any order.
 */
#include "quarnelith/util.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarnelith::util {
namespace {

TEST(NowMs, IsAfter2020AndNeverNegative) {
  const std::int64_t now = now_ms();
  EXPECT_GT(now, 1'577'836'800'000);  // 2020-01-01
}

// The expected value is optional so that it compares directly with the parser's result: a wrongly
// refused text shows up as a mismatch with nullopt, and no empty optional is dereferenced.
struct Rfc3339Case {
  std::string text;
  std::optional<std::int64_t> ms;
};

// An offset is subtracted to reach UTC: 14:34:56+02:00 is 12:34:56Z, and midnight at +23:59 on the
// first day of 1970 is -(23 * 60 + 59) * 60'000 = -86'340'000. Truncation applies to the signed
// total, not to the digits: 23:59:59.9995 before the epoch is -1000 + 999.5 = -0.5 and gives 0,
// where cutting the fraction to three digits first would give -1.
TEST(Rfc3339ToMs, AcceptsWhatTheGrammarAllows) {
  const std::vector<Rfc3339Case> cases = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-03-01T12:34:56Z", 1'709'296'496'000},
      {"2024-03-01T14:34:56+02:00", 1'709'296'496'000},
      {"2024-03-01T07:04:56-05:30", 1'709'296'496'000},
      {"2024-03-01t12:34:56z", 1'709'296'496'000},
      {"2024-03-01T12:34:56-00:00", 1'709'296'496'000},
      {"2024-03-01T12:34:56.9Z", 1'709'296'496'900},
      {"2024-03-01T12:34:56.1239Z", 1'709'296'496'123},          // truncated, not rounded
      {"2024-03-01T12:34:56.999999999999Z", 1'709'296'496'999},  // any number of digits
      {"2024-02-29T00:00:00Z", 1'709'164'800'000},               // leap day
      {"2000-02-29T00:00:00Z", 951'782'400'000},
      {"1969-12-31T23:59:59Z", -1000},
      {"1969-12-31T23:59:59.9995Z", 0},  // -0.5 ms truncates toward zero
      {"1969-12-31T23:59:58.5Z", -1500},
      {"1900-01-01T00:00:00Z", -2'208'988'800'000},
      {"0000-01-01T00:00:00Z", -62'167'219'200'000},
      {"9999-12-31T23:59:59.999Z", 253'402'300'799'999},
      {"2016-12-31T23:59:60Z", 1'483'228'800'000},  // leap second: next minute's :00
      {"1970-01-01T00:00:00+23:59", -86'340'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339_to_ms(c.text), c.ms) << c.text;
  }
}

// Each row sits close to an accepted form, so loosening one check in the parser shows up here.
// Second 61 is refused although 60 passes as a leap second, and hour 24 is refused even at
// 24:00:00. The row built with an explicit length of 21 holds the 20 valid characters and a NUL;
// given as a plain literal it would end at the NUL and be a valid text. The last row starts with a
// full-width digit, which is several bytes in UTF-8 and not an ASCII digit.
TEST(Rfc3339ToMs, RefusesEverythingElse) {
  const std::vector<std::string> cases = {
      "",
      "2024-03-01",
      "2024-03-01T12:34:56",    // no offset
      "2024-03-01T12:34:56Z ",  // trailing blank
      " 2024-03-01T12:34:56Z",
      "2024-03-01 12:34:56Z",  // space instead of T
      "2024-03-01T12:34Z",
      "2024-03-01T12:34:56.Z",  // empty fraction
      "2024-03-01T12:34:56,5Z",
      "2024-3-01T12:34:56Z",
      "24-03-01T12:34:56Z",
      "+2024-03-01T12:34:56Z",
      "2024-13-01T12:34:56Z",
      "2024-00-01T12:34:56Z",
      "2024-02-30T12:34:56Z",
      "2023-02-29T12:34:56Z",
      "1900-02-29T12:34:56Z",
      "2024-04-31T12:34:56Z",
      "2024-03-00T12:34:56Z",
      "2024-03-01T24:00:00Z",
      "2024-03-01T12:60:00Z",
      "2024-03-01T12:34:61Z",
      "2024-03-01T12:34:56+0200",
      "2024-03-01T12:34:56+02",
      "2024-03-01T12:34:56+24:00",
      "2024-03-01T12:34:56+02:60",
      "2024-03-01T12:34:56ZZ",
      "2024-03-01T12:34:56Z\n",
      std::string("2024-03-01T12:34:56Z\0", 21),
      "２024-03-01T12:34:56Z",
  };
  for (const auto& text : cases) {
    EXPECT_EQ(rfc3339_to_ms(text), std::nullopt) << text;
  }
}

// An era is 400 years, or 146'097 days, and starts on March 1, which puts the leap day at the end
// of its year. The rows show both: -719'468 - 146'097 = -865'565 is the start of the era below,
// and January 1 of year 0 lies 31 + 29 = 60 days before March 1, at -719'528. Years before 0 need
// division that rounds down, or they land in the wrong era.
TEST(Calendar, DaysFromCivilAcrossErasAndLeapDays) {
  struct Case {
    std::int64_t year;
    int month, day;
    std::int64_t days;
  };
  const Case cases[] = {
      {1970, 1, 1, 0},            // the epoch
      {1969, 12, 31, -1},         // the day before
      {2000, 2, 29, 11'016},      // a leap day of a year divisible by 400
      {2000, 3, 1, 11'017},       // the day after it
      {1900, 3, 1, -25'508},      // 1900 had no leap day
      {9999, 12, 31, 2'932'896},  // the last day a four-digit year names
      {0, 3, 1, -719'468},        // the start of an era
      {0, 1, 1, -719'528},        // January counts with the year before: the era below
      {-1, 12, 31, -719'529},     // a year before 0
      {-400, 3, 1, -865'565},     // that era's start
  };
  for (const Case& c : cases) {
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), c.days) << c.year << "-" << c.month << "-" << c.day;
  }
}

// February covers the three leap rules: 2024 divides by 4, 1900 divides by 100 but not by 400, and
// 2000 and 0 divide by 400.
TEST(Calendar, DaysInMonth) {
  struct Case {
    int year, month, days;
  };
  const Case cases[] = {{2024, 1, 31}, {2024, 2, 29}, {2023, 2, 28},  {1900, 2, 28},
                        {2000, 2, 29}, {2024, 4, 30}, {2024, 12, 31}, {0, 2, 29}};
  for (const Case& c : cases) EXPECT_EQ(days_in_month(c.year, c.month), c.days) << c.year << "-" << c.month;
}

TEST(Prefault, LeavesEveryByteAsItWas) {
  // Unaligned on both ends, so that the pages it shares with its neighbours are left alone.
  std::vector<char> buffer(3 * util::kPrefaultFrom + 123);
  // As 7 is odd, the pattern runs through all 256 byte values before it repeats, so a page that
  // was zeroed or filled with one value cannot match it.
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<char>(i * 7 + 1);
  const std::vector<char> before = buffer;
  // Five bytes at either end stay outside the range, and the comparison below covers them as well.
  // The second call passes a much shorter range, which must leave the bytes alone too.
  util::prefault(buffer.data() + 5, buffer.size() - 10);
  util::prefault(buffer.data(), 100);
  EXPECT_EQ(buffer, before);
}

// The lengths matter for the padding. The 56-byte text has no room left in its 64-byte block for
// the marker byte and the 8-byte length, so a second block is needed. A million bytes is exactly
// 15'625 blocks, so the padding fills a block of its own.
TEST(Sha256, KnownDigests) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [input, expected] : cases) {
    // Prints the length instead of the input, which in the last row is a million characters.
    EXPECT_EQ(hex_lower(sha256(input)), expected) << input.size();
  }
}

TEST(Sha256Hasher, IncrementalMatchesOneShotAndResets) {
  Sha256Hasher hasher;
  hasher.update(std::string_view("ab"));
  hasher.update(std::string_view("c"));
  EXPECT_EQ(hasher.finish(), sha256(std::string_view("abc")));
  // finish() resets: the next digest starts from nothing.
  EXPECT_EQ(hasher.finish(), sha256(std::string_view("")));
  // Here reset() has to drop input that was never finished; otherwise the digest would be that of
  // "discardedabc".
  hasher.update(std::string_view("discarded"));
  hasher.reset();
  hasher.update(std::string_view("abc"));
  EXPECT_EQ(hasher.finish(), sha256(std::string_view("abc")));
}

// Leading zeros must survive, so 0x00 gives "00" and 0x0f gives "0f". Parsing takes exactly 64
// lowercase digits, which leaves one accepted spelling per digest.
TEST(Hex, LowercaseRoundTripAndStrictParse) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_lower(bytes), "000fa0ff");
  EXPECT_EQ(hex_lower({}), "");

  const std::string digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  auto parsed = parse_sha256_hex(digest);
  // ASSERT rather than EXPECT, because the next line dereferences the result.
  ASSERT_TRUE(parsed);
  EXPECT_EQ(hex_lower(*parsed), digest);

  std::string upper = digest;
  upper[0] = 'E';
  // One digit short, one too many, then the right length with a single bad character at the start
  // or the end.
  const std::vector<std::string> refused = {"",    digest.substr(0, 63),       digest + "0",
                                            upper, digest.substr(0, 63) + "g", digest.substr(0, 63) + " "};
  for (const auto& text : refused) {
    EXPECT_EQ(parse_sha256_hex(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace quarnelith::util
