#include "quarnelith/install/stream_get.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "quarnelith/runtime/clock.hpp"
#include "quarnelith/runtime/wake.hpp"

namespace quarnelith::install {

namespace {

// How long one wait for socket activity lasts at most; the cancellation wakes it earlier, so
// this only paces the read time-out check.
constexpr int kLongestPollMs = 250;

// Connections a driving thread keeps open: over HTTP/2 one carries all its requests; those it
// opened to a server that answered over HTTP/1.1 serve it no more (see
// StreamGet::leave_unless_multiplexed), and beyond these are closed.
constexpr long kDriverConnections = 4;

// Waits for socket activity on `multi` or its wake-up, as long as the library asks and
// kLongestPollMs at most.
void wait_for_activity(CURLM* multi) {
  long suggested = -1;
  curl_multi_timeout(multi, &suggested);
  const int wait = suggested < 0 ? kLongestPollMs : static_cast<int>(std::min<long>(suggested, kLongestPollMs));
  curl_multi_poll(multi, nullptr, 0, wait, nullptr);
}

// Body bytes a turn is worth, at least and for each transfer it runs, and how long the bytes of
// a slow link may gather for one.
constexpr std::uint64_t kTurnBytes = 128 * 1024;
constexpr std::uint64_t kTurnBytesPerTransfer = 8 * 1024;
constexpr runtime::Duration kLongestGather = std::chrono::milliseconds(50);
constexpr runtime::Duration kShortestGather = std::chrono::microseconds(500);

// A loop that runs transfers wakes as soon as any byte arrives, which on a slow link is every
// packet or two, and each wake-up costs about the same whatever it finds: the library runs the
// state machine of every transfer on the multi handle and polls its socket, so a turn is worth
// more bytes the more transfers it runs. After a turn, the loop lets the bytes gather for as
// long as the link, at the rate it has shown over its last few turns, takes to bring a turn's
// worth; some tens of milliseconds at most, which the socket buffers hold. The rate is taken
// over several turns, not the last one alone: bodies come in whole TLS records, and a turn
// woken by a packet that ends no record finds nothing. A fast link brings a turn's worth
// with every turn and is never held. A new request, a cancellation or the loop's stop
// ends the wait.
class TurnPacer {
 public:
  // After a turn that took `bytes` of bodies for `transfers` running ones: how long to let the
  // next ones gather.
  runtime::Duration after_turn(std::uint64_t bytes, std::size_t transfers) {
    const runtime::TimePoint now = std::chrono::steady_clock::now();
    const runtime::Duration since = now - last_;
    last_ = now;
    if (transfers == 0) {
      // Idle: the rate of the next transfers is measured afresh.
      window_bytes_ = 0;
      window_start_ = now;
      return runtime::Duration::zero();
    }
    const std::uint64_t worth = std::max(kTurnBytes, kTurnBytesPerTransfer * transfers);
    if (bytes >= worth) {
      // A full turn: the link keeps up with the loop, which runs again as soon as bytes come.
      window_bytes_ = bytes;
      window_start_ = now - since;
      return runtime::Duration::zero();
    }
    window_bytes_ += bytes;
    if (window_bytes_ == 0) return runtime::Duration::zero();  // no rate shown yet
    // Three quarters of a turn's worth, so that a steady link does not overfill the turns and
    // have the loop run again at the next packet.
    const runtime::Duration elapsed = now - window_start_;
    const runtime::Duration gather =
        elapsed * static_cast<std::int64_t>(worth * 3 / 4) / static_cast<std::int64_t>(window_bytes_);
    if (window_bytes_ >= 4 * worth) {  // the older half weighs less from here on
      window_bytes_ /= 2;
      window_start_ = now - elapsed / 2;
    }
    return gather < kShortestGather ? runtime::Duration::zero() : std::min(gather, kLongestGather);
  }

 private:
  runtime::TimePoint last_ = std::chrono::steady_clock::now();
  runtime::TimePoint window_start_ = last_;
  std::uint64_t window_bytes_ = 0;  // body bytes since window_start_
};

bool blank_line(std::string_view line) { return line.find_first_not_of(" \t\r\n") == std::string_view::npos; }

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
  std::uint64_t* received = nullptr;  // body bytes, counted for the loop that runs the transfer
  bool head_done = false;
  std::optional<Error> stop;  // a handler's error

