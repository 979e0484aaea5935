#include "quarnelith/http.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include <sys/socket.h>

#include <fmt/format.h>

#include "http_trust_store.hpp"
#include "quarnelith/fsutil.hpp"
#include "quarnelith/runtime/cancel.hpp"
#include "quarnelith/text.hpp"

namespace quarnelith::http {
namespace {

// How much of a body may wait between the transfer and its reader before the transfer pauses.
constexpr std::size_t kBufferedLimit = 1 << 20;

// A header line's blanks, and at its end the line break curl hands over with it.
std::string_view trim_blanks(std::string_view text) { return text::trim_end(text::trim_start(text, " \t"), " \t\r\n"); }

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::ranges::all_of(name, [](char c) { return c > ' ' && c < 0x7f && c != ':'; });
}

// A value with CR, LF or NUL would let a caller's data add headers of its own.
bool valid_header_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view scheme_of(std::string_view url) {
  auto colon = url.find(':');
  return colon == std::string_view::npos ? std::string_view{} : url.substr(0, colon);
}

bool connect_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE: return true;
    default: return false;
  }
}

std::once_flag global_init_once;
CURLcode global_init_result = CURLE_OK;

CURLcode ensure_global_init() {
  std::call_once(global_init_once, [] { global_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return global_init_result;
}

Error client_error(std::string_view text) { return error::raise("internal", fmt::format("http client: {}", text)); }

}  // namespace

std::string user_agent(std::string_view launcher_version, std::string_view platform_key) {
  return fmt::format("QuarnelithLauncher/{} ({})", launcher_version, platform_key);
}

// ---- ReadWatch --------------------------------------------------------------------------------

ReadWatch::ReadWatch(Millis limit) : limit_(limit) {}

void ReadWatch::touch() {
  last_ = std::chrono::steady_clock::now();
  armed_ = true;
}

Millis ReadWatch::remaining() const {
  if (!armed_) return limit_;
  auto left = limit_ - std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - last_);
  return std::max(left, Millis(0));
}

bool ReadWatch::expired() {
  if (armed_ && std::chrono::steady_clock::now() - last_ > limit_) fired_ = true;
  return fired_;
}

// ---- Client -----------------------------------------------------------------------------------

// One transfer's handles: the multi handle keeps the connections of its earlier transfers and
// can be woken from another thread, which a plain easy transfer cannot.
struct Slot {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

// The pool of idle slots (the library does not support one connection cache shared by
// concurrent threads). A request takes the slot used last, so a sequence of requests rides one
// connection; slots beyond the idle limit, and slots left idle longer than the idle life, are
// closed with their connections (the idle life is looked at whenever a slot is taken or given
// back).
struct Client::Shared {
  using Clock = std::chrono::steady_clock;
  struct IdleSlot {
    Slot slot;
    Clock::time_point since;
  };

  Settings settings;
  X509_STORE* trust_store = nullptr;  // the certificates trusted, already parsed; shared by the process
  std::string ca_blob;      // without a store: system store plus the extra CA file; empty: the library's own store
  CURLSH* share = nullptr;  // DNS entries only
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex pool_mutex;
  std::vector<IdleSlot> idle;  // oldest first

