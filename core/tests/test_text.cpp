#include "quarnelith/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarnelith::text {
namespace {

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
      {"abcdef", 6, R"("abcdef")"},
      {"abcdefg", 6, "\"abcdef\"\u2026 (7 bytes)"},
      // A cut never splits a character: "é" is two bytes, the limit falls between them.
      {"abcd\u00e9f", 5, "\"abcd\"\u2026 (7 bytes)"},
      {"\u20ac\u20ac", 4, "\"\u20ac\"\u2026 (6 bytes)"},
      {"ab\xff\xfe", 3, "\"ab\\u{fffd}\"\u2026 (4 bytes)"},
      {std::string(1 << 20, 'x'), 200, "\"" + std::string(200, 'x') + "\"\u2026 (1048576 bytes)"},
      {std::string(1000, '\n'), 200, "\"" + [] {
         std::string escaped;
         for (int i = 0; i < 200; ++i) escaped += "\\n";
         return escaped;
       }() + "\"\u2026 (1000 bytes)"},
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
