#include "stream_get.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace quarnelith::install {

namespace {

// How long one wait for socket activity lasts at most; the cancellation wakes it earlier, so
// this only paces the read time-out check.
constexpr int kLongestPollMs = 250;

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<int> status_of(std::string_view line) {
  auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return std::nullopt;
  int status = 0;
  for (char c : line.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return std::nullopt;
    status = status * 10 + (c - '0');
  }
  return status;
}

// A length next to a transfer coding does not describe the body; an unreadable one is ignored.
std::optional<std::uint64_t> declared_length(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::optional<std::string_view> length;
  for (const auto& [name, value] : headers) {
    if (ascii_iequal(name, "Transfer-Encoding")) return std::nullopt;
    if (!length && ascii_iequal(name, "Content-Length")) length = value;
  }
  if (!length || length->empty()) return std::nullopt;
  std::uint64_t total = 0;
  for (char c : *length) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (total > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::numeric_limits<std::uint64_t>::max();
    total = total * 10 + digit;
  }
  return total;
}

}  // namespace

struct StreamGet::Call {
  const std::string& url;
  const runtime::CancelToken& cancel;
  const HeadHandler& on_head;
  const PieceHandler& on_piece;
  http::ReadWatch watch;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool head_done = false;
  std::optional<Error> stop;  // a handler's error
};

StreamGet::StreamGet(http::Client client) : client_(std::move(client)) {}

StreamGet::~StreamGet() {
  if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

Status StreamGet::set_up() {
  if (configured_) return {};
  if (easy_ == nullptr) easy_ = curl_easy_init();
  if (multi_ == nullptr) multi_ = curl_multi_init();
  if (easy_ == nullptr || multi_ == nullptr) return std::unexpected(error::internal("curl: could not create a transfer"));
  if (auto configured = client_.configure(easy_); !configured) return configured;
  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(easy_, option, value);
  };
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_ERRORBUFFER, error_buffer_.data());
  set(CURLOPT_HEADERFUNCTION, &StreamGet::on_header);
  set(CURLOPT_WRITEFUNCTION, &StreamGet::on_body);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &StreamGet::on_progress);
  set(CURLOPT_PREREQFUNCTION, &StreamGet::on_prereq);
  if (code != CURLE_OK) return std::unexpected(error::internal(fmt::format("curl: {}", curl_easy_strerror(code))));
  configured_ = true;
  return {};
}

std::size_t StreamGet::on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& call = *static_cast<Call*>(user);
  const std::size_t length = size * count;
  call.watch.touch();
  if (call.head_done) return length;  // trailers are not part of the head
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    call.status = status_of(line).value_or(0);
    call.headers.clear();
    return length;
  }
  std::string_view content = trim_blanks(line);
  if (content.empty()) {
    if (call.status < 200) return length;  // an interim answer; the real head follows
    call.head_done = true;
    if (call.cancel.is_cancelled()) return 0;
    if (auto accepted = call.on_head({call.status, declared_length(call.headers)}); !accepted) {
      call.stop = std::move(accepted.error());
      return 0;
    }
    return length;
  }
  if (auto colon = content.find(':'); colon != std::string_view::npos) {
    call.headers.emplace_back(std::string(trim_blanks(content.substr(0, colon))),
                              std::string(trim_blanks(content.substr(colon + 1))));
  }
  return length;
}

std::size_t StreamGet::on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& call = *static_cast<Call*>(user);
  const std::size_t length = size * count;
  call.watch.touch();
  if (call.cancel.is_cancelled()) return 0;
  if (auto taken = call.on_piece(std::string_view(data, length)); !taken) {
    call.stop = std::move(taken.error());
    return 0;
  }
  return length;
}

int StreamGet::on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& call = *static_cast<Call*>(user);
  return call.cancel.is_cancelled() || call.watch.expired() ? 1 : 0;
}

// The read time limit covers the wait for the answer, not the connect, which has its own.
int StreamGet::on_prereq(void* user, char*, char*, int, int) {
  static_cast<Call*>(user)->watch.touch();
  return CURL_PREREQFUNC_OK;
}

Status StreamGet::get(const std::string& url, const runtime::CancelToken& cancel, const HeadHandler& on_head,
                      const PieceHandler& on_piece) {
  if (cancel.is_cancelled()) return std::unexpected(error::cancelled());
  if (auto refused = client_.refuse("GET", url)) return std::unexpected(error::from_http(*refused));
  if (auto ready = set_up(); !ready) return ready;
  Call call{url, cancel, on_head, on_piece, http::ReadWatch(client_.settings().read_timeout)};
  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(easy_, option, value);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_HEADERDATA, &call);
  set(CURLOPT_WRITEDATA, &call);
  set(CURLOPT_XFERINFODATA, &call);
  set(CURLOPT_PREREQDATA, &call);
  if (code != CURLE_OK) return std::unexpected(error::internal(fmt::format("curl: {}", curl_easy_strerror(code))));
  error_buffer_[0] = '\0';
  return drive(call);
}

Status StreamGet::drive(Call& call) {
  if (CURLMcode added = curl_multi_add_handle(multi_, easy_); added != CURLM_OK) {
    return std::unexpected(error::internal(fmt::format("curl: {}", curl_multi_strerror(added))));
  }
  std::optional<CURLcode> result;
  {
    CURLM* multi = multi_;
    auto wake = call.cancel.on_cancel([multi] { curl_multi_wakeup(multi); });
    while (!result && !call.cancel.is_cancelled() && !call.watch.fired()) {
      int running = 0;
      CURLMcode performed = curl_multi_perform(multi_, &running);
      if (performed != CURLM_OK) {
        curl_multi_remove_handle(multi_, easy_);
        return std::unexpected(error::internal(fmt::format("curl: {}", curl_multi_strerror(performed))));
      }
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg == CURLMSG_DONE) result = message->data.result;
      }
      if (result || call.watch.expired()) break;
      long suggested = -1;
      curl_multi_timeout(multi_, &suggested);
      int wait = suggested < 0 ? kLongestPollMs : static_cast<int>(std::min<long>(suggested, kLongestPollMs));
      curl_multi_poll(multi_, nullptr, 0, wait, nullptr);
    }
  }
  curl_multi_remove_handle(multi_, easy_);
  if (call.cancel.is_cancelled()) return std::unexpected(error::cancelled());
  if (call.stop) return std::unexpected(std::move(*call.stop));
  if (call.watch.fired() || (result && *result != CURLE_OK)) {
    return std::unexpected(error::from_http(http::failure_from_curl(
        result.value_or(CURLE_OPERATION_TIMEDOUT), "GET", call.url, error_buffer_.data(), call.watch.fired())));
  }
  if (!call.head_done) {
    return std::unexpected(
        error::from_http(HttpFailure{fmt::format("GET {}: the server sent no response head", call.url), call.url}));
  }
  return {};
}

}  // namespace quarnelith::install
