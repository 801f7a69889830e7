// The depth road of the application: the quic-go relay peer floods depth updates over 2,000
// rows a side for 10 s, as fast as it can send them, through our `quic_client::subscribe` into
// the depth task, which emits "depth-update" at display depth 50; the other five consumer tasks
// and the LULD task run as in a connection (`finish_connect`). Run once per run-time worker
// count: 1, 2 and the pool's default (0).
//
// Between the client and the depth task sits one counting hop: it takes each update's send time
// from its "size" (where the peer put it), gives the row a real size and forwards it on a channel
// of the depth channel's capacity. It makes "received" and the per-update delay measurable.
//
// Counters: the peer's send rate; the rate and share of updates that reached the client;
// `applied_eq_received` (1 when the book's update_count equals the count received); emissions per
// second over the flood; the delay from an update leaving the peer to the first "depth-update"
// that includes it (p50, p99, max, ms); the process's largest RSS during the flood (MB); CPU
// seconds per million updates received.
// The delay split in two at the counting hop: `arrive_*` from leaving the peer to the hop (the
// peer's send queue, quic-go, the kernel, our QUIC link and relay client), `app_*` from the hop
// to the emission (the depth channel, the wait for the tick, the payload). `gap_*`: time between
// successive emissions (100 ms when every tick is on time); `wire_len_*`: updates still queued
// between the relay client and the hop when the hop takes one; `fwd_wait_s`: total time the hop
// spent waiting to hand an update to the depth task.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/app_handle.hpp"
#include "core/app_state.hpp"
#include "core/connection.hpp"
#include "orvanta/quic_client.hpp"
#include "orvanta/rt/runtime.hpp"
#include "support/quic_peer.hpp"

namespace rt = orvanta::rt;
using test_support::QuicRelayPeer;
using namespace std::chrono_literals;

namespace {

constexpr double kFloodSeconds = 10.0;
constexpr int kRows = 2000;
constexpr std::uint64_t kDisplayDepth = 50;
constexpr auto kQuiet = 500ms;

std::int64_t realtime_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

double rss_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Delays in 10 us buckets up to 2 s; the last bucket takes everything beyond.
class Histogram {
 public:
  void add(std::int64_t ns) {
    auto b = static_cast<std::size_t>(std::max<std::int64_t>(0, ns) / 10'000);
    ++buckets_[std::min(b, buckets_.size() - 1)];
    ++count_;
    max_ = std::max(max_, ns);
  }
  double percentile_ms(double p) const {
    if (count_ == 0) return 0;
    const auto want = static_cast<std::uint64_t>(p * static_cast<double>(count_));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < buckets_.size(); ++i) {
      seen += buckets_[i];
      if (seen > want) return static_cast<double>(i + 1) * 0.01;
    }
    return static_cast<double>(buckets_.size()) * 0.01;
  }
  double max_ms() const { return static_cast<double>(max_) / 1e6; }
  std::uint64_t count() const { return count_; }

 private:
  std::vector<std::uint64_t> buckets_ = std::vector<std::uint64_t>(200'000);
  std::uint64_t count_ = 0;
  std::int64_t max_ = 0;
};

// What the counting hop and the emissions share. Updates not yet in an emission wait in
// `pending` (index, send time); an emission takes every one it includes.
struct Road {
  std::mutex mutex;
  struct Pending {
    std::uint64_t index;
    std::int64_t sent_ns, hop_ns;
  };
  std::deque<Pending> pending;
  std::uint64_t received = 0;
  Histogram delays;
  Histogram arrivals;  // from leaving the peer to the counting hop
  Histogram in_app;    // from the counting hop to the first emission including it
  Histogram gaps;      // between successive emissions during the flood
  std::int64_t last_emission_ns = 0;
  std::uint64_t wire_len_sum = 0, wire_len_max = 0;  // items still queued behind each one taken
  std::int64_t forward_wait_ns = 0;                    // the hop waiting for room in the depth channel
  std::atomic<std::int64_t> last_arrival_ns{0};
  std::atomic<std::uint64_t> emissions{0};
  std::atomic<bool> counting{false};
  std::uint64_t emissions_at_start = 0, emissions_at_end = 0;
  std::atomic<std::uint64_t> last_count{0};
};

class BenchApp : public orvanta_gui::AppHandle {
 public:
  explicit BenchApp(std::shared_ptr<Road> road) : road_(std::move(road)) {}
  orvanta::Result<void> emit(std::string_view event, std::string payload) override {
    if (event != "depth-update") return {};
    const auto now = realtime_ns();
    const auto at = payload.find("\"update_count\":");
    if (at == std::string::npos) return {};
    const auto count = std::strtoull(payload.c_str() + at + 15, nullptr, 10);
    road_->emissions.fetch_add(1);
    road_->last_count.store(count);
    std::lock_guard lock(road_->mutex);
    if (road_->counting.load() && road_->last_emission_ns != 0) road_->gaps.add(now - road_->last_emission_ns);
    road_->last_emission_ns = now;
    while (!road_->pending.empty() && road_->pending.front().index <= count) {
      road_->delays.add(now - road_->pending.front().sent_ns);
      road_->in_app.add(now - road_->pending.front().hop_ns);
      road_->pending.pop_front();
    }
    return {};
  }
  std::shared_ptr<orvanta_gui::Window> get_window(std::string_view) override { return nullptr; }

