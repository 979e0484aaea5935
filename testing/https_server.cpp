#include "quarnelith/testing/https_server.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "quarnelith/text.hpp"

namespace quarnelith::testing {
namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("test certificates: " + what); }

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) fail("key generation failed");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // The context names issuer and subject so that values such as "hash" and "keyid:always" can be
  // worked out from their keys.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) fail("extension failed");
  // X509_add_ext stores a copy, so this one remains ours to free.
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `common_name`, signed by the issuer (itself when none is given).
Cert new_certificate(EVP_PKEY* key, const char* common_name, long serial, X509* issuer, EVP_PKEY* issuer_key) {
  Cert cert(X509_new());
  if (!cert) fail("X509_new failed");
  // The field counts from zero: 2 means version 3, the version that has extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, which allows for small clock differences, until a week from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // A self-signed certificate is its own issuer, so its subject name must be filled in before it
  // is copied as the issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // Hashes the certificate's public key, which must therefore be set already. The authority
  // identifier below is taken from the issuer's copy of this extension.
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Clients match the host against these names, so the address used in base_url() has to be
    // among them.
    add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // The signature covers all the fields and extensions, so signing comes last. X509_sign returns
  // the signature's length, or 0 on failure.
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) fail("signing failed");
  return cert;
}

template <class Write>
void write_pem(const std::filesystem::path& path, Write write) {
  BIO* bio = BIO_new_file(path.c_str(), "w");
  if (bio == nullptr) fail("cannot write " + path.string());
  // The callback must return 1 for success, as the PEM_write_bio functions do. The file is closed
  // before a failure is thrown.
  bool ok = write(bio) == 1;
  BIO_free(bio);
  if (!ok) fail("cannot write " + path.string());
}

// Holds the server's key and certificate in memory for SSLServer, and as PEM files for code that
// wants paths. The CA's private key exists only inside the constructor and is not written out, so
// no further certificate can be signed later.
struct GeneratedCertificates {
  TestCertificates files;
  Key server_key;
  Cert server_cert;

