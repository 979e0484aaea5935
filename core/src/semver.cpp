/*
 * Parses semantic version strings, prints them back and orders them. One Reader moves left to
 * right over the text: each parsing step consumes its own part and leaves the position on the
 * character that stopped it, for the next step to judge. The first failure ends the parse and
 * comes back as a message that names the part at fault. Numeric pre-release identifiers are marked
 * during parsing and may not have leading zeros, and the comparison relies on both.
 */
#include "quarnelith/semver.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "quarnelith/text.hpp"

namespace quarnelith::semver {
namespace {

using text::is_digit;
bool is_identifier_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

// A printable name for the character at a fault, so messages stay readable for any input byte.
std::string describe_char(char c) {
  // Where char is signed, a byte such as 0xc3 would be negative; the cast makes it print as 0xc3
  // and fail the printable range test.
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x21 && byte <= 0x7e) return fmt::format("'{}'", c);
  if (byte == ' ') return "a blank";
  return fmt::format("byte 0x{:02x}", byte);
}

// Holds only a view, so the text must outlive the reader. peek() and skip() do no bounds check;
// callers test at_end() first.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return at_ >= text_.size(); }
  char peek() const { return text_[at_]; }
  void skip() { ++at_; }

  std::expected<std::uint64_t, std::string> number(std::string_view part) {
    const std::size_t begin = at_;
    while (!at_end() && is_digit(peek())) skip();
    if (at_ == begin) {
      if (at_end()) return std::unexpected(fmt::format("unexpected end of input while parsing {}", part));
      return std::unexpected(fmt::format("unexpected character {} while parsing {}", describe_char(peek()), part));
    }
    const std::string_view digits = text_.substr(begin, at_ - begin);
    // A lone "0" passes, "01" does not.
    if (digits.size() > 1 && digits.front() == '0') {
      return std::unexpected(fmt::format("invalid leading zero in {}", part));
    }
    std::uint64_t value = 0;
    for (char d : digits) {
      const auto digit = static_cast<std::uint64_t>(d - '0');
      // Tested before the multiplication, since unsigned arithmetic would wrap silently. With
      // value 1844674407370955161, digit 5 gives a limit of 1844674407370955161 and passes; digit
      // 6 lowers the limit to 1844674407370955160 and is refused.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        return std::unexpected(fmt::format("value of {} exceeds 64 bits", part));
      }
      value = value * 10 + digit;
    }
    return value;
  }

  // Dot-separated identifiers up to the end or to `stop`.
  std::expected<std::vector<std::string>, std::string> identifiers(std::string_view part, char stop) {
    std::vector<std::string> out;
    while (true) {
      const std::size_t begin = at_;
      while (!at_end() && is_identifier_char(peek())) skip();
      // Catches "1.0.0-" and "1.0.0-a..b", and also a first character that no identifier may hold,
      // as in "1.0.0-_".
      if (at_ == begin) return std::unexpected(fmt::format("empty identifier in {}", part));
      out.emplace_back(text_.substr(begin, at_ - begin));
      // The stop character stays unread, so the caller can see which part follows.
      if (at_end() || peek() == stop) return out;
      if (peek() != '.') {
        return std::unexpected(fmt::format("unexpected character {} in {}", describe_char(peek()), part));
      }
      // After a dot the loop demands another identifier, so a trailing dot fails.
      skip();
    }
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

std::expected<void, std::string> expect_dot(Reader& reader, std::string_view after) {
  if (reader.at_end()) return std::unexpected(fmt::format("unexpected end of input after {}", after));
  if (reader.peek() != '.') {
    return std::unexpected(fmt::format("unexpected character {} after {}", describe_char(reader.peek()), after));
  }
  reader.skip();
  return {};
}

// Build metadata does not pass through here, so "1.0.0+001" is accepted while "1.0.0-001" is not.
std::expected<std::vector<Identifier>, std::string> pre_release(Reader& reader) {
  auto texts = reader.identifiers("pre-release identifier", '+');
  if (!texts) return std::unexpected(std::move(texts.error()));
  std::vector<Identifier> out;
  out.reserve(texts->size());
  for (auto& text : *texts) {
    // all_of is true for an empty string too, but identifiers() returns no empty ones.
    const bool numeric = std::all_of(text.begin(), text.end(), is_digit);
    if (numeric && text.size() > 1 && text.front() == '0') {
      return std::unexpected(std::string("invalid leading zero in pre-release identifier"));
    }
    out.push_back(Identifier{std::move(text), numeric});
  }
  return out;
}

std::weak_ordering compare_identifiers(const Identifier& a, const Identifier& b) {
  if (a.numeric && b.numeric) {
    // Without leading zeros, the longer digit string is the larger number.
    if (a.text.size() != b.text.size()) return a.text.size() <=> b.text.size();
    // Digits of equal length sort as text just as they do as numbers, so identifiers of any length
    // compare without conversion or overflow.
    return a.text <=> b.text;
  }
  // A numeric identifier sorts below one with letters or hyphens: 1.0.0-1 comes before
  // 1.0.0-alpha.
  if (a.numeric != b.numeric) return a.numeric ? std::weak_ordering::less : std::weak_ordering::greater;
  return a.text <=> b.text;
}

}  // namespace

