// qcore serve: serves a content tree over HTTPS on the loopback interface until SIGINT or
// SIGTERM, with a certificate authority generated for this run. Every regular file under the root
// is served at its path, so the configuration document goes to ROOT/v1/config/<channel>.
#include <signal.h>

#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "qcore.hpp"
#include "quarnelith/testing/content_server.hpp"

namespace qcore {
namespace {

namespace testing = quarnelith::testing;

int serve(ArgReader& args) {
  auto root = args.required("root");
  if (!root) return print_error(root.error());
  const auto port_text = args.option("port").value_or("0");
  const auto ca_out = args.option("self-signed-ca-out");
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

  // Blocked before the server's threads start, so that they inherit the mask and only sigwait
  // below receives the signal.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  testing::ContentServer server(*root, {.threads = 64, .port = static_cast<std::uint16_t>(port)});
  if (ca_out) {
    std::error_code ec;
    std::filesystem::copy_file(server.ca_file(), *ca_out, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return print_error(quarnelith::error::from_io(ec.value(), std::string_view(*ca_out)));
  }
  nlohmann::ordered_json ready;
  ready["base_url"] = server.base_url();
  ready["port"] = server.server().port();
  ready["root"] = std::filesystem::absolute(*root).string();
  if (ca_out) ready["ca_file"] = std::filesystem::absolute(*ca_out).string();
  print_json(ready);
  std::cerr << fmt::format("serving {} at {} (Ctrl-C stops)\n", *root, server.base_url());

  int received = 0;
  sigwait(&stop_signals, &received);
  std::cerr << fmt::format("serve: {} requests answered\n", server.total_requests());
  return 0;
}

const Registration serve_command("serve", "--root DIR [--port N] [--self-signed-ca-out FILE]", serve);

}  // namespace
}  // namespace qcore