 private:
  std::shared_ptr<Road> road_;
};

rt::Awaitable<void> counting_hop(rt::Receiver<orvanta::DepthUpdate> in, rt::Sender<orvanta::DepthUpdate> out,
                                 std::shared_ptr<Road> road) {
  for (;;) {
    auto update = co_await in.recv();
    if (!update) co_return;
    const std::int64_t sent_ns = update->size;
    const auto arrived_ns = realtime_ns();
    {
      std::lock_guard lock(road->mutex);
      road->arrivals.add(arrived_ns - sent_ns);
      const auto queued = static_cast<std::uint64_t>(in.size());
      road->wire_len_sum += queued;
      road->wire_len_max = std::max(road->wire_len_max, queued);
      const auto index = ++road->received;
      road->pending.push_back({index, sent_ns, arrived_ns});
    }
    update->size = 100 + static_cast<std::int64_t>(road->received % 900);
    road->last_arrival_ns.store(realtime_ns(), std::memory_order_relaxed);
    const auto before = realtime_ns();
    auto forwarded = co_await out.send(std::move(*update));
    road->forward_wait_ns += realtime_ns() - before;
    if (!forwarded) co_return;
  }
}

void BM_DepthRoad(benchmark::State& bench) {
  const auto workers = static_cast<std::size_t>(bench.range(0));
  const auto senders = bench.range(1);
  QuicRelayPeer peer;
  test_support::trust_only(peer.ca_file());
  for (auto _ : bench) {
    rt::Runtime runtime(workers);
    auto road = std::make_shared<Road>();
    auto app = std::make_shared<BenchApp>(road);
    orvanta_gui::AppSettings settings;
    settings.protocol = "quic";
    auto state = std::make_shared<orvanta_gui::AppState>(std::move(settings), kDisplayDepth, 10, false);
    // The client writes to `wire`; the hop forwards to the application's depth channel.
    auto wire = rt::channel<orvanta::DepthUpdate>(orvanta_gui::kRelayFeedCapacities.depth);
    auto feed = orvanta::make_feed_channels(orvanta_gui::kRelayFeedCapacities);
    auto signal = rt::watch(false);
    auto stop_rx = signal.receiver.clone();
    {
      // Stored so that disconnect_inner stops this connection as it would a real one.
      std::optional<orvanta_gui::ShutdownSignal> stored(std::move(signal.sender));
      rt::block_on([](orvanta_gui::AppState& s, std::optional<orvanta_gui::ShutdownSignal>& v) -> rt::Awaitable<void> {
        auto g = co_await s.feed_shutdown.lock();
        *g = std::move(v);
      }(*state, stored));
    }
    auto hop = rt::spawn(counting_hop(std::move(wire.receiver), std::move(feed.tx.depth_tx), road));
    feed.tx.depth_tx = std::move(wire.sender);
    rt::block_on([](orvanta_gui::AppHandlePtr a, orvanta_gui::AppStatePtr s, rt::WatchReceiver<bool> stop,
                    orvanta_gui::FeedReceivers r) -> rt::Awaitable<void> {
      auto done = co_await orvanta_gui::finish_connect(a, s, "ABAT", "quic", std::move(stop), std::move(r));
      (void)done;
    }(app, state, stop_rx.clone(), std::move(feed.rx)));
    orvanta::quic_client::subscribe({.url = peer.url(), .symbol = "ABAT"}, stop_rx.clone(),
                                    std::make_shared<std::atomic<bool>>(false),
                                    std::move(feed.tx));
    std::size_t lines = 0;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (lines < 2 && std::chrono::steady_clock::now() < give_up) lines += peer.take_lines(2 - lines, 1s).size();
    if (lines < 2) {
      bench.SkipWithError("the client did not subscribe");
      return;
    }
    std::this_thread::sleep_for(100ms);

    std::atomic<bool> sampling{true};
    double max_rss = 0;
    std::thread sampler([&] {
      while (sampling.load()) {
        max_rss = std::max(max_rss, rss_mb());
        std::this_thread::sleep_for(50ms);
      }
    });
    road->emissions_at_start = road->emissions.load();
    road->counting = true;
    const double cpu_start = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto sent = peer.call({{"cmd", "book_flood"}, {"rows", kRows}, {"seconds", kFloodSeconds}, {"start_seq", 1}, {"senders", senders}},
                          "sent");
    const double flood_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    road->emissions_at_end = road->emissions.load();
    road->counting = false;
    // Wait for the last datagram, then for the book to hold everything received.
    for (;;) {
      std::this_thread::sleep_for(50ms);
      if (realtime_ns() - road->last_arrival_ns.load() > std::chrono::nanoseconds(kQuiet).count()) break;
    }
    const double cpu = cpu_seconds() - cpu_start;
    std::uint64_t received = 0;
    {
      std::lock_guard lock(road->mutex);
      received = road->received;
    }
    const auto settle = std::chrono::steady_clock::now() + 5s;
    while (road->last_count.load() < received && std::chrono::steady_clock::now() < settle)
      std::this_thread::sleep_for(20ms);
    sampling = false;
    sampler.join();
    std::uint64_t applied = 0;
    rt::block_on([](orvanta_gui::AppState& s, std::uint64_t& out) -> rt::Awaitable<void> {
      auto g = co_await s.book.lock();
      out = g->update_count;
    }(*state, applied));
    std::size_t bid_rows = 0, ask_rows = 0;
    rt::block_on([](orvanta_gui::AppState& s, std::size_t& b, std::size_t& a) -> rt::Awaitable<void> {
      auto g = co_await s.book.lock();
      b = g->bids.size();
      a = g->asks.size();
    }(*state, bid_rows, ask_rows));
    rt::block_on(orvanta_gui::disconnect_inner(state));
    peer.wait_event("closed", 10s);
    rt::block_on(hop.join());

    const double sent_count = sent ? (*sent)["count"].get<double>() : 0;
    const double sent_s = sent ? (*sent)["seconds"].get<double>() : 1;
    bench.counters["sent_per_s"] = sent_count / sent_s;
    bench.counters["received_per_s"] = static_cast<double>(received) / sent_s;
    bench.counters["arrived_share"] = sent_count > 0 ? static_cast<double>(received) / sent_count : 0;
    bench.counters["applied_eq_received"] = applied == received ? 1 : 0;
    bench.counters["emissions_per_s"] = static_cast<double>(road->emissions_at_end - road->emissions_at_start) / flood_s;
    bench.counters["p50_ms"] = road->delays.percentile_ms(0.50);
    bench.counters["p99_ms"] = road->delays.percentile_ms(0.99);
    bench.counters["max_ms"] = road->delays.max_ms();
    bench.counters["arrive_p50_ms"] = road->arrivals.percentile_ms(0.50);
    bench.counters["arrive_p99_ms"] = road->arrivals.percentile_ms(0.99);
    bench.counters["app_p50_ms"] = road->in_app.percentile_ms(0.50);
    bench.counters["app_p99_ms"] = road->in_app.percentile_ms(0.99);
    bench.counters["gap_p99_ms"] = road->gaps.percentile_ms(0.99);
    bench.counters["gap_max_ms"] = road->gaps.max_ms();
    bench.counters["wire_len_mean"] = received > 0 ? static_cast<double>(road->wire_len_sum) / static_cast<double>(received) : 0;
    bench.counters["wire_len_max"] = static_cast<double>(road->wire_len_max);
    bench.counters["fwd_wait_s"] = static_cast<double>(road->forward_wait_ns) / 1e9;
    bench.counters["timed"] = static_cast<double>(road->delays.count());
    bench.counters["rss_mb"] = max_rss;
    bench.counters["rows_per_side"] = static_cast<double>(std::min(bid_rows, ask_rows));
    bench.counters["cpu_s_per_M"] = received > 0 ? cpu / (static_cast<double>(received) / 1e6) : 0;
  }
}

}  // namespace

// The peer's sending goroutines: 1, and 4, which lets quic-go pack while the others build.
BENCHMARK(BM_DepthRoad)
    ->ArgNames({"workers", "senders"})
    ->ArgsProduct({{1, 2, 0}, {1, 4}})
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
