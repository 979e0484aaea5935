/*
 * Exercises the HTTP client over real loopback sockets, mostly against a scripted TLS server
 * running inside the test process. A test typically registers a route or fallback that shapes the
 * reply, builds a client that trusts the server's certificate, fetches, and then checks both the
 * result and what the server recorded. A fetch yields a response once the head is in, and the body
 * is read separately under a byte limit, so failures of head and body are tested apart. Both ends
 * of a connection belong to this process, so the pool tests find sockets through /proc/self/fd and
 * tell the ends apart by port, which ties the code to Linux.
 */
#include "quarnelith/http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarnelith/runtime/cancel.hpp"
#include "quarnelith/testing/https_server.hpp"

namespace quarnelith {
namespace {

using testing::HttpsServer;
using testing::Reply;

// This is 2097152 bytes. The expected error details further down spell out that number and
// 2097153, so a change here has to be made there too.
constexpr std::uint64_t kConfigLimit = 2 * 1024 * 1024;

// Default options plus the server's own CA, for tests that call the build functions themselves.
// Without that CA the handshake fails, as UntrustedCertificateIsOffline shows.
http::ClientOptions trusting(const HttpsServer& server) {
  http::ClientOptions options;
  options.extra_ca_file = server.ca_file();
  return options;
}

// Any CA file already in the options is replaced by the server's; the other options are kept. The
// check is an EXPECT because gtest's fatal assertions need a function that returns void.
http::Client general(const HttpsServer& server, http::ClientOptions options = {}) {
  options.extra_ca_file = server.ca_file();
  auto client = http::build_client(http::user_agent("1.2.3", "linux-x86_64"), true, options);
  EXPECT_TRUE(client) << client.error().debug();
  return std::move(*client);
}

// Folds the two steps into one Result, so a caller sees a failed fetch and a failed body read in
// the same way. Status and headers are lost here; tests that need them call fetch themselves. The
// label "configuration" ends up in the error message for an oversized body.
Result<std::string> get_body(const http::Client& client, const std::string& url, std::uint64_t limit) {
  auto response = client.fetch({.url = url});
  if (!response) return std::unexpected(response.error());
  return http::read_body_limited(*response, limit, "configuration");
}

TEST(HttpUserAgent, IsLauncherVersionAndPlatform) {
  EXPECT_EQ(http::user_agent("0.4.1-beta.2", "linux-x86_64"), "QuarnelithLauncher/0.4.1-beta.2 (linux-x86_64)");
}

TEST(HttpClient, SettingsOfTheTwoClients) {
  using std::chrono::seconds;
  // One row per client with the settings that differ between them; the settings both share are
  // written out in the loop. The function pointer lets the same checks run on either build
  // function.
  struct Case {
    const char* name;
    Result<http::Client> (*build)(std::string_view, bool, const http::ClientOptions&);
    http::Millis read;
    // The download client has no total timeout, so a long transfer is not cut off by its length.
    // It has a rate floor of 1024 bytes per second over a 60 s window, which the general client
    // lacks.
    std::optional<http::Millis> total;
    seconds idle;
    long idle_kept;
    std::optional<http::RateFloor> floor;
  };
  const Case cases[] = {
      {"general", &http::build_client, http::Millis(20'000), http::Millis(30'000), seconds(60), 4, std::nullopt},
      {"download", &http::build_download_client, http::Millis(30'000), std::nullopt, seconds(30), 256,
       http::RateFloor{.bytes_per_second = 1024, .window = seconds(60)}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Default arguments do not apply to calls through a function pointer, so the empty options are
    // passed explicitly.
    auto client = test.build("QuarnelithLauncher/1.2.3 (linux-x86_64)", true, {});
    ASSERT_TRUE(client) << client.error().text();
    const http::Settings& settings = client->settings();
    EXPECT_EQ(settings.user_agent, "QuarnelithLauncher/1.2.3 (linux-x86_64)");
    EXPECT_TRUE(settings.https_only);
    EXPECT_EQ(settings.connect_timeout, http::Millis(10'000));
    EXPECT_EQ(settings.read_timeout, test.read);
    EXPECT_EQ(settings.total_timeout, test.total);
    EXPECT_EQ(settings.idle_life, test.idle);
    EXPECT_EQ(settings.max_idle_connections, test.idle_kept);
    EXPECT_EQ(settings.rate_floor, test.floor);
    EXPECT_FALSE(settings.extra_ca_file);
  }
}

TEST(HttpClient, SendsExactUserAgentAndCallerHeaders) {
  HttpsServer server;
  server.route("/v1/config/live", [](const auto&) { return Reply::text(200, "{}"); });
  auto client = general(server);
  auto response = client.fetch({.url = server.url("/v1/config/live"), .headers = {{"X-Quarnelith-Install", "abc"}}});
  ASSERT_TRUE(response) << response.error().debug();
  EXPECT_EQ(response->status(), 200);
  auto body = http::read_body_limited(*response, kConfigLimit, "configuration");
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "{}");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("User-Agent"), "QuarnelithLauncher/1.2.3 (linux-x86_64)");
  EXPECT_EQ(seen[0].header("X-Quarnelith-Install"), "abc");
  // No content coding is asked for, so none can be applied behind the caller's limit.
  EXPECT_EQ(seen[0].header("Accept-Encoding"), std::nullopt);
}

TEST(HttpClient, PostsBody) {
  HttpsServer server;
  // Echoing the request body back lets the client's own result show that the posted bytes arrived
  // unchanged.
  server.route("/login", [](const auto& request) { return Reply::text(200, request.body); });
  auto client = general(server);
  auto response = client.fetch({.method = "POST",
                                .url = server.url("/login"),
                                .headers = {{"Content-Type", "application/json"}},
                                .body = R"({"user":"a"})"});
  ASSERT_TRUE(response);
  EXPECT_EQ(http::read_body_limited(*response, 65536, "login response").value_or(""), R"({"user":"a"})");
  EXPECT_EQ(server.requests().at(0).method, "POST");
}

TEST(HttpClient, RedirectIsAnsweredNotFollowed) {
  HttpsServer server;
  // The server is captured by reference because the Location value needs its full URL, port
  // included.
  server.route("/moved", [&](const auto&) {
    Reply reply = Reply::text(301, "");
    reply.headers = {{"Location", server.url("/elsewhere")}};
    return reply;
  });
  // This target really answers, so a client that followed the redirect would show status 200 and a
  // request for /elsewhere rather than an unrelated error.
  server.route("/elsewhere", [](const auto&) { return Reply::text(200, "followed"); });
  for (bool download : {false, true}) {
    auto built = download ? http::build_download_client("ua", true, trusting(server))
                          : http::build_client("ua", true, trusting(server));
    ASSERT_TRUE(built);
    auto response = built->fetch({.url = server.url("/moved")});
    ASSERT_TRUE(response) << response.error().debug();
    EXPECT_EQ(response->status(), 301);
    // The server sends "Location" and the lookup asks for "location", so this also pins that
    // header lookup ignores case.
    EXPECT_EQ(response->header("location"), server.url("/elsewhere"));
  }
  auto seen = server.requests();
  // One request from each of the two clients. A followed redirect would add a third and fourth
  // entry with the other path.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/moved");
  EXPECT_EQ(seen[1].path, "/moved");
}

TEST(HttpClient, PlainHttpIsRefusedWithoutConnecting) {
  testing::TcpProbe probe;
  HttpsServer plain(HttpsServer::Options{.tls = false});
  // The list covers a lower-case and an upper-case scheme, a plain server that could really
  // answer, and a scheme other than HTTP. The query of the first URL carries a marker word, which
  // must not turn up in the error details.
  std::vector<std::string> urls = {"http://127.0.0.1:" + std::to_string(probe.port()) + "/v1/config/live?k=secret",
                                   plain.url("/v1/config/live"),
                                   "HTTP://127.0.0.1:" + std::to_string(probe.port()) + "/",
                                   "ftp://127.0.0.1:" + std::to_string(probe.port()) + "/"};
  for (bool download : {false, true}) {
    auto client = download ? http::build_download_client("ua", true) : http::build_client("ua", true);
    ASSERT_TRUE(client);
    for (const auto& url : urls) {
      auto response = client->fetch({.url = url});
      ASSERT_FALSE(response) << url;
      EXPECT_EQ(response.error().code, "offline") << url;
      EXPECT_EQ(response.error().details.find("secret"), std::string::npos) << response.error().details;
    }
  }
  // Both counts are taken after both clients have tried every URL, so zero means the scheme was
  // refused before a connection was opened, not after a failed exchange.
  EXPECT_EQ(probe.connections(), 0u);
  EXPECT_EQ(plain.request_count(), 0u);
}

TEST(HttpClient, PlainHttpPassesOnlyWhenNotHttpsOnly) {
  HttpsServer plain(HttpsServer::Options{.tls = false});
  plain.route("/x", [](const auto&) { return Reply::text(200, "plain"); });
  // The second argument turns off https_only. The same kind of plain server that is refused above
  // is then reached and read normally.
  auto client = http::build_client("ua", false);
  ASSERT_TRUE(client);
  EXPECT_EQ(get_body(*client, plain.url("/x"), 100).value_or(""), "plain");
}

TEST(HttpClient, UntrustedCertificateIsOffline) {
  HttpsServer server;
  server.route("/x", [](const auto&) { return Reply::text(200, "x"); });
  auto client = http::build_client("ua", true);  // the system's store only
  ASSERT_TRUE(client);
  auto body = get_body(*client, server.url("/x"), 100);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().code, "offline");
  // The handshake fails before any HTTP request is sent, so the route is never run.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClient, MissingCaFileFailsTheBuild) {
  http::ClientOptions options;
  options.extra_ca_file = "/nonexistent/ca.pem";
  // The bad path has to surface when the client is built, with the code "internal", and not later
  // as an "offline" error on the first fetch.
  auto client = http::build_client("ua", true, options);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().code, "internal");
  EXPECT_TRUE(client.error().details.starts_with("http client: ")) << client.error().details;
}

TEST(HttpClient, RepeatedRequestsReuseTheConnection) {
  HttpsServer server;
  server.fallback([](const auto&) { return Reply::text(200, "ok"); });
  auto client = general(server);
  // Each body is read to its end before the next request, which leaves the connection free to be
  // used again.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(get_body(client, server.url("/n"), 100));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  // A new TCP connection would come from another client port, so equal ports mean the same
  // connection carried the requests.
  EXPECT_EQ(seen[1].remote_port, seen[0].remote_port);
  EXPECT_EQ(seen[2].remote_port, seen[0].remote_port);
}

// This process's IPv4 sockets whose own address (or, with `peer`, the other end's) has `port`.
std::vector<int> sockets_with_port(int port, bool peer) {
  std::vector<int> found;
  // Entry names under /proc/self/fd are descriptor numbers in decimal, so stoi can parse them.
  // Files, pipes and other non-sockets are listed too; the address call fails on them and they are
  // skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in address{};
    // The length is both input and output of the call, so it is set afresh for each descriptor.
    socklen_t length = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    // With `peer`, listening and unconnected sockets drop out because getpeername fails on them.
    // The family is checked before the port, since a socket of another family would fill the
    // structure with a different layout.
    if ((peer ? ::getpeername(fd, raw, &length) : ::getsockname(fd, raw, &length)) == 0 &&
        address.sin_family == AF_INET && ntohs(address.sin_port) == port) {
      found.push_back(fd);
    }
  }
  return found;
}

// The descriptor of this process's socket whose local port is `port`, or -1.
int socket_with_local_port(int port) {
  const auto found = sockets_with_port(port, false);
  return found.empty() ? -1 : found.front();
}

TEST(HttpClient, PooledConnectionIsNotInheritedByChildren) {
  HttpsServer server;
  server.fallback([](const auto&) { return Reply::text(200, "ok"); });
  auto client = general(server);
  ASSERT_TRUE(get_body(client, server.url("/n"), 100));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The port the server saw as remote is the local port of the client's socket. The server's end
  // of the same connection has it only as its peer port, so this lookup finds the client's end.
  const int fd = socket_with_local_port(seen[0].remote_port);
  ASSERT_GE(fd, 0) << "the pooled connection should still be open";
  // With this flag the kernel closes the descriptor on exec, so a program started by this process
  // cannot hold the connection open.
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

// A loopback proxy for one tunnelled connection: answers the CONNECT, then relays both ways
// until either side closes or the proxy is dropped.
class TunnelProxy {
 public:
  // The port is left at zero in the bind, so the kernel picks a free one and getsockname reads it
  // back. Listening begins before the constructor returns, so a client may connect as soon as it
  // has url().
  TunnelProxy() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "proxy cannot listen";
    }
    port_ = ntohs(address.sin_port);
    // Started last, because serve() uses the listener at once.
    worker_ = std::thread([this] { serve(); });
  }
  // The flag must be set before the join, or the worker could go on waiting for traffic. Its polls
  // last 100 ms at most, so it sees the flag soon. The listener is closed only after the join,
  // when the worker no longer uses it.
  ~TunnelProxy() {
    stop_ = true;
    worker_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // Waits in up to 100 slices of 100 ms, about 10 s in all, and gives up early once the proxy is
  // being dropped. A hang-up also counts as readable; the read that follows then reports the end.
  bool wait_readable(int fd) {
    for (int i = 0; i < 100 && !stop_; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) return true;
    }
    return false;
  }

