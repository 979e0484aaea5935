// A loopback HTTP(S) server for tests, whose answers a test scripts: status, headers, body,
// a delay before the head, a body cut short, a stall after the head, or a chunked body. It
// records every request it receives. TLS uses a certificate authority generated once per test
// run; clients trust it through ca_file().
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarnelith::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int remote_port = -1;  // the same port on two requests means one reused connection

  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  enum class Shape {
    Whole,     // head and the whole body with its Content-Length
    CutShort,  // declares `declared_length`, sends `body`, then closes the connection
    Stall,     // declares `declared_length` (or one byte more than `body`), sends `body`, then nothing
    Chunked,   // no Content-Length: `body` in pieces of `piece_size` bytes
    Trickle,   // with its Content-Length: `body` in pieces of `piece_size` bytes, `interval` apart
  };

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Shape shape = Shape::Whole;
  std::optional<std::uint64_t> declared_length;
  std::size_t piece_size = 16384;
  std::chrono::milliseconds delay{0};     // before the head is sent
  std::chrono::milliseconds interval{0};  // between the pieces of a Trickle

  static Reply text(int status, std::string body);
};

using Handler = std::function<Reply(const RecordedRequest&)>;

// The generated certificate authority and server certificate of this test run (127.0.0.1 and
// localhost), created on first use in a temporary directory that is removed at exit.
struct TestCertificates {
  std::filesystem::path ca_file;    // PEM certificate of the authority
  std::filesystem::path cert_file;  // PEM server certificate
  std::filesystem::path key_file;   // PEM server key
};
const TestCertificates& test_certificates();

class HttpsServer {
 public:
  struct Options {
    bool tls = true;          // false: plain http, for tests of refused http addresses
    std::size_t threads = 0;  // connections served at once; 0: the library's default
    std::uint16_t port = 0;   // 0: any free port
  };

  HttpsServer();
  explicit HttpsServer(Options options);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Answers requests for exactly this path (query ignored); other paths get 404.
  void route(std::string path, Handler handler);
  // Answers every request not matched by a route.
  void fallback(Handler handler);

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:PORT" (or http:// without TLS), no trailing slash.
  std::string base_url() const;
  std::string url(std::string_view path) const { return base_url() + std::string(path); }
  std::filesystem::path ca_file() const { return test_certificates().ca_file; }

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;

  // Stops listening and releases stalled answers. Also done by the destructor.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  bool tls_ = true;
};

// A loopback TCP listener that accepts connections and counts them, answering nothing: proves
// that a client made no connection at all.
class TcpProbe {
 public:
  TcpProbe();
  ~TcpProbe();
  TcpProbe(const TcpProbe&) = delete;
  TcpProbe& operator=(const TcpProbe&) = delete;

  std::uint16_t port() const { return port_; }
  // Connections accepted so far (pending ones are accepted first).
  std::size_t connections();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::size_t accepted_ = 0;
};

}  // namespace quarnelith::testing
