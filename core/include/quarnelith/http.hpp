// The launcher's two shared HTTP clients over libcurl, and bounded reads of response bodies.
//
// A request returns as soon as the status line and headers have arrived; the body is then read
// with read_body_limited, which refuses a body over the caller's limit before or while reading
// it. Both clients follow no redirects, refuse plain http before any connection is made (unless
// built for a permissive policy), verify servers against the system's certificate store and never
// decode content.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "quarnelith/error.hpp"
#include "quarnelith/runtime/cancel.hpp"

namespace quarnelith::http {

// "QuarnelithLauncher/{version} ({platform})".
std::string user_agent(std::string_view launcher_version, std::string_view platform_key);

using Millis = std::chrono::milliseconds;

// The slowest a request may go: one that receives fewer than `bytes_per_second` on average over
// `window` fails as timed out, however steadily its bytes trickle in.
struct RateFloor {
  long bytes_per_second = 1024;
  std::chrono::seconds window{60};

  bool operator==(const RateFloor&) const = default;
};

// The fixed settings of one client. build_client and build_download_client fill them; callers
// read them (the chunk downloads run their own multi handle with these values).
struct Settings {
  std::string user_agent;
  bool https_only = true;
  Millis connect_timeout{10'000};
  Millis read_timeout{20'000};          // longest pause while waiting for or receiving data
  std::optional<Millis> total_timeout;  // whole request, body included; nothing: no limit
  std::chrono::seconds idle_life{60};   // an idle pooled connection is closed after this
  long max_idle_connections = 0;        // idle connections kept at most; 0: no limit
  std::optional<RateFloor> rate_floor;  // nothing: a request may be as slow as it likes
  std::optional<std::filesystem::path> extra_ca_file;
};

// Overrides for tests and the developer tool only; the launcher itself passes none.
struct ClientOptions {
  std::optional<std::filesystem::path> extra_ca_file;  // trusted in addition to the system store
  std::optional<Millis> connect_timeout;
  std::optional<Millis> read_timeout;
  std::optional<Millis> total_timeout;
  std::optional<RateFloor> rate_floor;
};

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;  // sent for methods other than GET and HEAD
  // Cancelling it stops the request at once, in send or while its body is read; fetch and
  // read_body_limited then give the `cancelled` error.
  std::optional<runtime::CancelToken> cancel;
};

class Client;

// Longest-pause watch for one transfer: the transfer counts as timed out when no byte has
// arrived for the read time limit. It starts at the first touch(), when the request is about to
// go out (the connect has a limit of its own); the transfer's callbacks touch it on every piece
// received, and the progress callback asks expired().
class ReadWatch {
 public:
  explicit ReadWatch(Millis limit);
  void touch();
  bool expired();
  bool fired() const { return fired_; }
  // Time left before the limit passes without news.
  Millis remaining() const;

 private:
  Millis limit_;
  std::chrono::steady_clock::time_point last_;
  bool armed_ = false;
  bool fired_ = false;
};

// A response whose head has arrived. The transfer runs on until the body has been read or the
// response is dropped; dropping it stops the transfer.
class Response {
 public:
  struct Transfer;

  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response();

  int status() const;
  const std::vector<Header>& headers() const;
  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // The exact body length the server declared, when it declared one.
  std::optional<std::uint64_t> content_length() const;
  const std::string& url() const;

  // The next piece of the body, an empty optional at its end, or the transport failure that
  // broke it off.
  std::expected<std::optional<std::string>, HttpFailure> next_piece();
  // Stops the transfer; pieces not yet read are dropped.
  void abandon();
  // True when the request's cancellation token stopped it.
  bool cancelled() const;

 private:
  friend class Client;
  explicit Response(std::shared_ptr<Transfer> transfer);
  std::shared_ptr<Transfer> transfer_;
};

// A shared client: copies are handles on the same pool of connections, which sequential requests
// reuse. Safe to use from many threads at once.
class Client {
 public:
  struct Shared;

  // Sends the request and waits for the response head. A transport failure before the head
  // (refused address, name resolution, connect, TLS, time-out) is returned as the failure record
  // that error::from_http maps.
  std::expected<Response, HttpFailure> send(Request request) const;
  // send, with the failure already mapped.
  Result<Response> fetch(Request request) const;

  const Settings& settings() const;
  // The share handle of this client's DNS cache.
  CURLSH* share() const;
  // Gives an easy handle every setting of this client (DNS share, user agent, protocols, time
  // limits other than the read time limit, certificates, no decoding, no redirects), for
  // transfers that run on a multi handle of their own. Such a multi handle keeps its own
  // connections: give it CURLMOPT_MAXCONNECTS = settings().max_idle_connections, and watch the
  // read time limit with a ReadWatch per transfer.
  Status configure(CURL* easy) const;
  // Nothing when the URL may be requested; otherwise the failure to report without connecting.
  std::optional<HttpFailure> refuse(std::string_view method, std::string_view url) const;

 private:
  friend Result<Client> build(Settings settings);
  explicit Client(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// The general client: connect 10 s, read 20 s, whole request 30 s, idle connections 60 s, at
// most 4 idle connections kept.
Result<Client> build_client(std::string_view user_agent, bool https_only, const ClientOptions& options = {});
// The download client: connect 10 s, read 30 s, no whole-request limit, idle connections 30 s,
// at most 256 idle connections kept. Without a whole-request limit a server that sends a byte
// now and then would hold a request for days, so one slower than 1,024 bytes a second over 60 s
// fails as timed out, which the chunk downloads retry.
Result<Client> build_download_client(std::string_view user_agent, bool https_only, const ClientOptions& options = {});
// A client with exactly these settings.
Result<Client> build(Settings settings);

// The whole body of a response whose status the caller accepted, at most `limit` bytes; the
// label names what is read in the response_too_large message.
Result<std::string> read_body_limited(Response& response, std::uint64_t limit, std::string_view label);

// The failure record for a finished curl transfer that did not succeed.
HttpFailure failure_from_curl(CURLcode code, std::string_view method, std::string_view url,
                              std::string_view error_buffer, bool read_timed_out);

}  // namespace quarnelith::http
