// Verification of the largest manifest that fits the document limit: one-chunk files written
// as objects, signed, then verified from the raw bytes (building the document is excluded).
#include <benchmark/benchmark.h>

#include "quarnelith/manifest.hpp"
#include "quarnelith/testing/signer.hpp"
#include "quarnelith/util.hpp"

namespace {

using namespace quarnelith;

struct Fixture {
  testing::SigningKey key;
  std::vector<trust::TrustedKey> keys;
  std::string document;
  util::Sha256 digest{};
  std::size_t files = 0;
};

const Fixture& largest() {
  static const Fixture fixture = [] {
    Fixture f;
    std::array<std::uint8_t, 32> seed{};
    seed.fill(9);
    f.key = testing::signing_key_from_seed(seed);
    f.keys = {f.key.trusted()};
    const auto payload = testing::largest_payload(f.key, manifest::kMaxDocumentBytes);
    f.files = payload.files.size();
    f.document = testing::sign_manifest(f.key, testing::payload_json(payload));
    f.digest = util::sha256(f.document);
    return f;
  }();
  return fixture;
}

void BM_VerifyLargestManifest(benchmark::State& state) {
  const Fixture& f = largest();
  for (auto _ : state) {
    auto verified = manifest::verify_manifest(f.document, f.digest, f.keys);
    if (!verified) {
      state.SkipWithError(verified.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(verified);
  }
  state.counters["files"] = static_cast<double>(f.files);
  state.counters["bytes"] = static_cast<double>(f.document.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.document.size()));
}
BENCHMARK(BM_VerifyLargestManifest)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
