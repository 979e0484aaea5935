// Parsing cost of the addresses a configuration document carries: plain ASCII hosts take the
// lowercase-only path, international ones go through UTS #46.
#include <benchmark/benchmark.h>

#include "quarnelith/url.hpp"

namespace {

void parse_text(benchmark::State& state, const char* text) {
  for (auto _ : state) {
    auto parsed = quarnelith::url::parse(text);
    benchmark::DoNotOptimize(parsed);
  }
}

void href_of(benchmark::State& state, const char* text) {
  const auto parsed = quarnelith::url::parse(text);
  for (auto _ : state) {
    auto href = parsed->href();
    benchmark::DoNotOptimize(href);
  }
}

BENCHMARK_CAPTURE(parse_text, ascii, "https://files.pinewick.test/game/builds/1.4.2?sig=abc#x");
BENCHMARK_CAPTURE(parse_text, dot_segments, "HTTPS://Files.Pinewick.Test:443/a/./b/../c/%2e%2E/d");
BENCHMARK_CAPTURE(parse_text, international, "https://m\u00fcnchen.stra\u00dfe.example/pfad");
BENCHMARK_CAPTURE(parse_text, ipv6, "http://[2001:db8::ffff:1.2.3.4]:8080/");
BENCHMARK_CAPTURE(href_of, ascii, "https://user:pw@files.pinewick.test/game?sig=abc#x");

}  // namespace
BENCHMARK_MAIN();