  ~Shared() {
    for (IdleSlot& entry : idle) close(entry.slot);
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void close(Slot& slot) {
    if (slot.multi != nullptr) curl_multi_cleanup(slot.multi);
    if (slot.easy != nullptr) curl_easy_cleanup(slot.easy);
  }

  // Caller holds pool_mutex: moves the slots idle for longer than the idle life into `expired`.
  void take_expired_locked(Clock::time_point now, std::vector<IdleSlot>& expired) {
    auto fresh = std::find_if(idle.begin(), idle.end(),
                              [&](const IdleSlot& entry) { return now - entry.since <= settings.idle_life; });
    std::move(idle.begin(), fresh, std::back_inserter(expired));
    idle.erase(idle.begin(), fresh);
  }

  static void close_all(std::vector<IdleSlot>& slots) {
    for (IdleSlot& entry : slots) close(entry.slot);
  }

  std::optional<Slot> acquire() {
    std::vector<IdleSlot> expired;
    std::optional<Slot> reused;
    {
      std::lock_guard lock(pool_mutex);
      take_expired_locked(Clock::now(), expired);
      if (!idle.empty()) {
        reused = idle.back().slot;
        idle.pop_back();
      }
    }
    close_all(expired);
    if (reused) {
      curl_easy_reset(reused->easy);
      return reused;
    }
    Slot slot{curl_easy_init(), curl_multi_init()};
    if (slot.easy == nullptr || slot.multi == nullptr) {
      close(slot);
      return std::nullopt;
    }
    return slot;
  }

  void release(Slot slot) {
    std::vector<IdleSlot> expired;
    bool kept = false;
    {
      std::lock_guard lock(pool_mutex);
      const auto now = Clock::now();
      take_expired_locked(now, expired);
      if (settings.max_idle_connections <= 0 || idle.size() < static_cast<std::size_t>(settings.max_idle_connections)) {
        idle.push_back({slot, now});
        kept = true;
      }
    }
    close_all(expired);
    if (!kept) close(slot);
  }
};

namespace {

// A failure to take a lock cannot be handed back to the library; noexcept ends the process
// there rather than unwinding through its C frames.
void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) noexcept {
  static_cast<Client::Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) noexcept {
  static_cast<Client::Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

// The system bundle curl would use, followed by the extra CA, so the extra one is trusted in
// addition to the system's and not instead of it.
Result<std::string> ca_bundle_with(const std::filesystem::path& extra) {
  auto extra_pem = fsutil::read_file(extra);
  if (!extra_pem) return std::unexpected(client_error(extra_pem.error().details));
  if (!*extra_pem) return std::unexpected(client_error(fmt::format("{}: no such CA file", error::path_text(extra))));
  std::string bundle;
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info != nullptr && info->cainfo != nullptr) {
    if (auto system = fsutil::read_file(info->cainfo); system && *system) bundle = std::move(**system);
  }
  bundle += "\n";
  bundle += **extra_pem;
  return bundle;
}

}  // namespace

Result<Client> build(Settings settings) {
  if (CURLcode code = ensure_global_init(); code != CURLE_OK)
    return std::unexpected(client_error(curl_easy_strerror(code)));
  auto shared = std::make_shared<Client::Shared>();
  if (settings.extra_ca_file) {
    auto bundle = ca_bundle_with(*settings.extra_ca_file);
    if (!bundle) return std::unexpected(std::move(bundle.error()));
    shared->trust_store = shared_trust_store(settings);
    if (shared->trust_store == nullptr) shared->ca_blob = std::move(*bundle);
  } else {
    shared->trust_store = shared_trust_store(settings);
  }
  shared->settings = std::move(settings);
  shared->share = curl_share_init();
  if (shared->share == nullptr) return std::unexpected(client_error("could not create the connection pool"));
  CURLSHcode code = curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, lock_share);
  if (code == CURLSHE_OK) code = curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, unlock_share);
  if (code == CURLSHE_OK) code = curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
  if (code == CURLSHE_OK) code = curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  if (code != CURLSHE_OK) return std::unexpected(client_error(curl_share_strerror(code)));
  return Client(std::move(shared));
}

namespace {

Settings settings_with(Settings settings, const ClientOptions& options) {
  if (options.extra_ca_file) settings.extra_ca_file = options.extra_ca_file;
  if (options.connect_timeout) settings.connect_timeout = *options.connect_timeout;
  if (options.read_timeout) settings.read_timeout = *options.read_timeout;
  if (options.total_timeout) settings.total_timeout = *options.total_timeout;
  if (options.rate_floor) settings.rate_floor = *options.rate_floor;
  return settings;
}

}  // namespace

