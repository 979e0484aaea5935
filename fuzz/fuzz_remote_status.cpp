// The server status answer on arbitrary bytes: its Date header (the input's first line) and its
// document (the rest). A date that parses must be that moment written in one of the three forms,
// each of which parses to it; a judged document keeps its bounds, a document fresh at some moment
// is fresh at every earlier one, and a refusal reaches the page as its JSON object.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarnelith/error_json.hpp"
#include "quarnelith/remote.hpp"
#include "quarnelith/text.hpp"
#include "quarnelith/util.hpp"

namespace {

using namespace quarnelith;

// 10000-01-01T00:00:00Z: a leap second on the last day of 9999 parses to it.
constexpr std::int64_t kEndOfDates = 253'402'300'800'000;

std::string written(std::int64_t ms, const char* format) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
  if (::gmtime_r(&seconds, &parts) == nullptr) std::abort();
  char out[64];
  const std::size_t length = std::strftime(out, sizeof out, format, &parts);
  if (length == 0) std::abort();
  return std::string(out, length);
}

// A date that parses is one of the forms, as that moment is written in it: nothing else (no
// other calendar day, no day name of another day) passes. A leap second is written as the next
// minute's first.
void check_date(std::string_view header) {
  const auto parsed = remote::parse_http_date(header);
  if (!parsed) return;
  if (*parsed < 0 || *parsed > kEndOfDates || *parsed % 1000 != 0) std::abort();
  if (*parsed == kEndOfDates) return;
  std::vector<std::string> forms = {written(*parsed, "%a, %d %b %Y %H:%M:%S GMT"),
                                    written(*parsed, "%a %b %e %H:%M:%S %Y"), written(*parsed, "%a %b %d %H:%M:%S %Y")};
  // The two-digit years of the RFC 850 form reach 1970 to 2069.
  if (*parsed < 3'155'760'000'000) forms.push_back(written(*parsed, "%A, %d-%b-%y %H:%M:%S GMT"));
  for (const std::string& form : forms) {
    if (remote::parse_http_date(form) != parsed) std::abort();
  }
  const std::string_view text = text::trim(header, " \t");
  if (text.find(":60 ") == std::string_view::npos && std::ranges::find(forms, text) == forms.end()) std::abort();
}

// The verdict, or nothing for a document that is refused.
std::optional<remote::StatusVerdict> judged(std::string_view body, std::optional<std::int64_t> server_time,
                                            std::int64_t local_now) {
  const auto status = remote::judge_status(body, server_time, local_now);
  if (!status) {
    if (status.error().code != "invalid_status") std::abort();
    (void)error::to_page_json(status.error()).dump();
    return std::nullopt;
  }
  if (status->verdict == remote::StatusVerdict::None || !status->updated_at) std::abort();
  if (!util::rfc3339_to_ms(*status->updated_at)) std::abort();
  if (status->players && (status->verdict != remote::StatusVerdict::Online || *status->players > remote::kMaxPlayers))
    std::abort();
  return status->verdict;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line_end = input.find('\n');
  const std::string_view header = input.substr(0, line_end);
  const std::string_view body = line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);
  check_date(header);

  constexpr std::int64_t kNow = 1'765'000'000'000;
  const auto early = judged(body, std::nullopt, std::numeric_limits<std::int64_t>::min());
  const auto now = judged(body, std::nullopt, kNow);
  const auto late = judged(body, std::nullopt, std::numeric_limits<std::int64_t>::max());
  if (early.has_value() != now.has_value() || now.has_value() != late.has_value()) std::abort();
  const auto online = [](const auto& verdict) { return verdict == remote::StatusVerdict::Online; };
  if ((online(late) && !online(now)) || (online(now) && !online(early))) std::abort();
  if (const auto server_time = remote::parse_http_date(header)) {
    const auto by_server = judged(body, server_time, kNow);
    if (by_server.has_value() != now.has_value()) std::abort();
  }
  return 0;
}