  std::size_t header(char* data, std::size_t length);
  std::size_t body(char* data, std::size_t length);
  // A handler threw: the transfer stops with an internal error (the first failure is kept).
  void stop_inside(std::string_view what) {
    if (!stop) stop = error::raise("internal", fmt::format("GET {}: {}", url, what));
  }
};

StreamGet::StreamGet(http::Client client, Multiplexer* multiplexer)
    : client_(std::move(client)), driver_(multiplexer != nullptr ? &multiplexer->next_driver() : nullptr) {}

StreamGet::~StreamGet() {
  wake_ = {};  // waits for a wake-up already running, which uses the multi handle
  if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

Status StreamGet::set_up() {
  if (configured_) return {};
  if (easy_ == nullptr) easy_ = curl_easy_init();
  if (multi_ == nullptr && driver_ == nullptr) multi_ = curl_multi_init();
  if (easy_ == nullptr || (multi_ == nullptr && driver_ == nullptr))
    return std::unexpected(error::raise("internal", "curl: could not create a transfer"));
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
  // A request that finds a connection of its driver still being set up waits to learn whether
  // it multiplexes, rather than opening one more.
  if (driver_ != nullptr) set(CURLOPT_PIPEWAIT, 1L);
  if (code != CURLE_OK) {
    return std::unexpected(error::raise("internal", fmt::format("curl: {}", curl_easy_strerror(code))));
  }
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
  *received += length;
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
  if (cancel.is_cancelled()) return std::unexpected(error::raise("cancelled"));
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
  if (code != CURLE_OK) {
    return std::unexpected(error::raise("internal", fmt::format("curl: {}", curl_easy_strerror(code))));
  }
  error_buffer_[0] = '\0';
  return driver_ != nullptr ? drive_on(*driver_, call) : drive(call);
}

// Keeps `wake` registered for `cancel`: it ends the wait of the loop that runs the transfer.
void StreamGet::watch_cancel(const runtime::CancelToken& cancel, std::function<void()> wake) {
  if (watched_ && watched_->same_as(cancel)) return;
  wake_ = {};
  watched_ = cancel;
  wake_ = cancel.on_cancel(std::move(wake));
}

Status StreamGet::drive(Call& call) {
  if (CURLMcode added = curl_multi_add_handle(multi_, easy_); added != CURLM_OK) {
    return std::unexpected(error::raise("internal", fmt::format("curl: {}", curl_multi_strerror(added))));
  }
  Outcome outcome;
  watch_cancel(call.cancel, [multi = multi_] { curl_multi_wakeup(multi); });
  std::uint64_t received = 0;
  call.received = &received;
  TurnPacer pacer;
  while (!outcome.result && !call.cancel.is_cancelled() && !call.watch.fired()) {
    ++turns_;
    int running = 0;
    if (CURLMcode performed = curl_multi_perform(multi_, &running); performed != CURLM_OK) {
      outcome.failure = performed;
      break;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg == CURLMSG_DONE) outcome.result = message->data.result;
    }
    if (outcome.result || call.watch.expired()) break;
    const runtime::Duration gather = pacer.after_turn(std::exchange(received, 0), 1);
    if (gather == runtime::Duration::zero()) {
      wait_for_activity(multi_);
    } else if (!runtime::real_clock().sleep_for(gather, call.cancel)) {
      break;
    }
  }
  curl_multi_remove_handle(multi_, easy_);
  return finish(call, outcome);
}

Status StreamGet::finish(Call& call, const Outcome& outcome) {
  if (outcome.failure) {
    return std::unexpected(error::raise("internal", fmt::format("curl: {}", curl_multi_strerror(*outcome.failure))));
  }
  const std::optional<CURLcode>& result = outcome.result;
  if (call.cancel.is_cancelled()) return std::unexpected(error::raise("cancelled"));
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

// ---- Multiplexer ------------------------------------------------------------------------------

// One driving thread: it adds the handed requests to its multi handle, runs them all, drops
// those cancelled or past their read time-out, and hands each end back to its StreamGet. Only
// this thread touches the multi handle, but for the wake-ups.
class Multiplexer::Driver {
 public:
  Driver() : multi_(curl_multi_init()) {
    if (multi_ == nullptr) return;
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kDriverConnections);
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // Without its thread the driver takes no request: each fails as a transfer not created.
      curl_multi_cleanup(multi_);
      multi_ = nullptr;
    }
  }