Result<Client> build_client(std::string_view user_agent, bool https_only, const ClientOptions& options) {
  Settings settings;
  settings.user_agent = std::string(user_agent);
  settings.https_only = https_only;
  settings.connect_timeout = Millis(10'000);
  settings.read_timeout = Millis(20'000);
  settings.total_timeout = Millis(30'000);
  settings.idle_life = std::chrono::seconds(60);
  // Its requests are the loops' and the page's, one after another but for bursts of page calls:
  // a few idle connections serve them all.
  settings.max_idle_connections = 4;
  return build(settings_with(std::move(settings), options));
}

Result<Client> build_download_client(std::string_view user_agent, bool https_only, const ClientOptions& options) {
  Settings settings;
  settings.user_agent = std::string(user_agent);
  settings.https_only = https_only;
  settings.connect_timeout = Millis(10'000);
  settings.read_timeout = Millis(30'000);
  settings.total_timeout = std::nullopt;
  settings.idle_life = std::chrono::seconds(30);
  // Chunk downloads to one host run up to 256 at once.
  settings.max_idle_connections = 256;
  settings.rate_floor = RateFloor{.bytes_per_second = 1024, .window = std::chrono::seconds(60)};
  return build(settings_with(std::move(settings), options));
}

const Settings& Client::settings() const { return shared_->settings; }

CURLSH* Client::share() const { return shared_->share; }

namespace {

// The library opens its sockets without close-on-exec, so a game started while a connection is
// open or pooled would inherit it.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) noexcept {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

Status configure_easy(const Client::Shared& shared, CURL* easy) {
  const Settings& s = shared.settings;
  const char* protocols = s.https_only ? "https" : "http,https";
  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_SHARE, shared.share);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_OPENSOCKETFUNCTION, open_socket);
  set(CURLOPT_USERAGENT, s.user_agent.c_str());
  set(CURLOPT_PROTOCOLS_STR, protocols);
  set(CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // Behind a proxy the tunnel's own "200 Connection established" would otherwise reach the
  // header callback first and pass for the server's answer.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  set(CURLOPT_TIMEOUT_MS, s.total_timeout ? static_cast<long>(s.total_timeout->count()) : 0L);
  set(CURLOPT_MAXAGE_CONN, static_cast<long>(s.idle_life.count()));
  if (s.rate_floor) {
    set(CURLOPT_LOW_SPEED_LIMIT, s.rate_floor->bytes_per_second);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(s.rate_floor->window.count()));
  }
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (shared.trust_store != nullptr) {
    set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
    set(CURLOPT_SSL_CTX_FUNCTION, &use_trust_store);
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(shared.trust_store));
  } else if (!shared.ca_blob.empty()) {
    // The library copies the blob, so the local record may go.
    curl_blob blob{const_cast<char*>(shared.ca_blob.data()), shared.ca_blob.size(), CURL_BLOB_COPY};
    set(CURLOPT_CAINFO_BLOB, &blob);
  }
  if (code != CURLE_OK) return std::unexpected(client_error(curl_easy_strerror(code)));
  return {};
}

}  // namespace

Status Client::configure(CURL* easy) const { return configure_easy(*shared_, easy); }

std::optional<HttpFailure> Client::refuse(std::string_view method, std::string_view url) const {
  std::string_view scheme = scheme_of(url);
  bool allowed = text::equal_ignoring_ascii_case(scheme, "https") ||
                 (!shared_->settings.https_only && text::equal_ignoring_ascii_case(scheme, "http"));
  if (allowed) return std::nullopt;
  HttpFailure failure;
  failure.text = fmt::format("{} {}: URL scheme is not allowed", method, url);
  failure.url = std::string(url);
  return failure;
}

HttpFailure failure_from_curl(CURLcode code, std::string_view method, std::string_view url,
                              std::string_view error_buffer, bool read_timed_out) {
  HttpFailure failure;
  failure.url = std::string(url);
  if (read_timed_out) {
    failure.text = fmt::format("{} {}: read timed out", method, url);
    failure.timed_out = true;
    return failure;
  }
  failure.text = fmt::format("{} {}: {}", method, url, curl_easy_strerror(code));
  if (!error_buffer.empty()) failure.causes.emplace_back(error_buffer);
  failure.timed_out = code == CURLE_OPERATION_TIMEDOUT;
  failure.connect_failed = connect_failure(code);
  return failure;
}

// ---- Response ---------------------------------------------------------------------------------

struct Response::Transfer {
  std::shared_ptr<Client::Shared> client;
  Request request;
  ReadWatch watch;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  std::thread worker;

  std::mutex mutex;
  std::condition_variable changed;
  // The head; written by the worker only until head_ready is set.
  int status = 0;
  std::vector<Header> headers;
  bool head_ready = false;
  // The body on its way to the reader.
  std::deque<std::string> pieces;
  std::size_t buffered = 0;
  bool finished = false;
  std::optional<HttpFailure> failure;
  std::optional<std::string> broke;  // what a callback threw; the transfer ends with it
  bool abandoned = false;
  bool cancelled = false;
  CURLM* running_on = nullptr;  // set while the transfer runs, so a stop can wake it
  // Last, so it goes first: its callback touches the members above.
  runtime::CancelRegistration registration;

  Transfer(std::shared_ptr<Client::Shared> shared, Request req)
      : client(std::move(shared)), request(std::move(req)), watch(client->settings.read_timeout) {}

  // Stops the transfer from any thread; it ends at its next wake-up, which this brings at once.
  void stop(bool by_cancel) {
    std::lock_guard lock(mutex);
    abandoned = true;
    cancelled = cancelled || by_cancel;
    pieces.clear();
    buffered = 0;
    if (running_on != nullptr) curl_multi_wakeup(running_on);
    changed.notify_all();
  }

  // The worker thread's body; nothing escapes it.
  void run() noexcept;
  CURLcode attempt(std::optional<HttpFailure>& setup_failure);
  CURLcode perform(Slot slot);
  void fail_inside(std::string_view what);
  void header_line(std::string_view line);
  bool take_piece(std::string_view piece);
  bool keep_going();
};

namespace {

// No exception may unwind through the library's C frames: a callback's body runs here, and one
// that throws stops the transfer with `aborted`; the transfer then ends with an internal error.
template <class R, class Body>
R guarded(void* user, R aborted, Body body) noexcept {
  auto* transfer = static_cast<Response::Transfer*>(user);
  try {
    return body(*transfer);
  } catch (const std::exception& e) {
    transfer->fail_inside(e.what());
  } catch (...) {
    transfer->fail_inside("unknown exception");
  }
  return aborted;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  return guarded(user, std::size_t{0}, [&](Response::Transfer& transfer) {
    transfer.header_line(std::string_view(data, size * count));
    return size * count;
  });
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  return guarded(user, std::size_t{0}, [&](Response::Transfer& transfer) {
    return transfer.take_piece(std::string_view(data, size * count)) ? size * count : 0;
  });
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  return guarded(user, 1, [](Response::Transfer& transfer) { return transfer.keep_going() ? 0 : 1; });
}

// Called once the connection is ready and the request is about to go out: the read time limit
// covers the wait for the answer, not the connect, which has a limit of its own.
int on_prereq(void* user, char*, char*, int, int) noexcept {
  return guarded(user, int{CURL_PREREQFUNC_ABORT}, [](Response::Transfer& transfer) {
    transfer.watch.touch();
    return int{CURL_PREREQFUNC_OK};
  });
}

std::optional<int> status_of(std::string_view line) {
  // "HTTP/1.1 200 OK" or "HTTP/2 200"
  auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return std::nullopt;
  int status = 0;
  for (char c : line.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return std::nullopt;
    status = status * 10 + (c - '0');
  }
  return status;
}

}  // namespace

void Response::Transfer::header_line(std::string_view line) {
  watch.touch();
  std::lock_guard lock(mutex);
  if (head_ready) return;  // trailers of a chunked body are not part of the head
  if (line.starts_with("HTTP/")) {
    status = status_of(line).value_or(0);
    headers.clear();
    return;
  }
  std::string_view content = trim_blanks(line);
  if (content.empty()) {
    if (status >= 200) {
      head_ready = true;
      changed.notify_all();
    }
    return;
  }
  auto colon = content.find(':');
  if (colon == std::string_view::npos) return;
  headers.push_back(
      {std::string(trim_blanks(content.substr(0, colon))), std::string(trim_blanks(content.substr(colon + 1)))});
}

bool Response::Transfer::take_piece(std::string_view piece) {
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return abandoned || buffered < kBufferedLimit; });
  if (abandoned) return false;
  pieces.emplace_back(piece);
  buffered += piece.size();
  changed.notify_all();
  lock.unlock();
  watch.touch();
  return true;
}