  void serve() {
    if (!wait_readable(listener_)) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string head;
    char buffer[16384];
    // The request head may arrive in several pieces, so reading goes on until the blank line that
    // ends it.
    while (head.find("\r\n\r\n") == std::string::npos && wait_readable(client)) {
      const ssize_t got = ::read(client, buffer, sizeof buffer);
      if (got <= 0) break;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    // "CONNECT 127.0.0.1:PORT HTTP/1.1"
    const auto colon = head.find(':');
    const int target_port = colon == std::string::npos ? 0 : std::atoi(head.c_str() + colon + 1);
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(target_port));
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      // The X-Proxy header marks this head as the proxy's, so the test can tell whether the client
      // mistook it for the server's answer.
      const std::string_view established = "HTTP/1.1 200 Connection established\r\nX-Proxy: yes\r\n\r\n";
      if (::write(client, established.data(), established.size()) > 0) relay(client, upstream);
    }
    ::close(upstream);
    ::close(client);
  }

  // Passes bytes on without looking at them, so TLS runs end to end between client and server. The
  // poll is limited to 100 ms so that stop_ is checked even when both sides are silent.
  void relay(int a, int b) {
    char buffer[16384];
    while (!stop_) {
      pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(fds, 2, 100) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        // Hang-ups and errors are reported in revents although only POLLIN was asked for. They
        // lead to a read as well, which returns zero or less once nothing is left and so ends the
        // relay.
        if (fds[i].revents == 0) continue;
        const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
        // 1 - i is the other side: 0 writes to 1 and 1 writes to 0. A write that takes fewer bytes
        // than were read ends the tunnel, as the rest would be lost.
        if (got <= 0 || ::write(fds[1 - i].fd, buffer, static_cast<std::size_t>(got)) != got) return;
      }
    }
  }

  int listener_ = -1;
  int port_ = 0;
  // Written by the destructor and read by the worker thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

