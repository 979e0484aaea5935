// Verification of the largest manifests that fit the document limit, signed, then verified from
// the raw bytes (building the document is excluded), in two forms: one-chunk files with
// game-like paths (the manifest of bench/run's small-file dataset), and the most entries that fit
// (short paths, mostly empty files). Besides the time, each prints the heap it needs: the highest
// number of bytes held at once by operator new during one verification, above what was held
// before it (the result included), and what the result keeps. Time is wall-clock time; CPU is
// that of every thread of the process, so the work done beside the caller's thread counts.
//
//   bench_manifest --write DIR   writes both documents (game.json, many-short.json) into DIR and
//                                prints the --key option that verifies them, for timing the
//                                whole command: qcore verify-manifest --key K DIR/many-short.json
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <new>
#include <string_view>

#include <benchmark/benchmark.h>

#include "quarnelith/manifest.hpp"
#include "quarnelith/testing/signer.hpp"
#include "quarnelith/util.hpp"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* counted(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t live = g_live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return p;
}

void uncounted(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted(std::malloc(n == 0 ? 1 : n)); }
void* operator new[](std::size_t n) { return counted(std::malloc(n == 0 ? 1 : n)); }
void* operator new(std::size_t n, std::align_val_t a) {
  return counted(std::aligned_alloc(static_cast<std::size_t>(a),
                                    (n + static_cast<std::size_t>(a) - 1) & ~(static_cast<std::size_t>(a) - 1)));
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }

namespace {

using namespace quarnelith;

testing::SigningKey fixture_key() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(9);
  return testing::signing_key_from_seed(seed);
}

struct Fixture {
  std::vector<trust::TrustedKey> keys;
  std::string document;
  util::Sha256 digest{};
  std::size_t files = 0;
};

Fixture make_fixture(testing::PayloadShape shape) {
  Fixture f;
  const testing::SigningKey key = fixture_key();
  f.keys = {key.trusted()};
  const auto payload = testing::largest_payload(key, manifest::kMaxDocumentBytes, shape);
  f.files = payload.files.size();
  f.document = testing::sign_manifest(key, testing::payload_json(payload));
  f.digest = util::sha256(f.document);
  return f;
}

constexpr double kMiB = 1024.0 * 1024.0;

const Fixture& fixture(testing::PayloadShape shape) {
  static const Fixture game = make_fixture(testing::PayloadShape::game);
  static const Fixture many_short = make_fixture(testing::PayloadShape::many_short);
  return shape == testing::PayloadShape::game ? game : many_short;
}

void verify_largest(benchmark::State& state, testing::PayloadShape shape) {
  const Fixture& f = fixture(shape);
  // One verification on its own, for the heap figures.
  const std::size_t before = g_live.load();
  g_peak.store(before);
  std::size_t kept = 0;
  {
    auto verified = manifest::verify_manifest(f.document, f.digest, f.keys);
    if (!verified) {
      state.SkipWithError(verified.error().text().c_str());
      return;
    }
    kept = g_live.load() - before;
  }
  const std::size_t peak = g_peak.load() - before;
  for (auto _ : state) {
    auto verified = manifest::verify_manifest(f.document, f.digest, f.keys);
    if (!verified) {
      state.SkipWithError(verified.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(verified);
  }
  state.counters["files"] = static_cast<double>(f.files);
  state.counters["doc_MiB"] = static_cast<double>(f.document.size()) / kMiB;
  state.counters["peak_MiB"] = static_cast<double>(peak) / kMiB;
  state.counters["result_MiB"] = static_cast<double>(kept) / kMiB;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.document.size()));
}

void BM_VerifyLargestManifest(benchmark::State& state) { verify_largest(state, testing::PayloadShape::game); }
BENCHMARK(BM_VerifyLargestManifest)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

void BM_VerifyLargestManifestShortPaths(benchmark::State& state) {
  verify_largest(state, testing::PayloadShape::many_short);
}
BENCHMARK(BM_VerifyLargestManifestShortPaths)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

int write_documents(const std::string& dir) {
  for (const auto& [name, shape] : {std::pair{"game.json", testing::PayloadShape::game},
                                    std::pair{"many-short.json", testing::PayloadShape::many_short}}) {
    std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
    out << fixture(shape).document;
    if (!out.flush()) {
      std::cerr << "could not write " << dir << "/" << name << '\n';
      return 1;
    }
  }
  const testing::SigningKey key = fixture_key();
  std::cout << key.key_id << ':' << key.public_key_base64() << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write") == 0) return write_documents(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
