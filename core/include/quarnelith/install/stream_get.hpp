// A GET on a transfer of its own, streamed into the caller's handlers and stopped at once when a
// cancellation token fires: the chunk downloads and the manifest fetch use it so that a cancel
// never waits for a slow server.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "quarnelith/error.hpp"
#include "quarnelith/http.hpp"
#include "quarnelith/runtime/cancel.hpp"

namespace quarnelith::install {

struct ResponseHead {
  int status = 0;
  // The body length the server declared; nothing for a chunked body or none given.
  std::optional<std::uint64_t> content_length;
};

class StreamGet;

// A few threads that run the transfers of many StreamGets side by side, each thread on a multi
// handle of its own that lets the requests it runs share connections: to a server that speaks
// HTTP/2 they go as streams multiplexed over one connection a thread. A StreamGet given one
// hands each request to one of its threads and waits for the end there; the handlers then run
// on that thread. Once a server answers over HTTP/1.1, the StreamGet runs its later requests
// itself, each on a kept-alive connection of its own, as without a multiplexer. Outlives every
// StreamGet given it.
class Multiplexer {
 public:
  // `threads` driving threads (at least one).
  explicit Multiplexer(std::size_t threads);
  ~Multiplexer();
  Multiplexer(const Multiplexer&) = delete;
  Multiplexer& operator=(const Multiplexer&) = delete;

  // How often its threads have woken to run their requests, all together.
  std::uint64_t turns() const;

  class Driver;

 private:
  friend class StreamGet;
  Driver& next_driver();  // the threads in turn

  std::vector<std::unique_ptr<Driver>> drivers_;
  std::atomic<std::size_t> next_{0};
};

// One easy handle on a multi handle of its own, reused request after request so that a
// sequence of requests rides one kept-alive connection; or, given a multiplexer, on one of its
// threads' multi handles while the server speaks HTTP/2. Used by one thread at a time.
class StreamGet {
 public:
  using HeadHandler = std::function<Status(const ResponseHead&)>;
  using PieceHandler = std::function<Status(std::string_view)>;

  explicit StreamGet(http::Client client, Multiplexer* multiplexer = nullptr);
  ~StreamGet();
  StreamGet(const StreamGet&) = delete;
  StreamGet& operator=(const StreamGet&) = delete;

  // Runs one GET. The result is the cancelled error when `cancel` fires before the transfer ends
  // (the transfer is dropped at once), the first error a handler returns or an internal error
  // for one it throws (the transfer is stopped there), the mapped transport failure, or success
  // after the whole body.
  Status get(const std::string& url, const runtime::CancelToken& cancel, const HeadHandler& on_head,
             const PieceHandler& on_piece);

  // How often it has woken to run its own requests (not those a multiplexer's threads ran).
  std::uint64_t turns() const { return turns_; }

 private:
  struct Call;
  // The library's callbacks. No exception may unwind through its C frames: one that a handler
  // lets out stops the transfer, which then ends with an internal error.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept;
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept;
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept;
  static int on_prereq(void* user, char*, char*, int, int) noexcept;
  // How a transfer ended on the multi handle: its result, none when it was dropped before its
  // end (cancelled, timed out), or the multi handle's own failure.
  struct Outcome {
    std::optional<CURLcode> result;
    std::optional<CURLMcode> failure;
  };
  friend class Multiplexer::Driver;
  Status set_up();
  Status drive(Call& call);
  Status drive_on(Multiplexer::Driver& driver, Call& call);
  void leave_unless_multiplexed();
  void watch_cancel(const runtime::CancelToken& cancel, std::function<void()> wake);
  Status finish(Call& call, const Outcome& outcome);

  http::Client client_;
  Multiplexer::Driver* driver_ = nullptr;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  // The request running on the driver's thread, and its end, which that thread hands back.
  Call* running_ = nullptr;
  std::mutex done_mutex_;
  std::condition_variable done_changed_;
  std::optional<Outcome> done_;
  bool configured_ = false;
  std::uint64_t turns_ = 0;
  std::array<char, CURL_ERROR_SIZE> error_buffer_{};
  // Ends the wait of the loop that runs the request when `watched_` is cancelled. It stays
  // registered from one request to the next while they come with the same token, as a worker's
  // requests all do.
  std::optional<runtime::CancelToken> watched_;
  runtime::CancelRegistration wake_;
};

}  // namespace quarnelith::install