TEST(HttpClient, AnswerThroughAProxyTunnelIsTheServersNotTheProxys) {
  HttpsServer server;
  server.fallback([](const auto&) {
    // The proxy answers 200 and the server 404, so the status alone shows whose head the client
    // returned.
    Reply reply = Reply::text(404, "missing");
    reply.headers = {{"X-Origin", "server"}};
    return reply;
  });
  TunnelProxy proxy;
  ::setenv("https_proxy", proxy.url().c_str(), 1);
  {
    auto client = general(server);
    auto response = client.fetch({.url = server.url("/v1/config/live")});
    ::unsetenv("https_proxy");
    // The variable is cleared before this check because a failing ASSERT leaves the test at once,
    // and later tests would inherit the address of a proxy that is gone.
    ASSERT_TRUE(response) << response.error().debug();
    EXPECT_EQ(response->status(), 404);
    EXPECT_EQ(response->header("X-Origin"), "server");
    EXPECT_EQ(response->header("X-Proxy"), std::nullopt);
    EXPECT_EQ(http::read_body_limited(*response, 100, "configuration").value_or(""), "missing");
  }
  ::unsetenv("https_proxy");
}

TEST(HttpClient, ConcurrentRequestsFromManyThreads) {
  HttpsServer server;
  // The reply repeats the path, and each request uses its own path, so an answer handed to the
  // wrong thread would not match.
  server.fallback([](const testing::RecordedRequest& request) { return Reply::text(200, request.path); });
  auto client = general(server);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 6; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string path = "/" + std::to_string(t) + "-" + std::to_string(i);
        if (get_body(client, server.url(path), 100).value_or("") == path) ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 6 threads with 5 requests each make 30.
  EXPECT_EQ(good.load(), 30);
}