  ~Driver() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    if (multi_ == nullptr) return;
    wake();
    thread_.join();
    curl_multi_cleanup(multi_);
  }

  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  std::uint64_t turns() const { return turns_.load(std::memory_order_relaxed); }

  // Ends the thread's wait: for news of a request, or for bytes to gather.
  void wake() {
    gathering_.notify();
    curl_multi_wakeup(multi_);
  }

  // Queues `get`'s configured request; false when the driver has no multi handle.
  bool submit(StreamGet& get) {
    if (multi_ == nullptr) return false;
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(&get);
    }
    wake();
    return true;
  }

 private:
  static void hand_back(StreamGet& get, StreamGet::Outcome outcome) {
    std::lock_guard lock(get.done_mutex_);
    get.done_ = outcome;
    // Under the lock: the waiting thread may destroy the StreamGet as soon as it is released.
    get.done_changed_.notify_one();
  }

  void end(StreamGet& get, StreamGet::Outcome outcome) {
    curl_multi_remove_handle(multi_, get.easy_);
    running_.erase(std::find(running_.begin(), running_.end(), &get));
    hand_back(get, outcome);
  }

  // Adds what was handed in since the last turn; false once the driver is to stop.
  bool take_incoming() {
    std::vector<StreamGet*> taken;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
      taken.swap(incoming_);
    }
    for (StreamGet* get : taken) {
      if (CURLMcode added = curl_multi_add_handle(multi_, get->easy_); added != CURLM_OK) {
        hand_back(*get, {.result = std::nullopt, .failure = added});
        continue;
      }
      running_.push_back(get);
    }
    return true;
  }

  void run() {
    TurnPacer pacer;
    while (take_incoming()) {
      turns_.fetch_add(1, std::memory_order_relaxed);
      int active = 0;
      if (CURLMcode performed = curl_multi_perform(multi_, &active); performed != CURLM_OK) {
        while (!running_.empty()) end(*running_.back(), {.result = std::nullopt, .failure = performed});
      }
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        auto found = std::find_if(running_.begin(), running_.end(),
                                  [&](const StreamGet* get) { return get->easy_ == message->easy_handle; });
        if (found != running_.end()) end(**found, {.result = message->data.result, .failure = std::nullopt});
      }
      for (std::size_t i = running_.size(); i-- > 0;) {
        StreamGet::Call& call = *running_[i]->running_;
        if (call.cancel.is_cancelled() || call.watch.expired()) end(*running_[i], {});
      }
      const runtime::Duration gather = pacer.after_turn(std::exchange(received_, 0), running_.size());
      if (gather == runtime::Duration::zero()) {
        wait_for_activity(multi_);
      } else {
        (void)gathering_.wait_for(gather, runtime::CancelToken::never());
      }
    }
  }

  CURLM* multi_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<StreamGet*> incoming_;
  bool stopping_ = false;
  std::vector<StreamGet*> running_;  // the driver thread's own
  runtime::WakeSignal gathering_;
  std::atomic<std::uint64_t> turns_{0};
  friend class StreamGet;
  std::uint64_t received_ = 0;  // body bytes since the last turn; the driver thread's own
};

Multiplexer::Multiplexer(std::size_t threads) {
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
    drivers_.push_back(std::make_unique<Driver>());
  }
}

Multiplexer::~Multiplexer() = default;

std::uint64_t Multiplexer::turns() const {
  std::uint64_t turns = 0;
  for (const auto& driver : drivers_) turns += driver->turns();
  return turns;
}

Multiplexer::Driver& Multiplexer::next_driver() {
  return *drivers_[next_.fetch_add(1, std::memory_order_relaxed) % drivers_.size()];
}

Status StreamGet::drive_on(Multiplexer::Driver& driver, Call& call) {
  watch_cancel(call.cancel, [&driver] { driver.wake(); });
  call.received = &driver.received_;
  running_ = &call;
  {
    std::lock_guard lock(done_mutex_);
    done_.reset();
  }
  if (!driver.submit(*this)) return std::unexpected(error::raise("internal", "curl: could not create a transfer"));
  std::unique_lock lock(done_mutex_);
  done_changed_.wait(lock, [&] { return done_.has_value(); });
  const Outcome outcome = *done_;
  lock.unlock();
  running_ = nullptr;
  if (call.head_done) leave_unless_multiplexed();
  return finish(call, outcome);
}

// A server that answered over HTTP/1.1 cannot take more than one request a connection at once:
// its requests gain nothing from the driver but hand-overs, and the bodies of all of them would
// be read on the driver's few threads. The rest run here, on a multi handle of this StreamGet's
// own, as without a multiplexer.
void StreamGet::leave_unless_multiplexed() {
  long version = CURL_HTTP_VERSION_NONE;
  if (curl_easy_getinfo(easy_, CURLINFO_HTTP_VERSION, &version) != CURLE_OK) return;
  if (version == CURL_HTTP_VERSION_2_0 || version == CURL_HTTP_VERSION_3) return;
  multi_ = curl_multi_init();
  if (multi_ == nullptr) return;
  driver_ = nullptr;
  wake_ = {};
  watched_.reset();
}

}  // namespace quarnelith::install
