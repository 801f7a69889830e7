// The WebSocket feed's receive path against the local ws_relay peer (tests/peers/ws_relay): the
// peer floods N depth frames as fast as the socket takes them, first to our real
// `ws_client::subscribe` task (decode, sequence check, dispatch into a channel drained by a
// consumer task), then, from the same server, to two other clients that only count: Node's `ws`
// (bench/ws_node, installed by scripts/setup) and python's websockets (bench/ws_python_recv.py).
//
// Every frame carries its send time (CLOCK_REALTIME, nanoseconds, shared by the processes) as
// the depth message's size, its last 8 bytes; the delay is taken when the record leaves the
// channel (ours) or when the other client's library hands the message over. Counters per
// client: messages per second (first to last arrival), the share of the flood that arrived, CPU
// microseconds per message (the receiving process, first arrival to the end of the flood) and
// the delay's p50 and p99 in microseconds; `<who>_ratio` is ours / theirs in rate.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvanta/rt/runtime.hpp"
#include "orvanta/ws_client.hpp"
#include "peers/ws_relay/ws_relay_peer.hpp"
#include "unit/feed_channels.hpp"

namespace rt = orvanta::rt;
using ws_relay::json;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kFlood = 200'000;
constexpr auto kQuiet = 500ms;  // no frame for this long after the flood: it is over

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

std::int64_t realtime_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Figures {
  std::int64_t received = 0;
  double seconds = 0;
  double cpu_seconds = 0;
  double p50_us = 0, p99_us = 0;
};

double percentile_us(std::vector<std::int64_t>& v, double p) {
  if (v.empty()) return 0;
  auto at = v.begin() + static_cast<std::ptrdiff_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), at, v.end());
  return static_cast<double>(*at) / 1e3;
}

// What the consumer task saw; written by it, read by the bench thread once it has ended.
struct Drain {
  std::atomic<std::int64_t> count{0};
  std::atomic<std::int64_t> last_ns{0};  // steady clock
  std::chrono::steady_clock::time_point first, last;
  double cpu_first = 0;
  std::vector<std::int64_t> delays;
};

// Waits until the flood has been over for the quiet time (or nothing came within 5 s).
template <class Count, class Last>
void wait_quiet(Count count, Last last_ns) {
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    std::this_thread::sleep_for(20ms);
    if (count() == 0) {
      if (std::chrono::steady_clock::now() > give_up) return;
      continue;
    }
    if (steady_ns() - last_ns() > std::chrono::nanoseconds(kQuiet).count()) return;
  }
}

bool flood(ws_relay::Peer& peer) {
  peer.run({{"op", "flood"}, {"count", kFlood}});
  return true;
}

std::optional<Figures> run_ours(ws_relay::Peer& peer, int conn) {
  test_support::FeedChannels feeds(16, 4096);
  auto stop = rt::watch(false);
  auto connected = std::make_shared<std::atomic<bool>>(false);
  auto drain = std::make_shared<Drain>();
  drain->delays.reserve(kFlood);
  auto consumer = rt::spawn([](rt::Receiver<orvanta::DepthUpdate> rx, std::shared_ptr<Drain> d) -> rt::Awaitable<void> {
    for (;;) {
      auto u = co_await rx.recv();
      if (!u) co_return;
      const auto now = std::chrono::steady_clock::now();
      const auto wall = realtime_ns();
      if (d->count.load(std::memory_order_relaxed) == 0) {
        d->first = now;
        d->cpu_first = cpu_seconds();
      }
      d->last = now;
      if (d->delays.size() < d->delays.capacity()) d->delays.push_back(wall - u->size);
      d->last_ns.store(steady_ns(), std::memory_order_relaxed);
      d->count.fetch_add(1, std::memory_order_release);
    }
  }(std::move(feeds.depth), drain));

  auto& tx = feeds.tx;
  orvanta::ws_client::subscribe(peer.url("/feed"), "AAPL", stop.receiver.clone(), connected, tx.depth_tx,
                                tx.trade_tx, tx.rtvol_tx, tx.info_tx, tx.status_tx, tx.luld_tx, false, false);
  tx = orvanta::FeedSenders{};  // the task holds the only senders now
  if (!peer.wait_texts(conn, 1)) return std::nullopt;
  std::this_thread::sleep_for(50ms);
  flood(peer);
  wait_quiet([&] { return drain->count.load(std::memory_order_acquire); },
             [&] { return drain->last_ns.load(std::memory_order_relaxed); });
  const double cpu_end = cpu_seconds();
  stop.sender.send(true);
  peer.wait_event([conn](const json& e) { return e["event"] == "closed" && e["conn"] == conn; }, 10s);
  rt::block_on(consumer.join());

  Figures f;
  f.received = drain->count.load(std::memory_order_acquire);
  f.seconds = std::chrono::duration<double>(drain->last - drain->first).count();
  f.cpu_seconds = cpu_end - drain->cpu_first;
  f.p50_us = percentile_us(drain->delays, 0.50);
  f.p99_us = percentile_us(drain->delays, 0.99);
  return f;
}

