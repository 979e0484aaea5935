// qcore serve: serves a content tree over HTTPS on the loopback interface until SIGINT or
// SIGTERM (SIGUSR1 prints the request counts so far), with a certificate authority generated for
// this run. Every regular file under the root is served at its path, so the configuration
// document goes to ROOT/v1/config/<channel>. With --signin-user, /v1/login also answers sign-in
// requests for that one account, whose password comes from a file (kept off the command line).
#include <signal.h>

#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "qcore.hpp"
#include "quarnelith/fsutil.hpp"
#include "quarnelith/testing/content_server.hpp"
#include "quarnelith/testing/signin_server.hpp"

namespace qcore {
namespace {

namespace testing = quarnelith::testing;

// One line on stderr: every request so far, and those for chunks and manifests.
void print_counts(const testing::ContentServer& server) {
  std::size_t chunks = 0;
  std::size_t manifests = 0;
  for (const auto& [path, count] : server.request_counts()) {
    if (path.starts_with("/chunks/")) chunks += count;
    if (path.starts_with("/manifests/")) manifests += count;
  }
  nlohmann::ordered_json counts;
  counts["requests"] = server.total_requests();
  counts["chunk_requests"] = chunks;
  counts["manifest_requests"] = manifests;
  std::cerr << "requests " << counts.dump() << std::endl;
}

int serve(ArgReader& args) {
  auto root = args.required("root");
  if (!root) return print_error(root.error());
  const auto port_text = args.option("port").value_or("0");
  const auto ca_out = args.option("self-signed-ca-out");
  const auto signin_user = args.option("signin-user");
  const auto signin_password_file = args.option("signin-password-file");
  if (auto done = args.finish(); !done) return print_error(done.error());
  int port = -1;
  try {
    port = std::stoi(port_text);
  } catch (const std::exception&) {
  }
  if (port < 0 || port > 65535) return print_error(usage_error("--port takes 0..=65535"));
  if (!std::filesystem::is_directory(*root)) {
    return print_error(quarnelith::error::from_io(ENOENT, std::string_view(*root)));
  }

  if (signin_user.has_value() != signin_password_file.has_value()) {
    return print_error(usage_error("--signin-user and --signin-password-file go together"));
  }
  std::string password;
  if (signin_password_file) {
    auto text = quarnelith::fsutil::read_file_limited(*signin_password_file, 1024);
    if (!text) return print_error(text.error());
    if (!*text) return print_error(quarnelith::error::from_io(ENOENT, std::string_view(*signin_password_file)));
    password = std::move(**text);
    while (password.ends_with('\n') || password.ends_with('\r')) password.pop_back();
    if (password.empty()) return print_error(usage_error("the sign-in password file is empty"));
  }

  // Blocked before the server's threads start, so that they inherit the mask and only sigwait
  // below receives the signal.
  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGINT);
  sigaddset(&watched, SIGTERM);
  sigaddset(&watched, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &watched, nullptr);

  testing::ContentServer server(*root, {.threads = 64, .port = static_cast<std::uint16_t>(port)});
  if (signin_user) {
    server.server().route("/v1/login", testing::sign_in_handler({.username = *signin_user,
                                                                 .password = password,
                                                                 .account_id = "demo-" + *signin_user,
                                                                 .display_name = *signin_user}));
  }
  if (ca_out) {
    std::error_code ec;
    std::filesystem::copy_file(server.ca_file(), *ca_out, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return print_error(quarnelith::error::from_io(ec.value(), std::string_view(*ca_out)));
  }
  nlohmann::ordered_json ready;
  ready["base_url"] = server.base_url();
  ready["port"] = server.server().port();
  ready["root"] = std::filesystem::absolute(*root).string();
  if (signin_user) ready["login_path"] = "/v1/login";
  if (ca_out) ready["ca_file"] = std::filesystem::absolute(*ca_out).string();
  print_json(ready);
  std::cerr << fmt::format("serving {} at {} (Ctrl-C stops)\n", *root, server.base_url());

  // SIGUSR1 asks for the request counts so far (a script's way to see what a client fetched).
  for (int received = 0; sigwait(&watched, &received) == 0 && received == SIGUSR1;) print_counts(server);
  print_counts(server);
  return 0;
}

const Registration serve_command(
    "serve", "--root DIR [--port N] [--self-signed-ca-out FILE] [--signin-user NAME --signin-password-file FILE]",
    serve);

}  // namespace
}  // namespace qcore