// How many of this process's sockets are connected to `port` on the loopback.
long connections_to(int port) { return static_cast<long>(sockets_with_port(port, true).size()); }

TEST(HttpClient, ABurstLeavesOnlyTheIdleLimitOpenAndIdleConnectionsEndWithTheirLife) {
  HttpsServer server;
  server.fallback([](const auto&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // so that the burst's requests overlap
    return Reply::text(200, "ok");
  });
  auto built = http::build_client(http::user_agent("1.2.3", "linux-x86_64"), true, trusting(server));
  ASSERT_TRUE(built);
  // The first client only supplies the general settings. The second is built from a copy in which
  // the idle life alone is cut from 60 s to 1 s, so the test need not wait a minute while the idle
  // limit stays as it ships.
  http::Settings settings = built->settings();
  settings.idle_life = std::chrono::seconds(1);
  auto client = http::build(settings);
  ASSERT_TRUE(client) << client.error().debug();
  std::vector<std::thread> burst;
  std::atomic<int> good{0};
  // Eight overlapping requests need eight connections, twice the idle limit of 4, so the pool has
  // some to close.
  for (int t = 0; t < 8; ++t) {
    burst.emplace_back([&] {
      auto body = get_body(*client, server.url("/n"), 100);
      if (body && *body == "ok") ++good;
      else if (!body) ADD_FAILURE() << body.error().debug();
    });
  }
  for (auto& thread : burst) thread.join();
  EXPECT_EQ(good.load(), 8);
  EXPECT_EQ(server.request_count(), 8u);
  // Counting by peer port takes in only the client's ends; the server's ends have this port as
  // their local one. Of the eight connections, four should remain.
  EXPECT_EQ(connections_to(server.port()), settings.max_idle_connections);
  // Past their idle life, the next request closes them; its own connection stays for the next.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ASSERT_TRUE(get_body(*client, server.url("/n"), 100));
  EXPECT_EQ(connections_to(server.port()), 1L);
}