bool Response::Transfer::keep_going() {
  {
    std::lock_guard lock(mutex);
    if (abandoned || broke) return false;
  }
  return !watch.expired();
}

void Response::Transfer::fail_inside(std::string_view what) {
  std::lock_guard lock(mutex);
  if (!broke) broke.emplace(what);
}

namespace {

CURLcode set_request(CURL* easy, Response::Transfer& t, curl_slist* header_list) {
  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_URL, t.request.url.c_str());
  set(CURLOPT_HTTPHEADER, header_list);
  set(CURLOPT_ERRORBUFFER, t.error_buffer.data());
  set(CURLOPT_HEADERFUNCTION, on_header);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_WRITEFUNCTION, on_body);
  set(CURLOPT_WRITEDATA, &t);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, on_progress);
  set(CURLOPT_XFERINFODATA, &t);
  set(CURLOPT_PREREQFUNCTION, on_prereq);
  set(CURLOPT_PREREQDATA, &t);
  const std::string& method = t.request.method;
  if (method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request.body.size()));
    set(CURLOPT_POSTFIELDS, t.request.body.data());
  }
  return code;
}

}  // namespace

// Drives the transfer on the slot's multi handle until it ends or is stopped.
CURLcode Response::Transfer::perform(Slot slot) {
  if (curl_multi_add_handle(slot.multi, slot.easy) != CURLM_OK) return CURLE_FAILED_INIT;
  {
    std::lock_guard lock(mutex);
    running_on = slot.multi;
  }
  CURLcode code = CURLE_ABORTED_BY_CALLBACK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(slot.multi, &running) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    if (CURLMsg* message = curl_multi_info_read(slot.multi, &queued);
        message != nullptr && message->msg == CURLMSG_DONE) {
      code = message->data.result;
      break;
    }
    if (!keep_going()) break;  // stopped, or the read time limit passed
    auto wait = std::clamp<Millis::rep>(watch.remaining().count(), 1, 1000);
    curl_multi_poll(slot.multi, nullptr, 0, static_cast<int>(wait), nullptr);
  }
  {
    std::lock_guard lock(mutex);
    running_on = nullptr;
  }
  // Removing an unfinished transfer closes its connection; a finished one stays pooled.
  curl_multi_remove_handle(slot.multi, slot.easy);
  return code;
}

