/*
 * Runs an nginx child process that serves a directory over TLS on a loopback port. The constructor
 * picks a port, writes a configuration into the object's own directory, starts the program and
 * polls until a connection succeeds; the destructor ends it and waits. When a launch fails,
 * failure_ keeps the reason. served reads back the access log that the configuration sets up, so
 * the log format there and the field order in served must change together.
 */
#include "quarnelith/testing/nginx_server.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "quarnelith/testing/https_server.hpp"
#include "quarnelith/testing/process.hpp"

namespace quarnelith::testing {
namespace {

using namespace std::chrono_literals;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A port nothing listens on now (the kernel's pick of a free one).
std::uint16_t free_port() {
  // Binding port 0 makes the kernel choose, and getsockname tells which port it chose. The socket
  // is closed before the return, so the port is not reserved; 0 reports a failure.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// A TCP connection is enough to show that the port is listening; no TLS handshake is made.
bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address = loopback(port);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

std::filesystem::path nginx_program() {
  for (const char* candidate : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return {};
}

}  // namespace

NginxServer::NginxServer(std::filesystem::path root) : root_(std::move(root)) {
  if (nginx_program().empty()) {
    failure_ = "nginx is not installed";
    return;
  }
  // The port is free when picked but may be taken before nginx binds it: a few tries.
  for (int attempt = 0; attempt < 5 && !started(); ++attempt) start(free_port());
}

NginxServer::~NginxServer() {
  // Without this guard, a pid of 0 or -1 would make kill signal the process group or every process
  // it may reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

bool NginxServer::start(std::uint16_t port) {
  if (port == 0) return false;
  const TestCertificates& certificates = test_certificates();
  std::filesystem::create_directories(dir_ / "logs");
  std::filesystem::create_directories(dir_ / "tmp");
  // As root, nginx's workers would otherwise run as a user that cannot read the test's files.
  const std::string user = ::geteuid() == 0 ? "user root;\n" : "";
  const std::string temp = (dir_ / "tmp").string();
  // Doubled braces come out of fmt as single ones. `daemon off` keeps the master process as the
  // direct child, so the pid from start_process is the one to watch, signal and wait for.
  write_file(dir_ / "nginx.conf",
             fmt::format(R"({user}
worker_processes 2;
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/logs/error.log warn;
events {{ worker_connections 256; }}
http {{
  default_type application/octet-stream;
  log_format served '$server_protocol $connection $status $uri';
  access_log {dir}/logs/access.log served;
  client_body_temp_path {temp}/body;
  proxy_temp_path {temp}/proxy;
  fastcgi_temp_path {temp}/fastcgi;
  uwsgi_temp_path {temp}/uwsgi;
  scgi_temp_path {temp}/scgi;
  server {{
    listen 127.0.0.1:{port} ssl http2;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    root {root};
  }}
}}
)",
                         fmt::arg("user", user), fmt::arg("dir", dir_.path().string()), fmt::arg("temp", temp),
                         fmt::arg("port", port), fmt::arg("cert", certificates.cert_file.string()),
                         fmt::arg("key", certificates.key_file.string()), fmt::arg("root", root_.string())));
  const pid_t pid = start_process({nginx_program().string(), "-p", dir_.path().string(), "-c",
                                   (dir_ / "nginx.conf").string(), "-e", (dir_ / "logs/error.log").string()},
                                  {}, dir_ / "out.txt", dir_ / "err.txt");
  if (pid <= 0) {
    failure_ = "nginx could not be started";
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Looks for an exit before trying the port: if another process holds the port, a connection
    // would succeed without this nginx. A match also reaps the child, so nothing is left to kill
    // on this path.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      failure_ =
          "nginx ended: " + read_file(dir_ / "err.txt").value_or("") + read_file(dir_ / "logs/error.log").value_or("");
      return false;
    }
    if (accepts(port)) {
      pid_ = pid;
      port_ = port;
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  // SIGKILL cannot be ignored, so the wait below ends, and the next attempt starts with no child
  // left over.
  int status = 0;
  ::waitpid(pid, &status, 0);
  failure_ = "nginx did not listen in time";
  return false;
}

std::string NginxServer::base_url() const { return fmt::format("https://127.0.0.1:{}", port_); }

std::filesystem::path NginxServer::ca_file() const { return test_certificates().ca_file; }

std::vector<NginxServer::Served> NginxServer::served() const {
  std::vector<Served> lines;
  std::istringstream log(read_file(dir_ / "logs/access.log").value_or(""));
  std::string line;
  while (std::getline(log, line)) {
    std::istringstream fields(line);
    Served entry;
    // A line such as "HTTP/2.0 7 200 /a" fills the four fields; a line with too few fails the
    // stream and is skipped. A missing log gives an empty list.
    fields >> entry.protocol >> entry.connection >> entry.status >> entry.path;
    if (fields) lines.push_back(std::move(entry));
  }
  return lines;
}

}  // namespace quarnelith::testing