TEST(HttpClient, UnreadBodyIsDroppedWithTheResponse) {
  HttpsServer server;
  server.route("/large", [](const auto&) {
    // 8 MiB, so that plenty of the body is still to come when the response is dropped.
    Reply reply = Reply::text(200, std::string(8 * 1024 * 1024, 'x'));
    reply.shape = Reply::Shape::Chunked;
    return reply;
  });
  server.route("/small", [](const auto&) { return Reply::text(200, "small"); });
  auto client = general(server);
  {
    // Leaving this block destroys the response with its body unread. The next fetch on the same
    // client must neither hang nor receive leftovers of this body.
    auto response = client.fetch({.url = server.url("/large")});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status(), 200);
  }
  EXPECT_EQ(get_body(client, server.url("/small"), 100).value_or(""), "small");
}

TEST(HttpClient, HeaderWithLineBreakIsRefused) {
  HttpsServer server;
  auto client = general(server);
  // Sent as it stands, the line break would end this header and turn the rest of the value into a
  // second one. The request has to fail on the client's side, so no route is registered.
  auto response = client.fetch({.url = server.url("/x"), .headers = {{"If-None-Match", "\"a\"\r\nX-Evil: 1"}}});
  ASSERT_FALSE(response);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClient, ContentIsNotDecoded) {
  HttpsServer server;
  server.route("/z", [](const auto&) {
    // The text is not valid gzip, so a client that acted on the Content-Encoding header could not
    // return it unchanged. The fallback "?" keeps a failed read distinct from a body.
    Reply reply = Reply::text(200, "not really gzip");
    reply.headers = {{"Content-Encoding", "gzip"}};
    return reply;
  });
  auto client = general(server);
  EXPECT_EQ(get_body(client, server.url("/z"), 100).value_or("?"), "not really gzip");
}