// Another client as a child process speaking the "ready" / "result" lines of bench/ws_node.
std::optional<Figures> run_other(ws_relay::Peer& peer, int conn, const std::string& command) {
  const std::string cmd = command + " " + peer.url("/feed") + " " + std::to_string(kFlood) + " " +
                          std::to_string(std::chrono::milliseconds(kQuiet).count());
  std::unique_ptr<FILE, int (*)(FILE*)> child(::popen(cmd.c_str(), "r"), ::pclose);
  if (!child) return std::nullopt;
  auto next_json = [&]() -> std::optional<json> {
    char line[4096];
    if (std::fgets(line, sizeof line, child.get()) == nullptr) return std::nullopt;
    auto j = json::parse(line, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
  };
  auto ready = next_json();
  if (!ready || (*ready)["event"] != "ready") return std::nullopt;
  if (!peer.wait_texts(conn, 1)) return std::nullopt;
  std::this_thread::sleep_for(50ms);
  flood(peer);
  auto res = next_json();
  if (!res || (*res)["event"] != "result") return std::nullopt;
  peer.wait_event([conn](const json& e) { return e["event"] == "closed" && e["conn"] == conn; }, 10s);
  Figures f;
  f.received = (*res)["received"].get<std::int64_t>();
  f.seconds = (*res)["seconds"].get<double>();
  f.cpu_seconds = (*res)["cpu_seconds"].get<double>();
  f.p50_us = (*res)["p50_ns"].get<double>() / 1e3;
  f.p99_us = (*res)["p99_ns"].get<double>() / 1e3;
  return f;
}

void put(benchmark::State& state, const std::string& who, const Figures& f) {
  state.counters[who + "_msgs_per_s"] = f.seconds > 0 ? static_cast<double>(f.received - 1) / f.seconds : 0;
  state.counters[who + "_arrived_pct"] = 100.0 * static_cast<double>(f.received) / static_cast<double>(kFlood);
  state.counters[who + "_cpu_us_per_msg"] = f.received > 0 ? f.cpu_seconds / static_cast<double>(f.received) * 1e6 : 0;
  state.counters[who + "_p50_us"] = f.p50_us;
  state.counters[who + "_p99_us"] = f.p99_us;
}

void BM_WsReceive(benchmark::State& state) {
  rt::Runtime runtime(2);
  ws_relay::Peer peer;  // one server for the three clients
  const std::string node = "node " ORVANTA_SOURCE_DIR "/bench/ws_node/recv.mjs";
  const std::string python = "/usr/bin/python3 -I " ORVANTA_SOURCE_DIR "/bench/ws_python_recv.py";
  int conn = 0;
  for (auto _ : state) {
    auto ours = run_ours(peer, ++conn);
    if (!ours) {
      state.SkipWithError("our client run failed");
      break;
    }
    auto node_figures = run_other(peer, ++conn, node);
    if (!node_figures) {
      state.SkipWithError("the Node ws client run failed");
      break;
    }
    auto python_figures = run_other(peer, ++conn, python);
    if (!python_figures) {
      state.SkipWithError("the python websockets client run failed");
      break;
    }
    state.SetIterationTime(ours->seconds);
    put(state, "ours", *ours);
    put(state, "node", *node_figures);
    put(state, "py", *python_figures);
    state.counters["node_ratio"] = state.counters["ours_msgs_per_s"] / state.counters["node_msgs_per_s"];
    state.counters["py_ratio"] = state.counters["ours_msgs_per_s"] / state.counters["py_msgs_per_s"];
  }
}

BENCHMARK(BM_WsReceive)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
