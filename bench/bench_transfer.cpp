// Install throughput: a build of a few hundred MiB of compressible data staged from the loopback
// content server through the whole path (preparation, downloads, decoding, writes, whole-file
// checks). Prints what it measured; asserts nothing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quarnelith/install/build.hpp"
#include "quarnelith/install/context.hpp"
#include "quarnelith/runtime/cancel.hpp"
#include "quarnelith/runtime/runtime.hpp"
#include "quarnelith/testing/build_publisher.hpp"
#include "quarnelith/testing/content_server.hpp"
#include "quarnelith/testing/temp_dir.hpp"

namespace {

namespace q = quarnelith;
namespace fs = std::filesystem;

// Times install_build on synthetic builds of different shapes. For each shape, run() publishes a
// signed build, serves it locally and installs it for the given number of rounds, sharing one
// client and one runtime but giving each round its own data directory and progress. Sizes are in
// bytes throughout, and a failed client or install ends the process with status 1.
struct Shape {
  std::size_t files;
  std::size_t file_bytes;
  std::size_t chunk_bytes;
  std::uint64_t concurrency;
};

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

void run(const Shape& shape, int rounds) {
  q::testing::TempDir dir("quarnelith-bench-transfer");
  const fs::path content = dir / "content";
  fs::create_directories(content);
  std::vector<q::testing::FileSpec> files;
  for (std::size_t i = 0; i < shape.files; ++i) {
    files.push_back({fmt::format("data/pack{:03}.bin", i), q::testing::compressible_bytes(shape.file_bytes, i)});
  }
  const auto key = q::testing::generate_signing_key();
  const auto build = q::testing::publish_build(content, key, "live", "1.0.0", 1, files, shape.chunk_bytes);
  // The source bytes, 256 MiB for the first default shape, are no longer needed: sizes below come
  // from the manifest and the shape.
  files.clear();
  std::uint64_t compressed = 0;
  // Counts per reference, so a chunk listed twice adds its compressed size twice.
  for (const auto& file : build.manifest->payload.files) {
    for (const auto& chunk : file.chunks) compressed += chunk.csize;
  }
  const std::uint64_t decoded = static_cast<std::uint64_t>(shape.files) * shape.file_bytes;

  // Keeps the server's threads ahead of the workers: 64 workers give 72 threads, 256 give 264, and
  // 16 still give 64.
  q::testing::ContentServer server(content, {.threads = std::max<std::size_t>(64, shape.concurrency + 8)});
  q::http::ClientOptions options;
  options.extra_ca_file = server.ca_file();
  auto client = q::http::build_download_client("QuarnelithLauncher/bench (linux-x86_64)", true, options);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().text().c_str());
    std::exit(1);
  }
  auto runtime = std::make_shared<q::runtime::Runtime>();
  for (int round = 0; round < rounds; ++round) {
    const auto layout = q::DataLayout::under(dir / fmt::format("data{}", round));
    q::InstallContext context{
        .layout = layout,
        .files_base_url = server.base_url(),
        .download_client = *client,
        .progress = std::make_shared<q::InstallProgress>(),
        .cancel = q::runtime::CancelToken(),
        .download_concurrency = shape.concurrency,
        .attempt_limit = 6,
        .runtime = runtime,
    };
    // Starts after the context is ready, so only the install is timed, on a clock that wall-clock
    // changes do not move.
    const auto start = std::chrono::steady_clock::now();
    auto staged = q::install::install_build({}, context, build.manifest, "live");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!staged) {
      std::fprintf(stderr, "install failed: %s\n", staged.error().text().c_str());
      std::exit(1);
    }
    std::printf(
        "%zu files x %.0f MiB, chunks %.0f KiB, %llu workers: %.0f MiB (%.1f MiB compressed) in %.2f s: "
        "%.0f MiB/s decoded, %.0f MiB/s received\n",
        shape.files, mib(shape.file_bytes), static_cast<double>(shape.chunk_bytes) / 1024.0,
        static_cast<unsigned long long>(shape.concurrency), mib(decoded), mib(compressed), took.count(),
        mib(decoded) / took.count(), mib(compressed) / took.count());
    // Done outside the timed span; it stops the rounds' installs from piling up on disk.
    fs::remove_all(layout.root);
  }
}

}  // namespace

int main(int argc, char** argv) {
  q::install::raise_fd_limit();
  // The program name plus five numbers; any other count runs the default shapes.
  if (argc == 6) {
    // files, KiB per file, KiB per chunk, workers, rounds
    auto arg = [&](int i) { return static_cast<std::size_t>(std::strtoull(argv[i], nullptr, 10)); };
    // Shifting by 10 turns KiB into bytes: "64 4096 1024 64 2" repeats the first default run.
    run({.files = arg(1), .file_bytes = arg(2) << 10, .chunk_bytes = arg(3) << 10, .concurrency = arg(4)},
        static_cast<int>(arg(5)));
    return 0;
  }
  // All three defaults decode 256 MiB, so they differ in chunking, file count and workers: 256,
  // 1024 and 4096 chunks at the given sizes.
  run({.files = 64, .file_bytes = 4 << 20, .chunk_bytes = 1 << 20, .concurrency = 64}, 2);
  run({.files = 64, .file_bytes = 4 << 20, .chunk_bytes = 256 << 10, .concurrency = 256}, 2);
  run({.files = 2048, .file_bytes = 128 << 10, .chunk_bytes = 64 << 10, .concurrency = 64}, 2);
  return 0;
}