struct LimitCase {
  const char* name;
  Reply::Shape shape;
  std::uint64_t size;
  const char* code;  // empty: the body is returned
  // A declared length gives the exact size in the details, while a streamed body is known only to
  // have passed the limit.
  const char* details;
};

TEST(HttpReadBodyLimited, DeclaredAndStreamedBodiesAgainstTheLimit) {
  const std::vector<LimitCase> cases = {
      {"declared at the limit", Reply::Shape::Whole, kConfigLimit, "", ""},
      {"declared one over", Reply::Shape::Whole, kConfigLimit + 1, "response_too_large",
       "2097153 bytes, limit 2097152"},
      {"streamed at the limit", Reply::Shape::Chunked, kConfigLimit, "", ""},
      {"streamed one over", Reply::Shape::Chunked, kConfigLimit + 1, "response_too_large", "more than 2097152 bytes"},
      {"empty", Reply::Shape::Whole, 0, "", ""},
  };
  HttpsServer server;
  server.fallback([&](const testing::RecordedRequest& request) {
    // The path carries the index of the case: "/3" becomes "3" and selects the streamed body that
    // is one byte over.
    const auto& c = cases.at(std::stoul(request.path.substr(1)));
    Reply reply;
    reply.shape = c.shape;
    reply.body.assign(c.size, 'x');
    // 65536 would divide the limit into exactly 32 pieces. With 65543, 31 pieces make 2031833
    // bytes and the last holds 65319, or 65320 when one over, so the limit is crossed inside a
    // piece and not at its edge.
    reply.piece_size = 65536 + 7;
    return reply;
  });
  auto client = general(server);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto body = get_body(client, server.url("/" + std::to_string(i)), kConfigLimit);
    if (std::string_view(c.code).empty()) {
      ASSERT_TRUE(body) << c.name << ": " << body.error().debug();
      EXPECT_EQ(body->size(), c.size) << c.name;
    } else {
      ASSERT_FALSE(body) << c.name;
      EXPECT_EQ(body.error().code, c.code) << c.name;
      EXPECT_EQ(body.error().details, c.details) << c.name;
      // The last word is the label get_body passed in, so this also checks that the label reaches
      // the message.
      EXPECT_EQ(body.error().message, "The server sent an oversized configuration.") << c.name;
      EXPECT_TRUE(body.error().retryable) << c.name;
    }
  }
}

TEST(HttpReadBodyLimited, DeclaredOverLimitFailsBeforeReading) {
  // The server declares a large body and then sends nothing: reading would stall.
  HttpsServer server;
  server.route("/big", [](const auto&) {
    Reply reply;
    reply.shape = Reply::Shape::Stall;
    reply.declared_length = kConfigLimit + 1;
    return reply;
  });
  auto client = general(server);
  auto body = get_body(client, server.url("/big"), kConfigLimit);
  ASSERT_FALSE(body);
  // Had the client tried to read, the stall would have ended in a timeout with the code "offline".
  // This code shows that the declared length alone decided.
  EXPECT_EQ(body.error().code, "response_too_large");
  EXPECT_EQ(body.error().details, "2097153 bytes, limit 2097152");
}

TEST(HttpReadBodyLimited, BodyCutShortIsOffline) {
  HttpsServer server;
  server.route("/cut", [](const auto&) {
    Reply reply = Reply::text(200, "partial");
    reply.shape = Reply::Shape::CutShort;
    // Only the 7 bytes of "partial" are sent out of 1000 declared. The read must report an error
    // and not pass off the short body as complete.
    reply.declared_length = 1000;
    return reply;
  });
  auto client = general(server);
  auto body = get_body(client, server.url("/cut"), kConfigLimit);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().code, "offline");
}

