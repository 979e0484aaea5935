/*
 * Serves files from a root directory over the loopback server and spoils chosen answers, so that
 * download code can be tried against failures. Requests arrive at answer() through the server's
 * fallback handler; it counts them, picks a fault, reads the file, and lets faulty_reply turn both
 * into a Reply for HttpsServer to send. Counters, queued faults and the random generator share
 * mutex_, because tests use them while server threads answer. Injected faults go before random
 * ones.
 */
#include "quarnelith/testing/content_server.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

namespace quarnelith::testing {

Fault Fault::http_status(int code) { return {.kind = Kind::status, .status = code}; }
Fault Fault::cut_short(std::uint64_t bytes_sent) { return {.kind = Kind::cut_short, .amount = bytes_sent}; }
Fault Fault::one_byte() { return {.kind = Kind::one_byte}; }
Fault Fault::corrupt(std::uint64_t at) { return {.kind = Kind::corrupt, .amount = at}; }
Fault Fault::declared_too_long(std::uint64_t extra) { return {.kind = Kind::declared_too_long, .amount = extra}; }
Fault Fault::short_body(std::uint64_t missing) { return {.kind = Kind::short_body, .amount = missing}; }
Fault Fault::long_body(std::uint64_t extra) { return {.kind = Kind::long_body, .amount = extra}; }
// Kind none leaves the body whole; only the delay applies.
Fault Fault::slow(std::chrono::milliseconds wait) { return {.kind = Kind::none, .delay = wait}; }
Fault Fault::trickle(std::chrono::milliseconds interval) { return {.kind = Kind::trickle, .interval = interval}; }

Fault Fault::after(std::chrono::milliseconds wait) const {
  // Works on a copy, so a delay can be added to another fault, as in
  // Fault::corrupt(5).after(wait).
  Fault delayed = *this;
  delayed.delay = wait;
  return delayed;
}

Reply faulty_reply(const Fault& fault, const std::string& content) {
  const std::uint64_t size = content.size();
  Reply reply;
  reply.delay = fault.delay;
  switch (fault.kind) {
    case Fault::Kind::none: reply.body = content; break;
    case Fault::Kind::status:
      reply = Reply::text(fault.status, "injected status");
      // The assignment above replaced the whole reply, delay included, so it is set again.
      reply.delay = fault.delay;
      break;
    case Fault::Kind::cut_short:
      reply.shape = Reply::Shape::CutShort;
      reply.declared_length = size;
      // An amount of 0 means half. For 1000 bytes, 0 sends 500, 300 sends 300, and 5000 is capped
      // at 1000, while the declared length stays 1000.
      reply.body = content.substr(0, std::min(fault.amount == 0 ? size / 2 : fault.amount, size));
      break;
    // The length sent to the client matches this one byte, so only a check against the expected
    // size or hash can notice.
    case Fault::Kind::one_byte: reply.body = content.substr(0, 1); break;
    case Fault::Kind::corrupt:
      reply.body = content;
      if (!reply.body.empty()) {
        // For 1000 bytes, 0 picks offset 500 and 2000 picks the last, 999. The check for an empty
        // body keeps `size - 1` from wrapping.
        const std::uint64_t at = fault.amount == 0 ? size / 2 : std::min(fault.amount, size - 1);
        // Inverting the bits changes a byte whatever its value, and the length stays the same.
        reply.body[at] = static_cast<char>(~reply.body[at]);
      }
      break;
    case Fault::Kind::declared_too_long:
      reply.shape = Reply::Shape::CutShort;
      reply.declared_length = size + fault.amount;
      reply.body = content;
      break;
    // The cap keeps the subtraction from wrapping when more is to be left out than there is.
    case Fault::Kind::short_body: reply.body = content.substr(0, size - std::min(fault.amount, size)); break;
    case Fault::Kind::trickle:
      reply.shape = Reply::Shape::Trickle;
      reply.body = content;
      reply.piece_size = 1;
      reply.interval = fault.interval;
      break;
    case Fault::Kind::long_body:
      // A chunked reply declares no total length, so the client meets the surplus only while
      // reading: 100 bytes with an extra 5 arrive as 105.
      reply.shape = Reply::Shape::Chunked;
      reply.body = content + std::string(fault.amount, '\x5a');
      break;
  }
  return reply;
}

ContentServer::ContentServer(std::filesystem::path root) : ContentServer(std::move(root), Options{}) {}

ContentServer::ContentServer(std::filesystem::path root, Options options)
    : root_(std::move(root)),
      server_(HttpsServer::Options{.tls = true, .threads = options.threads, .port = options.port}) {
  server_.fallback([this](const RecordedRequest& request) { return answer(request); });
}

// Server threads call answer() on this object, so they must be finished before its members are
// destroyed.
ContentServer::~ContentServer() { server_.stop(); }

std::string ContentServer::chunk_path(std::string_view sha256_hex) {
  return "/chunks/" + std::string(sha256_hex.substr(0, 2)) + "/" + std::string(sha256_hex) + ".zst";
}

std::string ContentServer::manifest_path(std::string_view sha256_hex) {
  return "/manifests/" + std::string(sha256_hex) + ".json";
}

void ContentServer::inject(std::string path, Fault fault, std::size_t times) {
  // next_fault uses the front entry before it counts down, so an entry with a count of zero would
  // still be served.
  if (times == 0) return;
  std::lock_guard lock(mutex_);
  // Faults for one path run in the order injected: one cut_short and then two statuses spoil the
  // first three GETs, and the fourth is normal.
  injected_[std::move(path)].push_back({fault, times});
}

void ContentServer::set_random_faults(double rate, std::vector<Fault> choices, std::uint64_t seed) {
  std::lock_guard lock(mutex_);
  // With no choices the rate must be 0, or next_fault would pick from an empty list.
  random_rate_ = choices.empty() ? 0 : rate;
  random_choices_ = std::move(choices);
  // Reseeding repeats the same draws, provided the requests come in the same order.
  random_.seed(seed);
}

void ContentServer::clear_faults() {
  std::lock_guard lock(mutex_);
  // The request counters are left as they are.
  injected_.clear();
  random_rate_ = 0;
  random_choices_.clear();
}

std::size_t ContentServer::request_count(std::string_view path) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

std::map<std::string, std::size_t> ContentServer::request_counts() const {
  std::lock_guard lock(mutex_);
  return {counts_.begin(), counts_.end()};
}

std::size_t ContentServer::total_requests() const {
  std::lock_guard lock(mutex_);
  return total_;
}

std::size_t ContentServer::faulted_requests() const {
  std::lock_guard lock(mutex_);
  return faulted_;
}

// Caller holds mutex_.
std::optional<Fault> ContentServer::next_fault(const std::string& path) {
  if (auto it = injected_.find(path); it != injected_.end() && !it->second.empty()) {
    Pending& front = it->second.front();
    Fault fault = front.fault;
    // An `always` entry is never counted down, so faults queued behind it are not reached. The
    // fault was copied above because pop_front destroys the entry.
    if (front.left != always && --front.left == 0) it->second.pop_front();
    return fault;
  }
  if (random_rate_ > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < random_rate_) {
    std::uniform_int_distribution<std::size_t> pick(0, random_choices_.size() - 1);
    return random_choices_[pick(random_)];
  }
  return std::nullopt;
}

// The file for a request path, when it names a regular file inside the root.
std::optional<std::string> ContentServer::read_file(std::string_view path) const {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::filesystem::path file = root_;
  std::size_t start = 1;
  // `<=` gives a trailing slash one more, empty part, which is refused; so "/" and "/a/" find
  // nothing, while "/chunks/ab/x.zst" yields three parts.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string_view::npos) {
      return std::nullopt;
    }
    file /= std::string(part);
    start = end + 1;
  }
  std::error_code ec;
  // symlink_status does not follow a link in the last part, so a link is refused like a directory.
  // A missing file also ends here, without an exception.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec))) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Reply ContentServer::answer(const RecordedRequest& request) {
  std::optional<Fault> fault;
  {
    std::lock_guard lock(mutex_);
    // Counted before the method is checked, so refused methods count too, but only a GET uses up a
    // fault. The lock ends before the file is read.
    ++total_;
    ++counts_[request.path];
    if (request.method == "GET") fault = next_fault(request.path);
    if (fault) ++faulted_;
  }
  if (request.method != "GET") return Reply::text(405, "method not allowed");
  // Answered without reading the file, so a path that does not exist can also get an injected
  // status.
  if (fault && fault->kind == Fault::Kind::status) return faulty_reply(*fault, {});
  auto content = read_file(request.path);
  if (!content) {
    Reply missing = Reply::text(404, "not found");
    // The other kinds need content to spoil. For a missing file just the delay is kept, though the
    // fault has been used up and counted.
    if (fault) missing.delay = fault->delay;
    return missing;
  }
  Reply reply = faulty_reply(fault.value_or(Fault{}), *content);
  const bool manifest = request.path.starts_with("/manifests/");
  reply.headers.emplace_back("Content-Type", manifest ? "application/json" : "application/octet-stream");
  return reply;
}

}  // namespace quarnelith::testing
