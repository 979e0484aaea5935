// Clock, timestamp, digest and hex helpers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quarnelith::util {

// Asks the system to back a large buffer that was just reserved, and is about to be written
// through, with memory in one call instead of one page fault per page on first write; below
// kPrefaultFrom bytes, and where the system cannot, it does nothing. The contents stay as they are.
inline constexpr std::size_t kPrefaultFrom = std::size_t{1} << 20;
void prefault(void* data, std::size_t bytes);

// Wall-clock milliseconds since the Unix epoch; 0 when the clock is before 1970.
std::int64_t now_ms();

// The instant an RFC 3339 date-time names, in epoch milliseconds (truncated toward zero), or
// nothing when the whole text is not a date-time. "T" and "Z" may be lowercase; the fraction may
// have any number of digits (those past nanoseconds are dropped); a leap second ":60" is accepted
// in any minute and counts as the first second of the next one.
std::optional<std::int64_t> rfc3339_to_ms(std::string_view text);

// The proleptic Gregorian calendar, shared by every date reader: the days of a month (1..=12) of
// a year, and the days from 1970-01-01 to a date (negative before it).
int days_in_month(int year, int month);
std::int64_t days_from_civil(std::int64_t year, int month, int day);

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 sha256(std::span<const std::uint8_t> bytes);
Sha256 sha256(std::string_view bytes);

// Incremental SHA-256; the context is reused across reset() calls.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // The digest of everything since the last reset; the hasher is then reset.
  Sha256 finish();
  void reset();

 private:
  void* context_;  // EVP_MD_CTX
};

// Lowercase hexadecimal, high nibble first.
std::string hex_lower(std::span<const std::uint8_t> bytes);
// Exactly 64 characters of 0-9 and a-f; anything else gives nothing.
std::optional<Sha256> parse_sha256_hex(std::string_view text);

// A new random (version 4) UUID in its 36-character hyphenated lowercase form.
std::string random_uuid();

}  // namespace quarnelith::util