std::string Version::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  for (std::size_t i = 0; i < pre.size(); ++i) {
    out += i == 0 ? '-' : '.';
    out += pre[i].text;
  }
  for (std::size_t i = 0; i < build.size(); ++i) {
    out += i == 0 ? '+' : '.';
    out += build[i];
  }
  return out;
}

// Build metadata takes no part, so 1.0.0+a and 1.0.0+b are equivalent without being identical;
// hence a weak ordering.
std::weak_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release sorts before the release of the same numbers.
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() == b.pre.empty()) return std::weak_ordering::equivalent;
    return a.pre.empty() ? std::weak_ordering::greater : std::weak_ordering::less;
  }
  const std::size_t common = std::min(a.pre.size(), b.pre.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (auto c = compare_identifiers(a.pre[i], b.pre[i]); c != 0) return c;
  }
  // With all shared identifiers equal, the shorter list is lower: 1.0.0-alpha comes before
  // 1.0.0-alpha.1.
  return a.pre.size() <=> b.pre.size();
}

std::expected<Version, std::string> parse(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty string, expected a semantic version"));
  Reader reader(text);
  Version version;
  auto major = reader.number("major version number");
  if (!major) return std::unexpected(std::move(major.error()));
  if (auto dot = expect_dot(reader, "major version number"); !dot) return std::unexpected(std::move(dot.error()));
  auto minor = reader.number("minor version number");
  if (!minor) return std::unexpected(std::move(minor.error()));
  if (auto dot = expect_dot(reader, "minor version number"); !dot) return std::unexpected(std::move(dot.error()));
  auto patch = reader.number("patch version number");
  if (!patch) return std::unexpected(std::move(patch.error()));
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;

  // Only a hyphen right after the patch number starts a pre-release. In "1.0.0+a-b" the hyphen
  // belongs to the build metadata.
  if (!reader.at_end() && reader.peek() == '-') {
    reader.skip();
    auto pre = pre_release(reader);
    if (!pre) return std::unexpected(std::move(pre.error()));
    version.pre = std::move(*pre);
  }
  if (!reader.at_end() && reader.peek() == '+') {
    reader.skip();
    // A NUL byte in the input ends this list early and is then refused by the last check.
    auto build = reader.identifiers("build metadata", '\0');
    if (!build) return std::unexpected(std::move(build.error()));
    version.build = std::move(*build);
  }
  if (!reader.at_end()) {
    return std::unexpected(
        fmt::format("unexpected character {} after patch version number", describe_char(reader.peek())));
  }
  return version;
}

}  // namespace quarnelith::semver
