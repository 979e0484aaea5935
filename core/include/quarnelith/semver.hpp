// Semantic Versioning 2.0.0: strict parsing and precedence.
//
// The text form is taken exactly: no trimming, no leading "v", no missing PATCH, no leading zeros
// in numeric identifiers, ASCII letters, digits and "-" only inside identifiers.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quarnelith::semver {

// One dot-separated pre-release identifier. Numeric identifiers compare by value (of any size:
// they are kept as their digits), alphanumeric ones by ASCII order, and numeric ones sort first.
struct Identifier {
  std::string text;
  bool numeric = false;

  bool operator==(const Identifier&) const = default;
};

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<Identifier> pre;     // empty: a release version
  std::vector<std::string> build;  // kept, but ignored by precedence

  // The canonical text, which for a parsed version is the text it was parsed from.
  std::string to_string() const;

  // Exact equality, build metadata included.
  bool operator==(const Version&) const = default;
};

// Precedence as the standard defines it; versions that differ only in build metadata are
// equivalent (neither is less than the other) without being equal.
std::weak_ordering operator<=>(const Version& a, const Version& b);

// Parses a whole text; the error is a short message naming the fault.
std::expected<Version, std::string> parse(std::string_view text);

}  // namespace quarnelith::semver