  GeneratedCertificates() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quarnelith-tls-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` holds the real directory name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp failed");
    std::filesystem::path dir = pattern;
    Key ca_key = new_key();
    Cert ca = new_certificate(ca_key.get(), "Quarnelith Test CA", 1, nullptr, nullptr);
    server_key = new_key();
    server_cert = new_certificate(server_key.get(), "127.0.0.1", 2, ca.get(), ca_key.get());
    files = {dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    write_pem(files.ca_file, [&](BIO* bio) { return PEM_write_bio_X509(bio, ca.get()); });
    write_pem(files.cert_file, [&](BIO* bio) { return PEM_write_bio_X509(bio, server_cert.get()); });
    write_pem(files.key_file, [&](BIO* bio) {
      return PEM_write_bio_PrivateKey(bio, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
  }
  ~GeneratedCertificates() {
    // Errors are swallowed because an exception leaving a destructor would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(files.ca_file.parent_path(), ignored);
  }
};

GeneratedCertificates& generated() {
  // Built on first use and shared from then on; threads that arrive together wait for the one
  // building it. The files are removed at process exit.
  static GeneratedCertificates certificates;
  return certificates;
}

}  // namespace

const TestCertificates& test_certificates() { return generated().files; }

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Names compare without regard to case, and the first match wins when a header is repeated.
    if (text::equal_ignoring_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

Reply Reply::text(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

struct HttpsServer::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread listener;

  mutable std::mutex mutex;
  std::condition_variable released;
  // Set once by stop() and not cleared, so a stopped server stays stopped, and later calls to
  // hold() return at once.
  bool stopping = false;
  std::map<std::string, Handler, std::less<>> routes;
  Handler fallback;
  std::vector<RecordedRequest> requests;

  // Waits until the server stops, at most `limit`; false when it stopped.
  bool hold(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return !released.wait_for(lock, limit, [&] { return stopping; });
  }

  void answer(const httplib::Request& request, httplib::Response& response);
  void apply_shape(const Reply& reply, httplib::Response& response);
};

namespace {

// Bounds a stalled reply whose client stays connected while nobody stops the server.
constexpr std::chrono::seconds kLongestHold{60};

}  // namespace

void HttpsServer::Impl::apply_shape(const Reply& reply, httplib::Response& response) {
  // The library takes the content type as an argument along with the body, so it is picked out
  // here, and answer() leaves it out of the other headers.
  std::string content_type = "application/octet-stream";
  for (const auto& [name, value] : reply.headers) {
    if (text::equal_ignoring_ascii_case(name, "Content-Type")) content_type = value;
  }
  // The providers below run after this method has returned and `reply` is gone, so they share
  // ownership of a copy.
  auto body = std::make_shared<std::string>(reply.body);
  switch (reply.shape) {
    case Reply::Shape::Whole:
      if (!reply.body.empty()) response.set_content(reply.body, content_type);
      return;
    case Reply::Shape::CutShort:
      // Without a declared length it promises one byte more than it sends: 10 bytes are announced
      // as 11, so the client sees the connection close too early.
      response.set_content_provider(static_cast<std::size_t>(reply.declared_length.value_or(reply.body.size() + 1)),
                                    content_type, [body](std::size_t, std::size_t, httplib::DataSink& sink) {
                                      sink.write(body->data(), body->size());
                                      return false;  // closes the connection
                                    });
      return;
    case Reply::Shape::Stall:
      response.set_content_provider(
          static_cast<std::size_t>(reply.declared_length.value_or(reply.body.size() + 1)), content_type,
          [this, body, sent = false](std::size_t, std::size_t, httplib::DataSink& sink) mutable {
            if (!sent && !body->empty()) sink.write(body->data(), body->size());
            sent = true;
            // After the first bytes the connection stays open but silent until the server stops or
            // the limit passes.
            hold(kLongestHold);
            return false;
          });
      return;
    case Reply::Shape::Trickle: {
      // A piece of 0 bytes would make no progress, so at least 1 is sent.
      const std::size_t piece = std::max<std::size_t>(reply.piece_size, 1);
      response.set_content_provider(
          body->size(), content_type,
          [this, body, piece, interval = reply.interval](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            // The first piece goes out at once and each later one waits: 10 bytes in pieces of 1
            // at 50 ms take nine waits, 450 ms. A false hold() means the server is stopping, which
            // ends the reply.
            if (offset > 0 && !hold(interval)) return false;
            return sink.write(body->data() + offset, std::min(piece, body->size() - offset));
          });
      return;
    }
    case Reply::Shape::Chunked: {
      std::size_t piece = std::max<std::size_t>(reply.piece_size, 1);
      response.set_chunked_content_provider(content_type, [body, piece](std::size_t offset, httplib::DataSink& sink) {
        // Called again with a growing offset: 25 bytes in pieces of 10 go out as 10, 10 and 5, and
        // the fourth call ends the body. An empty body ends on the first call.
        if (offset >= body->size()) {
          sink.done();
          return true;
        }
        std::size_t length = std::min(piece, body->size() - offset);
        return sink.write(body->data() + offset, length);
      });
      return;
    }
  }
}

void HttpsServer::Impl::answer(const httplib::Request& request, httplib::Response& response) {
  RecordedRequest record;
  record.method = request.method;
  record.target = request.target;
  record.path = request.path;
  for (const auto& [name, value] : request.headers) {
    // The library adds these itself on the server side; they were not sent by the client.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    record.headers.emplace_back(name, value);
  }
  record.body = request.body;
  record.remote_port = request.remote_port;
  // The handler is copied under the lock and run outside it, so it can itself call route() or
  // requests(), and a slow one does not hold up other requests.
  Handler handler;
  {
    std::lock_guard lock(mutex);
    // Recorded before the handler runs, so a test can see a request whose reply is still being
    // held back.
    requests.push_back(record);
    if (auto it = routes.find(request.path); it != routes.end()) {
      handler = it->second;
    } else {
      handler = fallback;
    }
  }
  Reply reply = handler ? handler(record) : Reply::text(404, "not found");
  // The result is ignored: when the server stops, the wait ends early and the reply is still
  // prepared.
  if (reply.delay.count() > 0) hold(reply.delay);
  response.status = reply.status;
  for (const auto& [name, value] : reply.headers) {
    if (!text::equal_ignoring_ascii_case(name, "Content-Type")) response.set_header(name, value);
  }
  apply_shape(reply, response);
}

HttpsServer::HttpsServer() : HttpsServer(Options{}) {}

HttpsServer::HttpsServer(Options options) : impl_(std::make_unique<Impl>()), tls_(options.tls) {
  if (tls_) {
    auto& certificates = generated();
    impl_->server = std::make_unique<httplib::SSLServer>(certificates.server_cert.get(), certificates.server_key.get());
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  if (!impl_->server->is_valid()) throw std::runtime_error("loopback server could not be set up");
  // An idle kept-alive connection occupies a worker thread, so it is given up after one second.
  impl_->server->set_keep_alive_timeout(1);
  if (options.threads > 0) {
    // The library takes ownership of the pool. With 0 threads its default pool is kept.
    impl_->server->new_task_queue = [threads = options.threads] { return new httplib::ThreadPool(threads); };
  }
  // The raw pointer stays valid because the destructor's stop() joins the listener before impl_ is
  // released.
  auto handler = [impl = impl_.get()](const httplib::Request& request, httplib::Response& response) {
    impl->answer(request, response);
  };
  // One pattern catches every path, and the choice of handler is left to Impl::routes, which can
  // change while the server runs.
  impl_->server->Get(".*", handler);
  impl_->server->Post(".*", handler);
  impl_->server->Put(".*", handler);
  impl_->server->Delete(".*", handler);
  // The library listens with a backlog of 5: of a burst of connections opened at once (a few
  // download threads each opening a dozen, say) the rest would have their SYNs dropped and sent
  // again a second later. The listening socket gets a full backlog once it is bound.
  int listening = -1;
  // Runs during the bind below. It replaces the library's own callback, so the default options
  // have to be applied here.
  impl_->server->set_socket_options([&listening](socket_t sock) {
    httplib::default_socket_options(sock);
    listening = sock;
  });
  int port = options.port;
  if (port == 0) {
    port = impl_->server->bind_to_any_port("127.0.0.1");
  } else if (!impl_->server->bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) throw std::runtime_error("loopback server could not bind");
  // Calling listen again on a socket that already listens changes its backlog.
  if (listening >= 0) ::listen(listening, SOMAXCONN);
  port_ = static_cast<std::uint16_t>(port);
  impl_->listener = std::thread([server = impl_->server.get()] { server->listen_after_bind(); });
  // Gives the listener thread up to a second (500 times 2 ms) to start, then carries on either
  // way.
  for (int i = 0; i < 500 && !impl_->server->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

HttpsServer::~HttpsServer() { stop(); }

void HttpsServer::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the mutex so that a thread in hold() cannot check the flag and then miss the
    // wake-up. Held replies are released first; otherwise the join could wait for them as long as
    // kLongestHold.
    impl_->stopping = true;
  }
  impl_->released.notify_all();
  impl_->server->stop();
  // The check lets stop() be called again, as the destructor does after an explicit stop.
  if (impl_->listener.joinable()) impl_->listener.join();
}

void HttpsServer::route(std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  // A second handler for the same path replaces the first.
  impl_->routes[std::move(path)] = std::move(handler);
}

void HttpsServer::fallback(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(handler);
}

std::string HttpsServer::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<RecordedRequest> HttpsServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy, since worker threads may add to the list as soon as the lock is released.
  return impl_->requests;
}

std::size_t HttpsServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

TcpProbe::TcpProbe() {
  // Non-blocking, so that connections() can empty the queue and return instead of waiting for the
  // next client.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back. The
  // kernel completes connections by itself once the socket listens, so clients connect before
  // anything accepts them.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd_);
    throw std::system_error(errno, std::generic_category(), "bind");
  }
  port_ = ntohs(address.sin_port);
}

TcpProbe::~TcpProbe() { ::close(fd_); }

std::size_t TcpProbe::connections() {
  for (;;) {
    // Accepts until the call fails, as it does once the queue is empty. The total builds up over
    // calls: two clients, then one more, give 2 and then 3.
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return accepted_;
    ::close(client);
    ++accepted_;
  }
}

}  // namespace quarnelith::testing
