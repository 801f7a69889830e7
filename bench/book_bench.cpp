/*
 * Benchmarks two L2Book operations. The first applies one depth update per iteration from a ring
 * of 65,536 random updates built before timing. The second fills the ask side once, then times
 * cutting it into aggregated levels for several sizes.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "orvanta/book.hpp"

using namespace orvanta;

namespace {

const char* const exchanges[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "NYSE", "MEMX", "CHX"};

// Random rows over 50 positions a side; about one update in ten removes a row.
void BM_BookApply(benchmark::State& state) {
  // A fixed seed makes every run apply the same updates in the same order.
  std::mt19937_64 rng(11);
  std::vector<DepthUpdate> updates(1 << 16);
  for (auto& u : updates) {
    const auto r = rng();
    u.side = r & 1 ? Side::Ask : Side::Bid;
    u.position = static_cast<std::int32_t>((r >> 1) % 50);
    // Operation 2 is picked when (r >> 8) % 10 is 0; otherwise a separate bit, (r >> 12) % 2,
    // chooses between 0 and 1.
    u.operation = static_cast<DepthOperation>((r >> 8) % 10 == 0 ? 2 : (r >> 12) % 2);
    u.price = 189.0 + static_cast<double>((r >> 16) % 1000) / 100.0;
    u.size = static_cast<std::int64_t>((r >> 32) % 1000) + 1;
    u.exchange = exchanges[(r >> 48) % 8];
  }
  L2Book book("AAPL");
  std::size_t i = 0;
  for (auto _ : state) {
    // The mask wraps because the ring's size is a power of two, so the 65,536th call reads index 0
    // again.
    book.apply(updates[i++ & (updates.size() - 1)]);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_BookApply);

// `rows` rows on the ask side (about 0.63 x rows levels), cut to `max_rows` levels.
void BM_Aggregate(benchmark::State& state) {
  const auto rows = static_cast<std::int32_t>(state.range(0));
  std::mt19937_64 rng(5);
  L2Book book("AAPL");
  for (std::int32_t p = 0; p < rows; ++p) {
    // Prices are drawn from `rows` cent steps above 189.0; with rows = 10 they lie in 189.00 to
    // 189.09, so repeats share a price.
    const double price = 189.0 + 0.01 * static_cast<double>(rng() % static_cast<unsigned>(rows));
    book.apply(DepthUpdate{exchanges[rng() % 8], price,
                           static_cast<std::int64_t>(rng() % 1000) + 1, p, Side::Ask,
                           DepthOperation::Insert});
  }
  for (auto _ : state) {
    // The level cap comes from the second argument, so the {1000, 20} case aggregates the same
    // 1000 rows but keeps fewer levels.
    auto levels = L2Book::aggregate(book.asks, static_cast<std::size_t>(state.range(1)), false);
    benchmark::DoNotOptimize(levels);
  }
}
BENCHMARK(BM_Aggregate)
    ->ArgNames({"rows", "max_rows"})
    ->Args({10, 10})
    ->Args({100, 100})
    ->Args({1000, 1000})
    ->Args({1000, 20})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