TEST(HttpClient, StalledServerEndsOfflineWithinTheReadLimit) {
  HttpsServer server;
  server.route("/stall-body", [](const auto&) {
    Reply reply = Reply::text(200, "head and a little");
    reply.shape = Reply::Shape::Stall;
    reply.headers = {{"X-Head", "arrived"}};
    return reply;
  });
  server.route("/stall-head", [](const auto&) {
    Reply reply = Reply::text(200, "late");
    // Here the head itself is held back, so the fetch fails, whereas with /stall-body the fetch
    // succeeds and the read fails.
    reply.delay = std::chrono::seconds(60);
    return reply;
  });
  for (bool download : {false, true}) {
    http::ClientOptions options = trusting(server);
    // Each client waits out this limit twice, about 6 s, well under the 20 s checked below. With
    // the default read timeouts of 20 s and 30 s that check would fail.
    options.read_timeout = std::chrono::milliseconds(3000);
    auto client = download ? http::build_download_client("ua", true, options) : http::build_client("ua", true, options);
    ASSERT_TRUE(client);
    auto started = std::chrono::steady_clock::now();
    // The head comes before the body: status and headers are there while the body stalls.
    auto response = client->fetch({.url = server.url("/stall-body")});
    ASSERT_TRUE(response) << response.error().debug();
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(response->header("X-Head"), "arrived");
    auto body = http::read_body_limited(*response, kConfigLimit, "configuration");
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().code, "offline");
    // "offline" also covers refused and broken connections; the text shows that the time limit was
    // the cause.
    EXPECT_NE(body.error().details.find("timed out"), std::string::npos) << body.error().details;

    auto head = client->fetch({.url = server.url("/stall-head")});
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().code, "offline");
    // Both ended by the client's own limit, long before the server's 60 s hold.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  }
}

TEST(HttpClient, CancellationStopsARequestAtOnce) {
  HttpsServer server;
  runtime::CancelToken while_waiting;
  server.route("/slow-head", [&](const auto&) {
    // Cancelling from the handler guarantees that the request has already reached the server, with
    // no sleep needed to guess the moment.
    while_waiting.cancel();  // the client is now waiting for the head
    Reply reply = Reply::text(200, "late");
    reply.delay = std::chrono::seconds(60);
    return reply;
  });
  server.route("/stall", [](const auto&) {
    Reply reply = Reply::text(200, "some");
    reply.shape = Reply::Shape::Stall;
    return reply;
  });
  auto client = general(server);
  auto started = std::chrono::steady_clock::now();

  auto head = client.fetch({.url = server.url("/slow-head"), .cancel = while_waiting});
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().code, "cancelled");

  // A new token is needed because the first one stays cancelled, and a fetch given a cancelled
  // token fails at once, as the last part of this test shows.
  runtime::CancelToken while_reading;
  auto response = client.fetch({.url = server.url("/stall"), .cancel = while_reading});
  ASSERT_TRUE(response) << response.error().debug();
  while_reading.cancel();
  auto body = http::read_body_limited(*response, 100, "manifest");
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().code, "cancelled");
  // The bound lies below the general client's 20 s read timeout, so waiting for that timeout could
  // not pass as a cancellation.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  // Earlier requests are already counted, so the number is noted first and must not have grown
  // after the fetch with the cancelled token.
  std::size_t requests = server.request_count();
  auto already = client.fetch({.url = server.url("/stall"), .cancel = while_reading});
  ASSERT_FALSE(already);
  EXPECT_EQ(already.error().code, "cancelled");
  EXPECT_EQ(server.request_count(), requests);
}

TEST(HttpClient, DroppedResponseStopsTheTransfer) {
  HttpsServer server;
  server.route("/stall", [](const auto&) {
    Reply reply;
    reply.shape = Reply::Shape::Stall;
    // Ten bytes are promised and the reply then stalls, so waiting for the rest of the body would
    // last until the read timeout.
    reply.declared_length = 10;
    return reply;
  });
  auto client = general(server);
  auto started = std::chrono::steady_clock::now();
  {
    auto response = client.fetch({.url = server.url("/stall")});
    ASSERT_TRUE(response);
  }
  // Measured after the block, so the time includes destroying the response. Staying under 10 s
  // shows that this did not wait out the 20 s read timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
}  // namespace quarnelith
