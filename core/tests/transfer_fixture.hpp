// A published build on a loopback content server and an install context pointed at it, shared
// by the transfer, decode and build installation tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarnelith/fsutil.hpp"
#include "quarnelith/http.hpp"
#include "quarnelith/install/context.hpp"
#include "quarnelith/install/reuse.hpp"
#include "quarnelith/install/staging.hpp"
#include "quarnelith/runtime/cancel.hpp"
#include "quarnelith/runtime/clock.hpp"
#include "quarnelith/runtime/random.hpp"
#include "quarnelith/runtime/runtime.hpp"
#include "quarnelith/testing/build_publisher.hpp"
#include "quarnelith/testing/content_server.hpp"
#include "quarnelith/testing/eventually.hpp"
#include "quarnelith/testing/temp_dir.hpp"
#include "transfer.hpp"

namespace quarnelith::testing {

// Returns the path it created, so a member initializer can make the directory before a later
// member uses it. A directory that already exists is fine.
inline std::filesystem::path made_dir(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  return dir;
}

// Throws on failure because gtest's ASSERT macros need a function returning void. The server's CA
// file is added so that the client accepts the loopback server's certificate.
inline http::Client test_download_client(const std::filesystem::path& ca_file) {
  http::ClientOptions options;
  options.extra_ca_file = ca_file;
  auto client = http::build_download_client("QuarnelithLauncher/test (linux-x86_64)", true, options);
  if (!client) throw std::runtime_error(client.error().text());
  return std::move(*client);
}

// Derive from it with other constructor arguments to change the clock mode or the jitter sequence;
// the defaults let TEST_F use it directly.
class TransferFixture : public ::testing::Test {
 protected:
  explicit TransferFixture(runtime::ManualClock::Mode mode = runtime::ManualClock::Mode::auto_advance,
                           std::vector<std::uint64_t> jitter = {0})
      : clock_(std::make_shared<runtime::ManualClock>(mode)),
        runtime_(std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{
            .clock = clock_, .random = std::make_shared<runtime::SequenceRandom>(std::move(jitter))})),
        context_(make_context()) {}

  // Reads dir_, server_ and runtime_, so it may only run once those are constructed. The data
  // directory is a sibling of the published content, which keeps installed files apart from served
  // ones.
  InstallContext make_context() {
    return InstallContext{
        .layout = DataLayout::under(dir_ / "data"),
        .files_base_url = server_.base_url(),
        .download_client = test_download_client(server_.ca_file()),
        .progress = std::make_shared<InstallProgress>(),
        .cancel = runtime::CancelToken(),
        .download_concurrency = 8,
        .attempt_limit = 6,
        .runtime = runtime_,
    };
  }

  // The staging directory is named from the version and seq, so two builds in one test need to
  // differ in at least one of them to be staged apart.
  PublishedBuild publish(const std::vector<FileSpec>& files, std::size_t chunk_size = 4096,
                         std::string_view version = "1.0.0", std::uint64_t seq = 1) {
    return publish_build(content_, key_, "live", version, seq, files, chunk_size);
  }

  // Only computes the path; transfer() is what creates the directory.
  std::filesystem::path staging_of(const PublishedBuild& build) const {
    return context_.layout.staging /
           install::build_dir_name(build.manifest->payload.version, build.manifest->payload.seq);
  }

  // Slot i belongs to file i of the manifest, an order that must be kept. Parent directories are
  // made here, so a file at "a/b.bin" already has its folder "a" when it is written.
  std::shared_ptr<install::FileSlots> slots_for(const PublishedBuild& build, const std::filesystem::path& staging) {
    auto slots = std::make_shared<install::FileSlots>(build.manifest->payload.files.size());
    for (std::size_t i = 0; i < slots->size(); ++i) {
      (*slots)[i].path = fsutil::join_relative(staging, build.manifest->payload.files[i].path);
      std::filesystem::create_directories((*slots)[i].path.parent_path());
    }
    // Comes after the loop, when every slot has its path.
    install::read_staged_lengths(*slots, staging);
    return slots;
  }

  // Runs the coordinator over a fresh staging directory of the build.
  Status transfer(const PublishedBuild& build) {
    const auto staging = staging_of(build);
    std::filesystem::create_directories(staging);
    // An empty reuse index offers no data from earlier installs. Since create_directories accepts
    // an existing directory, whatever a test put into staging beforehand is still there when the
    // slots are filled.
    return install::run_transfers(slots_for(build, staging), staging, context_, build.manifest,
                                  std::make_shared<const install::ReuseIndex>());
  }

  std::size_t requests_of(const PublishedBuild& build, std::size_t file, std::size_t chunk) const {
    return server_.request_count(build.chunk_path(file, chunk));
  }

  // Members are constructed in the order they are declared, whatever the initializer list says:
  // the directory, the content in it, the server over that content, and context_ last because it
  // uses the others. Destruction runs backwards, so the server is gone before its directory. Keep
  // this order when adding members.
  TempDir dir_{"quarnelith-transfer"};
  std::filesystem::path content_ = made_dir(dir_ / "content");
  ContentServer server_{content_, ContentServer::Options{.threads = 300}};
  SigningKey key_ = generate_signing_key();
  // Shared with runtime_, so a test that moves this clock moves the time seen by the transfers.
  std::shared_ptr<runtime::ManualClock> clock_;
  std::shared_ptr<runtime::Runtime> runtime_;
  InstallContext context_;
};

}  // namespace quarnelith::testing
