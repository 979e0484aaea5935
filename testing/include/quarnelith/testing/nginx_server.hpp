// nginx on loopback serving a directory over HTTPS with HTTP/2 offered, as content delivery
// networks serve the chunks, with the test run's certificates. For tests of what only a server
// that speaks HTTP/2 shows; a machine without nginx leaves it unstarted, and such a test skips.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "quarnelith/testing/temp_dir.hpp"

namespace quarnelith::testing {

class NginxServer {
 public:
  explicit NginxServer(std::filesystem::path root);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // False when nginx is missing or did not start; why is in failure().
  bool started() const { return pid_ > 0; }
  const std::string& failure() const { return failure_; }
  // "https://127.0.0.1:PORT", no trailing slash.
  std::string base_url() const;
  std::filesystem::path ca_file() const;

  struct Served {
    std::string protocol;    // "HTTP/2.0", "HTTP/1.1"
    std::string connection;  // nginx's serial number of the connection
    int status = 0;
    std::string path;
  };
  // The requests answered so far, from the access log (nginx writes each as it ends).
  std::vector<Served> served() const;

 private:
  bool start(std::uint16_t port);

  std::filesystem::path root_;
  TempDir dir_{"quarnelith-nginx"};
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string failure_;
};

}  // namespace quarnelith::testing
