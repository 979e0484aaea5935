// Finalisation of a staged build, and what its durability costs: the same staged files flushed
// with one syncfs, alone. Run on the disk the launcher uses (TMPDIR picks it); on a tmpfs the
// flush costs next to nothing.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "quarnelith/install/finalize.hpp"
#include "quarnelith/testing/builds.hpp"
#include "quarnelith/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quarnelith;

// Contents depend only on the index and size: file 70 is data/6/f70, filled with the letter s.
// Letters repeat every 26 files, so at one size there are at most 26 different contents.
std::vector<testing::FileSpec> game_files(std::size_t count, std::size_t size) {
  std::vector<testing::FileSpec> files;
  for (std::size_t i = 0; i < count; ++i) {
    files.push_back(
        {"data/" + std::to_string(i % 64) + "/f" + std::to_string(i), std::string(size, char('a' + i % 26)), i == 0});
  }
  return files;
}

// The JSON file is written beside the game files but is not in the list from which finalize_build
// makes its manifest.
void stage(const fs::path& staging, const std::vector<testing::FileSpec>& files) {
  testing::write_files(staging, files);
  testing::write_files(staging, {{".quarnelith/staging.json", "{}"}});
}

void finalize_build(benchmark::State& bench) {
  const auto files = game_files(static_cast<std::size_t>(bench.range(0)), static_cast<std::size_t>(bench.range(1)));
  testing::TempDir root("quarnelith-bench");
  const DataLayout layout = DataLayout::under(root.path());
  fs::create_directories(layout.builds);
  auto manifest = testing::unsigned_manifest(testing::payload_of("live", "1.0.0", 1, files, 1 << 20));
  // The directory name repeats the version and number given to payload_of above.
  const fs::path staging = layout.staging / "1.0.0_1";
  for (auto _ : bench) {
    bench.PauseTiming();
    // Staging is refilled before every pass with the timer paused, so writing the files is not
    // counted as finalisation.
    stage(staging, files);
    bench.ResumeTiming();
    auto record =
        install::finalize_build_blocking({layout, staging, manifest, "live", install::ExistingBuildPolicy::MoveAside});
    if (!record) bench.SkipWithError(record.error().text().c_str());
    bench.PauseTiming();
    // Clearing the builds directory means the next pass does not meet the build of this one, which
    // would bring the existing-build policy into the measurement.
    fs::remove_all(layout.builds);
    fs::create_directories(layout.builds);
    bench.ResumeTiming();
  }
  bench.SetItemsProcessed(bench.iterations() * bench.range(0));
  bench.SetBytesProcessed(bench.iterations() * bench.range(0) * bench.range(1));
}

void durability_flush(benchmark::State& bench) {
  const auto files = game_files(static_cast<std::size_t>(bench.range(0)), static_cast<std::size_t>(bench.range(1)));
  testing::TempDir root("quarnelith-bench");
  const fs::path staging = root / "staging";
  for (auto _ : bench) {
    bench.PauseTiming();
    // Nothing else here consumes the staged tree, so it is removed and written anew; otherwise
    // later passes would flush data already on disk.
    fs::remove_all(staging);
    stage(staging, files);
    // syncfs takes any descriptor on the file system and flushes all of it, so pending writes of
    // other programs there count too. Opening and closing stay outside the timed part.
    const int fd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bench.ResumeTiming();
    ::syncfs(fd);
    bench.PauseTiming();
    ::close(fd);
    bench.ResumeTiming();
  }
  bench.SetBytesProcessed(bench.iterations() * bench.range(0) * bench.range(1));
}

}  // namespace

BENCHMARK(finalize_build)->Args({1000, 64 << 10})->Args({20000, 1 << 10})->Unit(benchmark::kMillisecond)->Iterations(3);
// The sizes match those of finalize_build, so the flush can be set against the whole finalisation
// case by case.
BENCHMARK(durability_flush)
    ->Args({1000, 64 << 10})
    ->Args({20000, 1 << 10})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

BENCHMARK_MAIN();
