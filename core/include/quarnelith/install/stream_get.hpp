// A GET on a transfer of its own, streamed into the caller's handlers and stopped at once when a
// cancellation token fires: the chunk downloads and the manifest fetch use it so that a cancel
// never waits for a slow server.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

// One easy handle on a multi handle of its own, reused request after request so that a
// sequence of requests rides one kept-alive connection. Used by one thread at a time.
class StreamGet {
 public:
  using HeadHandler = std::function<Status(const ResponseHead&)>;
  using PieceHandler = std::function<Status(std::string_view)>;

  explicit StreamGet(http::Client client);
  ~StreamGet();
  StreamGet(const StreamGet&) = delete;
  StreamGet& operator=(const StreamGet&) = delete;

  // Runs one GET. The result is the cancelled error when `cancel` fires before the transfer ends
  // (the transfer is dropped at once), the first error a handler returns or an internal error
  // for one it throws (the transfer is stopped there), the mapped transport failure, or success
  // after the whole body.
  Status get(const std::string& url, const runtime::CancelToken& cancel, const HeadHandler& on_head,
             const PieceHandler& on_piece);

 private:
  struct Call;
  // The library's callbacks. No exception may unwind through its C frames: one that a handler
  // lets out stops the transfer, which then ends with an internal error.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept;
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept;
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept;
  static int on_prereq(void* user, char*, char*, int, int) noexcept;
  Status set_up();
  Status drive(Call& call);

  http::Client client_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  bool configured_ = false;
  std::array<char, CURL_ERROR_SIZE> error_buffer_{};
  // Wakes the multi handle's wait when `watched_` is cancelled. It stays registered from one
  // request to the next while they come with the same token, as a worker's requests all do.
  std::optional<runtime::CancelToken> watched_;
  runtime::CancelRegistration wake_;
};

}  // namespace quarnelith::install