// One go at the request on a pooled slot, which goes back to the pool however this ends.
CURLcode Response::Transfer::attempt(std::optional<HttpFailure>& setup_failure) {
  std::optional<Slot> slot = client->acquire();
  if (!slot) return CURLE_FAILED_INIT;
  struct Held {
    Client::Shared& client;
    Slot slot;
    curl_slist* header_list = nullptr;
    ~Held() {
      client.release(slot);
      curl_slist_free_all(header_list);
    }
  } held{*client, *slot};
  for (const auto& header : request.headers) {
    // "Name;" is how the library sends a header with an empty value.
    std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    held.header_list = curl_slist_append(held.header_list, line.c_str());
  }
  if (request.method != "GET" && request.method != "HEAD") {
    held.header_list = curl_slist_append(held.header_list, "Expect:");
  }
  if (Status configured = configure_easy(*client, slot->easy); !configured) {
    setup_failure =
        HttpFailure{fmt::format("{} {}: {}", request.method, request.url, configured.error().details), request.url};
    return CURLE_FAILED_INIT;
  }
  CURLcode code = set_request(slot->easy, *this, held.header_list);
  return code == CURLE_OK ? perform(*slot) : code;
}

void Response::Transfer::run() noexcept {
  CURLcode code = CURLE_FAILED_INIT;
  std::optional<HttpFailure> setup_failure;
  try {
    code = attempt(setup_failure);
  } catch (const std::exception& e) {
    fail_inside(e.what());
  } catch (...) {
    fail_inside("unknown exception");
  }
  std::lock_guard lock(mutex);
  finished = true;
  if (broke) {
    failure = HttpFailure{fmt::format("{} {}: {}", request.method, request.url, *broke), request.url};
    failure->internal = true;
  } else if (cancelled) {
    failure = HttpFailure{fmt::format("{} {}: cancelled", request.method, request.url), request.url};
  } else if (!abandoned) {
    if (setup_failure) {
      failure = std::move(setup_failure);
    } else if (code != CURLE_OK) {
      failure = failure_from_curl(code, request.method, request.url, error_buffer.data(), watch.fired());
    } else if (!head_ready) {
      failure =
          HttpFailure{fmt::format("{} {}: the server sent no response head", request.method, request.url), request.url};
    }
  }
  changed.notify_all();
}

