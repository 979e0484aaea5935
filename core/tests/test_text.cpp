#include "quarnelith/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarnelith::text {
namespace {

// Every byte: the hex digits of either case have their values, the bytes beside the ranges and
// every byte from 0x80 up (UTF-8's) none.
TEST(AsciiClasses, HexDigitsOfEitherCaseAndDecimalDigitsOnly) {
  const std::string_view hex = "0123456789abcdef";
  const std::string_view upper_hex = "0123456789ABCDEF";
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    const std::size_t lower_at = hex.find(c), upper_at = upper_hex.find(c);
    const int expected = lower_at != std::string_view::npos   ? static_cast<int>(lower_at)
                         : upper_at != std::string_view::npos ? static_cast<int>(upper_at)
                                                              : -1;
    EXPECT_EQ(hex_value(c), expected) << byte;
    EXPECT_EQ(is_hex(c), expected >= 0) << byte;
    EXPECT_EQ(is_digit(c), byte >= '0' && byte <= '9') << byte;
    EXPECT_EQ(ascii_lower(c), byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + 32) : c) << byte;
  }
}

TEST(AsciiCase, FoldsAsciiLettersAndLeavesUtf8Alone) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const std::vector<Case> cases{
      {"", "", true},
      {"Content-Type", "content-type", true},
      {"HTTPS", "https", true},
      {"%2E", "%2e", true},
      {"a", "ab", false},
      {"@[`{", "`{@[", false},          // the bytes beside A-Z and a-z are not letters
      {"\xc3\x84", "\xc3\xa4", false},  // Ä and ä: no folding beyond ASCII
      {"\xc3", "\xe3", false},          // 0xC3 + 0x20 is not its lowercase
      {"Stra\xc3\x9f"
       "E",
       "stra\xc3\x9f"
       "e",
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equal_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(equal_ignoring_ascii_case(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  EXPECT_EQ(ascii_lowered("MiXeD-\xc3\x84\xc3\x96 Z@["), "mixed-\xc3\x84\xc3\x96 z@[");
  EXPECT_EQ(ascii_lowered(""), "");
  EXPECT_TRUE(starts_with_ignoring_ascii_case("URN:UUID:x", "urn:uuid:"));
  EXPECT_TRUE(starts_with_ignoring_ascii_case("urn:uuid:", "urn:uuid:"));
  EXPECT_FALSE(starts_with_ignoring_ascii_case("urn:uuid", "urn:uuid:"));
  EXPECT_FALSE(starts_with_ignoring_ascii_case("urn:uid:xx", "urn:uuid:"));
}

TEST(Trim, RemovesOnlyTheGivenBytesAndOnlyAtTheEnds) {
  struct Case {
    std::string_view text, set, start, end, both;
  };
  const std::vector<Case> cases{
      {"", " \t", "", "", ""},
      {" \t \t", " \t", "", "", ""},
      {" a b ", " ", "a b ", " a b", "a b"},
      {"\t\nx\r\n", " \t", "\nx\r\n", "\t\nx\r\n", "\nx\r\n"},  // only the set's bytes
      {"\r\nx\r\n", " \t\r\n", "x\r\n", "\r\nx", "x"},
      {"x", "", "x", "x", "x"},
      {"\xc2\xa0x\xc2\xa0", " ", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // NBSP is not ASCII
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_start(c.text, c.set), c.start) << quoted(c.text);
    EXPECT_EQ(trim_end(c.text, c.set), c.end) << quoted(c.text);
    EXPECT_EQ(trim(c.text, c.set), c.both) << quoted(c.text);
  }
  // What is left stays a view into the text.
  const std::string_view text = "  ab  ";
  EXPECT_EQ(trim(text, " ").data(), text.data() + 2);
  EXPECT_EQ(trim_start(text, " \x61\x62").data(), text.data() + text.size());
}

TEST(QuotedCut, OutsideValuesShowAsOneShortQuotedLine) {
  struct Case {
    std::string value;
    std::size_t limit;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"live", 200, R"("live")"},
      {"", 200, R"("")"},
      {"say \"hi\"\\", 200, R"("say \"hi\"\\")"},
      {"a\nINFO launcher: forged\r\n", 200, R"("a\nINFO launcher: forged\r\n")"},
      {"tab\there\x1b[31m", 200, R"("tab\there\u{1b}[31m")"},
      // Line and paragraph separators end a line for a reader that splits the Unicode way; the
      // others turn or hide the text after them.
      {"a\u2028b\u2029c\u202ed\u200be\ufefff\u061cg", 200,
       R"("a\u{2028}b\u{2029}c\u{202e}d\u{200b}e\u{feff}f\u{61c}g")"},
      {"abcdef", 6, R"("abcdef")"},
      {"abcdefg", 6, "\"abcdef\"\u2026 (7 bytes)"},
      // A cut never splits a character: "é" is two bytes, the limit falls between them.
      {"abcd\u00e9f", 5, "\"abcd\"\u2026 (7 bytes)"},
      {"\u20ac\u20ac", 4, "\"\u20ac\"\u2026 (6 bytes)"},
      {"ab\xff\xfe", 3, "\"ab\\u{fffd}\"\u2026 (4 bytes)"},
      {std::string(1 << 20, 'x'), 200, "\"" + std::string(200, 'x') + "\"\u2026 (1048576 bytes)"},
      {std::string(1000, '\n'), 200,
       "\"" +
           [] {
             std::string escaped;
             for (int i = 0; i < 200; ++i) escaped += "\\n";
             return escaped;
           }() +
           "\"\u2026 (1000 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.substr(0, 40));
    const std::string shown = quoted_cut(c.value, c.limit);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(shown.find_first_of("\r\n"), std::string::npos);
  }
  EXPECT_EQ(quoted_cut(std::string(300, 'y')), "\"" + std::string(kShownBytes, 'y') + "\"\u2026 (300 bytes)");
}

}  // namespace
}  // namespace quarnelith::text
