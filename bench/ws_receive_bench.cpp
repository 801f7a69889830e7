// The WebSocket feed's receive path: the local ws_relay peer writes pre-encoded depth frames as
// fast as the socket takes them; the client decodes, checks and dispatches them into a channel
// that is drained as fast as possible. Reports messages per second (first to last record) and
// the process's CPU time per million messages (client task and drain together).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "orvanta/rt/runtime.hpp"
#include "orvanta/ws_client.hpp"
#include "peers/ws_relay/ws_relay_peer.hpp"
#include "unit/feed_channels.hpp"

namespace rt = orvanta::rt;

namespace {

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

void BM_WsReceive(benchmark::State& state) {
  const auto count = static_cast<std::int64_t>(state.range(0));
  rt::Runtime runtime(2);
  ws_relay::Peer peer;
  test_support::FeedChannels feeds(16, 4096);
  const auto& tx = feeds.tx;
  auto stop = rt::watch(false);
  auto connected = std::make_shared<std::atomic<bool>>(false);
  orvanta::ws_client::subscribe(peer.url("/feed"), "AAPL", stop.receiver.clone(), connected,
                                tx.depth_tx, tx.trade_tx, tx.rtvol_tx, tx.info_tx, tx.status_tx, tx.luld_tx, false, false);
  if (!peer.wait_texts(1, 1)) {
    state.SkipWithError("the client did not subscribe");
    return;
  }

  std::uint64_t next_seq = 1;
  for (auto _ : state) {
    std::thread writer([&] { peer.run({{"op", "depth"}, {"count", count}, {"start_seq", next_seq}}); });
    next_seq += static_cast<std::uint64_t>(count);
    std::chrono::steady_clock::time_point first, last;
    double cpu_first = 0, cpu_last = 0;
    std::int64_t received = 0;
    rt::block_on([](rt::Receiver<orvanta::DepthUpdate>& rx, std::int64_t count, std::int64_t& received,
                    std::chrono::steady_clock::time_point& first, std::chrono::steady_clock::time_point& last,
                    double& cpu_first, double& cpu_last) -> rt::Awaitable<void> {
      while (received < count) {
        auto u = co_await rx.recv();
        if (!u) co_return;
        if (received++ == 0) {
          first = std::chrono::steady_clock::now();
          cpu_first = cpu_seconds();
        }
        benchmark::DoNotOptimize(u->size);
      }
      last = std::chrono::steady_clock::now();
      cpu_last = cpu_seconds();
    }(feeds.depth, count, received, first, last, cpu_first, cpu_last));
    writer.join();
    if (received != count) {
      state.SkipWithError("records missing");
      break;
    }
    const double secs = std::chrono::duration<double>(last - first).count();
    state.SetIterationTime(secs);
    state.counters["msgs_per_s"] = static_cast<double>(count - 1) / secs;
    state.counters["cpu_s_per_M"] = (cpu_last - cpu_first) / static_cast<double>(count - 1) * 1e6;
  }
  stop.sender.send(true);
}

BENCHMARK(BM_WsReceive)->Arg(1'000'000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
