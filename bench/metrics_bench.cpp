#include <benchmark/benchmark.h>

#include <vector>

#include "orvanta/metrics.hpp"

using namespace orvanta;

namespace {

// One refresh of a 50-level ladder on each side, the best bid moving up and down.
void BM_MetricsUpdate(benchmark::State& state) {
  std::vector<AggregatedLevel> bids, asks;
  for (int i = 0; i < 50; ++i) {
    bids.push_back(AggregatedLevel{189.0 - 0.01 * i, 100 + i, {{"NSDQ", 100 + i}}});
    asks.push_back(AggregatedLevel{189.01 + 0.01 * i, 120 + i, {{"ARCA", 120 + i}}});
  }
  MetricsTracker m;
  int n = 0;
  for (auto _ : state) {
    bids[0].total_size = 100 + (n & 63);  // vary the pressure
    auto s = m.update(bids, asks, 189.0 + 0.01 * (n++ % 3));
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_MetricsUpdate);

}  // namespace

BENCHMARK_MAIN();
