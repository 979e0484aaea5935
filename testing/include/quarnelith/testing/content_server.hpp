// A loopback HTTPS content server for tests: it serves a published build from a directory
// (/manifests/<sha>.json, /chunks/<xx>/<sha>.zst) and spoils answers on request, per path or at
// random from a seeded generator, counting the requests of every path.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "quarnelith/testing/https_server.hpp"

namespace quarnelith::testing {

// One way to spoil the answer for a file of N bytes.
struct Fault {
  enum class Kind {
    none,               // the file as it is (with `delay`, a slow answer)
    status,             // `status` with a short text body, the file not sent
    cut_short,          // declares N, sends `amount` bytes (N / 2 when 0), closes the connection
    one_byte,           // a whole answer whose body is the file's first byte
    corrupt,            // N bytes with the byte at `amount` (N / 2 when 0) inverted
    declared_too_long,  // declares N + `amount`, sends the N bytes, closes the connection
    short_body,         // a whole answer of N − `amount` bytes (Content-Length matches)
    long_body,          // N + `amount` bytes in chunked encoding, no Content-Length
    trickle,            // the N bytes one at a time, `interval` apart
  };

  Kind kind = Kind::none;
  int status = 0;
  std::uint64_t amount = 0;
  std::chrono::milliseconds delay{0};  // before the head, whatever the kind
  std::chrono::milliseconds interval{0};

  static Fault http_status(int status);
  static Fault cut_short(std::uint64_t bytes_sent = 0);
  static Fault one_byte();
  static Fault corrupt(std::uint64_t at = 0);
  static Fault declared_too_long(std::uint64_t extra = 1);
  static Fault short_body(std::uint64_t missing = 1);
  static Fault long_body(std::uint64_t extra = 1);
  static Fault slow(std::chrono::milliseconds delay);
  static Fault trickle(std::chrono::milliseconds interval);
  // This fault, answered only after `wait`.
  Fault after(std::chrono::milliseconds wait) const;
};

class ContentServer {
 public:
  // `times` value of inject(): the fault answers every request of its path from then on.
  static constexpr std::size_t always = std::numeric_limits<std::size_t>::max();

  struct Options {
    // Connections answered at once: enough for many parallel downloads (an idle kept-alive
    // connection holds its thread for a second).
    std::size_t threads = 64;
    std::uint16_t port = 0;  // 0: any free port
  };

  // Serves the files under `root` (requests outside it, or for anything but a regular file,
  // get 404).
  explicit ContentServer(std::filesystem::path root);
  ContentServer(std::filesystem::path root, Options options);
  ~ContentServer();
  ContentServer(const ContentServer&) = delete;
  ContentServer& operator=(const ContentServer&) = delete;

  // "https://127.0.0.1:PORT", the files base URL of a channel served from here.
  std::string base_url() const { return server_.base_url(); }
  std::string url(std::string_view path) const { return server_.url(path); }
  std::filesystem::path ca_file() const { return server_.ca_file(); }
  const std::filesystem::path& root() const { return root_; }

  static std::string chunk_path(std::string_view sha256_hex);     // "/chunks/xx/<sha>.zst"
  static std::string manifest_path(std::string_view sha256_hex);  // "/manifests/<sha>.json"

  // The next `times` requests of `path` get `fault`; faults injected for one path are used up in
  // the order they were injected. Injected faults go before random ones.
  void inject(std::string path, Fault fault, std::size_t times = 1);
  // Each request without an injected fault gets, with probability `rate`, one of `choices`
  // picked uniformly, drawn from a generator seeded with `seed`.
  void set_random_faults(double rate, std::vector<Fault> choices, std::uint64_t seed);
  void clear_faults();

  std::size_t request_count(std::string_view path) const;
  std::map<std::string, std::size_t> request_counts() const;
  std::size_t total_requests() const;
  // Requests that were answered with a fault (injected or random).
  std::size_t faulted_requests() const;

  HttpsServer& server() { return server_; }

 private:
  struct Pending {
    Fault fault;
    std::size_t left;
  };

  Reply answer(const RecordedRequest& request);
  std::optional<Fault> next_fault(const std::string& path);
  std::optional<std::string> read_file(std::string_view path) const;

  std::filesystem::path root_;
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<Pending>, std::less<>> injected_;
  double random_rate_ = 0;
  std::vector<Fault> random_choices_;
  std::mt19937_64 random_;
  std::map<std::string, std::size_t, std::less<>> counts_;
  std::size_t total_ = 0;
  std::size_t faulted_ = 0;
  HttpsServer server_;  // last: stopped first, while the state above still exists
};

// The answer `fault` makes of `content` (exposed for tests of the shapes themselves).
Reply faulty_reply(const Fault& fault, const std::string& content);

}  // namespace quarnelith::testing