std::expected<Response, HttpFailure> Client::send(Request request) const {
  if (auto refused = refuse(request.method, request.url)) return std::unexpected(std::move(*refused));
  for (const auto& header : request.headers) {
    if (!valid_header_name(header.name) || !valid_header_value(header.value)) {
      return std::unexpected(
          HttpFailure{fmt::format("{} {}: invalid header {}", request.method, request.url, text::quoted(header.name)),
                      request.url});
    }
  }
  std::optional<runtime::CancelToken> token = request.cancel;
  if (token && token->is_cancelled()) {
    return std::unexpected(HttpFailure{fmt::format("{} {}: cancelled", request.method, request.url), request.url});
  }
  auto transfer = std::make_shared<Response::Transfer>(shared_, std::move(request));
  Response::Transfer* raw = transfer.get();
  if (token) transfer->registration = token->on_cancel([raw] { raw->stop(true); });
  try {
    transfer->worker = std::thread([raw] { raw->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(
        HttpFailure{fmt::format("{} {}: {}", raw->request.method, raw->request.url, e.what()), raw->request.url});
  }
  std::unique_lock lock(transfer->mutex);
  transfer->changed.wait(lock, [&] { return transfer->head_ready || transfer->finished; });
  if (transfer->head_ready) {
    lock.unlock();
    return Response(std::move(transfer));
  }
  HttpFailure failure = transfer->failure.value_or(HttpFailure{"request failed", transfer->request.url});
  lock.unlock();
  transfer->worker.join();
  return std::unexpected(std::move(failure));
}

Result<Response> Client::fetch(Request request) const {
  std::optional<runtime::CancelToken> token = request.cancel;
  auto response = send(std::move(request));
  if (!response && token && token->is_cancelled()) return std::unexpected(error::raise("cancelled"));
  if (!response) return std::unexpected(error::from_http(response.error()));
  return std::move(*response);
}

Response::Response(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}

Response::Response(Response&& other) noexcept = default;

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    Response dropped(std::move(*this));
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}

Response::~Response() {
  if (!transfer_) return;
  abandon();
  if (transfer_->worker.joinable()) transfer_->worker.join();
}

int Response::status() const { return transfer_->status; }

const std::vector<Header>& Response::headers() const { return transfer_->headers; }

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& header : transfer_->headers) {
    if (text::equal_ignoring_ascii_case(header.name, name)) return header.value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Response::content_length() const {
  // A length next to a transfer coding does not describe the body.
  if (header("Transfer-Encoding")) return std::nullopt;
  auto value = header("Content-Length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t length = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (length > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
      return std::numeric_limits<std::uint64_t>::max();
    length = length * 10 + digit;
  }
  return length;
}

const std::string& Response::url() const { return transfer_->request.url; }

std::expected<std::optional<std::string>, HttpFailure> Response::next_piece() {
  Transfer& t = *transfer_;
  std::unique_lock lock(t.mutex);
  t.changed.wait(lock, [&] { return !t.pieces.empty() || t.finished; });
  if (!t.pieces.empty()) {
    std::string piece = std::move(t.pieces.front());
    t.pieces.pop_front();
    t.buffered -= piece.size();
    t.changed.notify_all();
    return std::optional<std::string>(std::move(piece));
  }
  if (t.failure) return std::unexpected(*t.failure);
  return std::optional<std::string>{};
}

void Response::abandon() { transfer_->stop(false); }

bool Response::cancelled() const {
  std::lock_guard lock(transfer_->mutex);
  return transfer_->cancelled;
}

Result<std::string> read_body_limited(Response& response, std::uint64_t limit, std::string_view label) {
  std::optional<std::uint64_t> declared = response.content_length();
  if (declared && *declared > limit) {
    response.abandon();
    return std::unexpected(
        error::raise_with("response_too_large", {label}, fmt::format("{} bytes, limit {}", *declared, limit)));
  }
  std::string body;
  body.reserve(static_cast<std::size_t>(std::min(declared.value_or(8192), limit)));
  for (;;) {
    auto piece = response.next_piece();
    if (!piece && response.cancelled()) return std::unexpected(error::raise("cancelled"));
    if (!piece) return std::unexpected(error::from_http(piece.error()));
    if (!*piece) return body;
    if (body.size() + (*piece)->size() > limit) {
      response.abandon();
      return std::unexpected(
          error::raise_with("response_too_large", {label}, fmt::format("more than {} bytes", limit)));
    }
    body += **piece;
  }
}

}  // namespace quarnelith::http
