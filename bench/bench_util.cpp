// Digest throughput (large inputs are chunk and file checks, small ones key ids and token names),
// timestamp parsing, and the cost of one state save.
#include <benchmark/benchmark.h>

#include <string>

#include "quarnelith/state.hpp"
#include "quarnelith/testing/temp_dir.hpp"
#include "quarnelith/util.hpp"

namespace {

using namespace quarnelith;

void BM_Sha256(benchmark::State& bench) {
  const std::string input(static_cast<std::size_t>(bench.range(0)), 'q');
  for (auto _ : bench) benchmark::DoNotOptimize(util::sha256(input));
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations()) * bench.range(0));
}
BENCHMARK(BM_Sha256)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_Rfc3339(benchmark::State& bench) {
  for (auto _ : bench) benchmark::DoNotOptimize(util::rfc3339_to_ms("2024-03-01T12:34:56.123456+02:00"));
}
BENCHMARK(BM_Rfc3339);

void BM_SaveState(benchmark::State& bench) {
  testing::TempDir dir;
  state::StateFile file;
  file.install_id = util::hex_lower(util::sha256("id")).substr(0, 32);
  for (const char* name : {"live", "beta"}) {
    state::BuildRecord build{"1.2.3_45", name, "1.2.3", 45, util::sha256(name), 1'700'000'000'000};
    file.channels[name] = state::ChannelState{build, build, 45};
  }
  for (auto _ : bench) {
    if (!state::save_state(dir / "state.json", file)) bench.SkipWithError("save failed");
  }
}
BENCHMARK(BM_SaveState);

}  // namespace

BENCHMARK_MAIN();
