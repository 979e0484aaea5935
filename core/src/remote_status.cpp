// The server status document of a channel: its request, the HTTP-date of the answer, and the
// verdict on the document's freshness.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "quarnelith/http.hpp"
#include "quarnelith/json/record.hpp"
#include "quarnelith/remote.hpp"
#include "quarnelith/text.hpp"
#include "quarnelith/util.hpp"

namespace quarnelith::remote {
namespace {

// ---- HTTP-date ----

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
// The position is the month less one, so the parsers add 1 to it.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Fields as read from the text. The parsers check only their shape, so "99:99:99" gets this far;
// to_epoch_ms checks the ranges.
struct DateParts {
  int weekday = -1;  // 0 = Sunday
  int year = 0;
  int month = 0;  // 1..=12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// Reads exactly `count` digits at `at`.
std::optional<int> digits(std::string_view text, std::size_t& at, std::size_t count) {
  // The cursor moves only after all the digits were read, so a failed call leaves it where it was.
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  at += count;
  return value;
}

bool literal(std::string_view text, std::size_t& at, std::string_view expected) {
  // The cursor moves only past text that matched, so it can't pass the end of the text, where
  // substr would throw. At the very end substr gives an empty view and the match simply fails.
  if (text.substr(at, expected.size()) != expected) return false;
  at += expected.size();
  return true;
}

// Tries the names in order at the cursor, which stays put until one matches. Case counts: "sun" is
// not "Sun".
template <std::size_t N>
std::optional<int> name_index(std::string_view text, std::size_t& at, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    if (literal(text, at, names[i])) return static_cast<int>(i);
  }
  return std::nullopt;
}

// "HH:MM:SS"
bool time_of_day(std::string_view text, std::size_t& at, DateParts& parts) {
  auto hour = digits(text, at, 2);
  if (!hour || !literal(text, at, ":")) return false;
  auto minute = digits(text, at, 2);
  if (!minute || !literal(text, at, ":")) return false;
  auto second = digits(text, at, 2);
  if (!second) return false;
  // Written only once all three numbers were read, so a failure leaves the parts untouched.
  parts.hour = *hour;
  parts.minute = *minute;
  parts.second = *second;
  return true;
}

// The two forms that write the day before the month: IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT"
// (short day names, blanks, a four-digit year) and RFC 850 "Sunday, 06-Nov-94 08:49:37 GMT" (long
// day names, hyphens, a two-digit year, below 70 in 2000..=2069).
std::optional<DateParts> day_first_date(std::string_view text, const std::array<std::string_view, 7>& day_names,
                                        std::string_view separator, std::size_t year_digits) {
  DateParts parts;
  std::size_t at = 0;
  auto weekday = name_index(text, at, day_names);
  if (!weekday || !literal(text, at, ", ")) return std::nullopt;
  auto day = digits(text, at, 2);
  if (!day || !literal(text, at, separator)) return std::nullopt;
  auto month = name_index(text, at, kMonths);
  if (!month || !literal(text, at, separator)) return std::nullopt;
  auto year = digits(text, at, year_digits);
  if (!year || !literal(text, at, " ") || !time_of_day(text, at, parts)) return std::nullopt;
  // The whole text must be used up; anything after "GMT" makes it invalid.
  if (!literal(text, at, " GMT") || at != text.size()) return std::nullopt;
  parts.weekday = *weekday;
  parts.day = *day;
  parts.month = *month + 1;
  // Two digits: "94" gives 1994, "70" gives 1970 and "69" gives 2069.
  parts.year = year_digits == 2 ? (*year < 70 ? 2000 + *year : 1900 + *year) : *year;
  return parts;
}

// "Sun Nov  6 08:49:37 1994": the day of the month padded with a blank.
std::optional<DateParts> asctime_date(std::string_view text) {
  DateParts parts;
  std::size_t at = 0;
  auto weekday = name_index(text, at, kShortDays);
  if (!weekday || !literal(text, at, " ")) return std::nullopt;
  auto month = name_index(text, at, kMonths);
  if (!month || !literal(text, at, " ")) return std::nullopt;
  std::optional<int> day;
  // The blank after the month is already consumed, so a second one means a padded single digit.
  // "Nov  6" takes this branch, "Nov 16" the other.
  if (literal(text, at, " ")) {
    day = digits(text, at, 1);
  } else {
    day = digits(text, at, 2);
  }
  if (!day || !literal(text, at, " ") || !time_of_day(text, at, parts)) return std::nullopt;
  if (!literal(text, at, " ")) return std::nullopt;
  auto year = digits(text, at, 4);
  if (!year || at != text.size()) return std::nullopt;
  parts.weekday = *weekday;
  parts.day = *day;
  parts.month = *month + 1;
  parts.year = *year;
  return parts;
}

// Turns checked parts into milliseconds since 1970 in UTC. "Sun, 06 Nov 1994 08:49:37 GMT" is day
// 9075, and 9075 * 86400 + 31777 = 784111777 seconds. Its weekday check gives (9075 + 4) % 7 = 0,
// Sunday, as written. A date whose weekday doesn't fit is refused.
std::optional<std::int64_t> to_epoch_ms(const DateParts& parts) {
  // Starting at 1970 also keeps the day count from being negative, which the remainder in the
  // weekday check depends on.
  if (parts.year < 1970 || parts.year > 9999) return std::nullopt;
  if (parts.month < 1 || parts.month > 12) return std::nullopt;
  // The month has to be checked before this, as it is used to look up the length of the month.
  if (parts.day < 1 || parts.day > util::days_in_month(parts.year, parts.month)) return std::nullopt;
  // 60 is a leap second; it counts as the first second of the next minute.
  if (parts.hour > 23 || parts.minute > 59 || parts.second > 60) return std::nullopt;
  const std::int64_t days = util::days_from_civil(parts.year, parts.month, parts.day);
  // 1970-01-01 was a Thursday.
  if (static_cast<int>((days + 4) % 7) != parts.weekday) return std::nullopt;
  const std::int64_t seconds = days * 86'400 + parts.hour * 3'600 + parts.minute * 60 + parts.second;
  return seconds * 1000;
}

bool is_header_text(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

// ---- The document ----

struct RawStatus {
  // The document as sent, before freshness is judged. The online flag is the server's claim and
  // not yet the verdict.
  bool online = false;
  std::optional<std::uint64_t> players;
  std::string updated_at;
};

const std::vector<json::Field<RawStatus>>& raw_status_fields() {
  // Built on the first call and shared by later ones, so callers get a reference that stays valid.
  static const std::vector<json::Field<RawStatus>> fields = {
      json::field<RawStatus, bool>("online", json::Presence::Required, &RawStatus::online, json::read_bool),
      json::optional_field<RawStatus, std::uint64_t>("players", &RawStatus::players, json::read_u64),
      json::field<RawStatus, std::string>("updated_at", json::Presence::Required, &RawStatus::updated_at,
                                          json::read_string),
  };
  return fields;
}

}  // namespace

std::string status_url(const config::ChannelConfig& config) {
  return fmt::format("{}/status/{}.json", config.files_base_url, config.channel);
}

// Tries the three forms in turn; at most one can fit. "Sunday, ..." matches the short name "Sun"
// but then fails on the missing ", ", and the next form starts again from the beginning of the
// text.
std::optional<std::int64_t> parse_http_date(std::string_view text) {
  if (!is_header_text(text)) return std::nullopt;
  text = text::trim(text, " \t");
  std::optional<DateParts> parts = day_first_date(text, kShortDays, " ", 4);
  if (!parts) parts = day_first_date(text, kLongDays, "-", 2);
  if (!parts) parts = asctime_date(text);
  if (!parts) return std::nullopt;
  return to_epoch_ms(*parts);
}

// Decides whether the server counts as online. It must say so itself, and its document must be
// recent enough: a server that stopped writing leaves its last "online" behind, which turns to
// Offline once it is too old. A document that can't be read is an error and not Offline.
Result<ServerStatus> judge_status(std::string_view body, std::optional<std::int64_t> server_time_ms,
                                  std::int64_t local_now_ms) {
  auto raw = json::parse_record<RawStatus>(body, "struct RawStatus", raw_status_fields());
  if (!raw) return std::unexpected(error::with_json_detail(error::raise("invalid_status"), raw.error()));
  const std::optional<std::int64_t> written = util::rfc3339_to_ms(raw->updated_at);
  if (!written) return std::unexpected(error::raise("invalid_status", raw->updated_at));

  // The server's own time is preferred, so a wrong local clock doesn't make a current document
  // look stale.
  const std::int64_t reference = server_time_ms.value_or(local_now_ms);
  // Saturating: a document dated far in the future is simply fresh.
  std::int64_t age = 0;
  // On overflow the sign is taken from the order of the two times: a document later than the
  // reference gets the lowest age and is fresh, an earlier one gets the highest and is stale.
  if (__builtin_sub_overflow(reference, *written, &age)) age = reference < *written ? INT64_MIN : INT64_MAX;
  // An age of exactly the limit still counts as fresh.
  const bool fresh = age <= kStatusFreshnessMs;

  ServerStatus status;
  status.verdict = raw->online && fresh ? StatusVerdict::Online : StatusVerdict::Offline;
  // A count above the limit is dropped without failing the document. An offline verdict carries no
  // count, even if the document has one.
  if (status.verdict == StatusVerdict::Online && raw->players && *raw->players <= kMaxPlayers) {
    status.players = raw->players;
  }
  status.updated_at = std::move(raw->updated_at);
  return status;
}

Result<ServerStatus> fetch_status(const http::Client& client, const config::ChannelConfig& config) {
  const std::string url = status_url(config);
  auto response = client.fetch({.method = "GET", .url = url});
  if (!response) return std::unexpected(std::move(response.error()));
  const int status = response->status();
  // A channel without a status document is a normal case with its own verdict, so it isn't
  // reported as an error.
  if (status == 404) return ServerStatus{StatusVerdict::None, std::nullopt, std::nullopt};
  if (status != 200) return std::unexpected(error::from_http_status(status, fmt::format("GET {}", url)));

  // Stays empty when the Date header is absent or malformed, and judge_status then uses the local
  // clock.
  std::optional<std::int64_t> server_time;
  if (auto date = response->header("Date")) server_time = parse_http_date(*date);
  auto body = http::read_body_limited(*response, kStatusBodyLimit, kStatusLabel);
  if (!body) return std::unexpected(std::move(body.error()));
  return judge_status(*body, server_time, util::now_ms());
}

}  // namespace quarnelith::remote
