#include "quarnelith/install/stream_get.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>

#include <fmt/format.h>

namespace quarnelith::install {

namespace {

// How long one wait for socket activity lasts at most; the cancellation wakes it earlier, so
// this only paces the read time-out check.
constexpr int kLongestPollMs = 250;

bool blank_line(std::string_view line) {
  return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The body length the head declared; a length next to a transfer coding does not describe the
// body, and an unreadable one counts as none.
std::optional<std::uint64_t> declared_length(CURL* easy) {
  curl_header* header = nullptr;
  if (curl_easy_header(easy, "Transfer-Encoding", 0, CURLH_HEADER, -1, &header) == CURLHE_OK) return std::nullopt;
  if (curl_easy_header(easy, "Content-Length", 0, CURLH_HEADER, -1, &header) != CURLHE_OK) return std::nullopt;
  const std::string_view text(header->value);
  std::uint64_t length = 0;
  auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (failure == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  if (failure != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return length;
}


}  // namespace

namespace {

// Runs a callback's body; an exception becomes the call's internal error and `aborted`, the
// value that stops the transfer.
template <class Target, class R, class Body>
R guarded(Target& call, R aborted, Body body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    call.stop_inside(e.what());
  } catch (...) {
    call.stop_inside("unknown exception");
  }
  return aborted;
}

}  // namespace

struct StreamGet::Call {
  CURL* easy;
  const std::string& url;
  const runtime::CancelToken& cancel;
  const HeadHandler& on_head;
  const PieceHandler& on_piece;
  http::ReadWatch watch;
  bool head_done = false;
  std::optional<Error> stop;  // a handler's error

  std::size_t header(char* data, std::size_t length);
  std::size_t body(char* data, std::size_t length);
  // A handler threw: the transfer stops with an internal error (the first failure is kept).
  void stop_inside(std::string_view what) {
    if (!stop) stop = error::internal(fmt::format("GET {}: {}", url, what));
  }
};

StreamGet::StreamGet(http::Client client) : client_(std::move(client)) {}

StreamGet::~StreamGet() {
  wake_ = {};  // waits for a wake-up already running, which uses the multi handle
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

// Only the end of each head matters: the library has parsed the status and fields by then.
std::size_t StreamGet::on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& call = *static_cast<Call*>(user);
  return guarded(call, std::size_t{0}, [&]() -> std::size_t { return call.header(data, size * count); });
}

std::size_t StreamGet::Call::header(char* data, std::size_t length) {
  watch.touch();
  if (head_done || !blank_line(std::string_view(data, length))) return length;
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return length;  // an interim answer; the real head follows
  head_done = true;
  if (cancel.is_cancelled()) return 0;
  if (auto accepted = on_head({static_cast<int>(status), declared_length(easy)}); !accepted) {
    stop = std::move(accepted.error());
    return 0;
  }
  return length;
}

std::size_t StreamGet::on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& call = *static_cast<Call*>(user);
  return guarded(call, std::size_t{0}, [&]() -> std::size_t { return call.body(data, size * count); });
}

std::size_t StreamGet::Call::body(char* data, std::size_t length) {
  watch.touch();
  if (cancel.is_cancelled()) return 0;
  if (auto taken = on_piece(std::string_view(data, length)); !taken) {
    stop = std::move(taken.error());
    return 0;
  }
  return length;
}

int StreamGet::on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto& call = *static_cast<Call*>(user);
  return guarded(call, 1, [&] { return call.cancel.is_cancelled() || call.watch.expired() ? 1 : 0; });
}

// The read time limit covers the wait for the answer, not the connect, which has its own.
int StreamGet::on_prereq(void* user, char*, char*, int, int) noexcept {
  auto& call = *static_cast<Call*>(user);
  return guarded(call, int{CURL_PREREQFUNC_ABORT}, [&] {
    call.watch.touch();
    return int{CURL_PREREQFUNC_OK};
  });
}

Status StreamGet::get(const std::string& url, const runtime::CancelToken& cancel, const HeadHandler& on_head,
                      const PieceHandler& on_piece) {
  if (cancel.is_cancelled()) return std::unexpected(error::cancelled());
  if (auto refused = client_.refuse("GET", url)) return std::unexpected(error::from_http(*refused));
  if (auto ready = set_up(); !ready) return ready;
  Call call{easy_, url, cancel, on_head, on_piece, http::ReadWatch(client_.settings().read_timeout)};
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
  if (!watched_ || !watched_->same_as(call.cancel)) {
    wake_ = {};
    watched_ = call.cancel;
    CURLM* multi = multi_;
    wake_ = call.cancel.on_cancel([multi] { curl_multi_wakeup(multi); });
  }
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
