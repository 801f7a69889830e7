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

#include <optional>
#include <string>
#include <thread>

#include "orvanta/rt/runtime.hpp"
#include "orvanta/ws_client.hpp"
#include "receive_run.hpp"
#include "support/feed_channels.hpp"
#include "support/ws_relay_peer.hpp"

namespace rt = orvanta::rt;
using receive_run::Figures;
using test_support::json;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kFlood = 200'000;

void flood(test_support::WsRelayPeer& peer) { peer.run({{"op", "flood"}, {"count", kFlood}}); }

bool closed(test_support::WsRelayPeer& peer, int conn) {
  return peer.wait_event([conn](const json& e) { return e["event"] == "closed" && e["conn"] == conn; }, 10s)
      .has_value();
}

std::optional<Figures> run_ours(test_support::WsRelayPeer& peer, int conn) {
  test_support::FeedChannels feeds(16, 4096);
  auto stop = rt::watch(false);
  auto connected = std::make_shared<std::atomic<bool>>(false);
  receive_run::Consumer consumer(std::move(feeds.depth), kFlood);

  auto& tx = feeds.tx;
  orvanta::ws_client::subscribe({.url = peer.url("/feed"), .symbol = "AAPL"}, stop.receiver.clone(), connected, tx);
  tx = orvanta::FeedSenders{};  // the task holds the only senders now
  if (!peer.wait_texts(conn, 1)) return std::nullopt;
  std::this_thread::sleep_for(50ms);
  receive_run::ThreadCounters counters;
  flood(peer);
  consumer.wait_quiet();
  const double cpu_end = receive_run::cpu_seconds();
  const auto counts = counters.read();
  stop.sender.send(true);
  closed(peer, conn);
  auto f = consumer.finish(cpu_end);
  f.counts = counts;
  return f;
}

// Another client as a child process speaking the "ready" / "result" lines of bench/ws_node.
std::optional<Figures> run_other(test_support::WsRelayPeer& peer, int conn, const std::string& command) {
  receive_run::Child child(command + " " + peer.url("/feed") + " " + std::to_string(kFlood) + " " +
                           std::to_string(std::chrono::milliseconds(receive_run::kQuiet).count()));
  if (!child.ready()) return std::nullopt;
  if (!peer.wait_texts(conn, 1)) return std::nullopt;
  std::this_thread::sleep_for(50ms);
  flood(peer);
  auto f = child.result();
  if (!f) return std::nullopt;
  closed(peer, conn);
  return f;
}

void BM_WsReceive(benchmark::State& state) {
  rt::Runtime runtime(static_cast<std::size_t>(state.range(0)));  // the run time's worker count
  test_support::WsRelayPeer peer;  // one server for the three clients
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
    receive_run::put(state, "ours", *ours, kFlood);
    receive_run::put(state, "node", *node_figures, kFlood);
    receive_run::put(state, "py", *python_figures, kFlood);
    state.counters["node_ratio"] = state.counters["ours_msgs_per_s"] / state.counters["node_msgs_per_s"];
    state.counters["py_ratio"] = state.counters["ours_msgs_per_s"] / state.counters["py_msgs_per_s"];
  }
}

BENCHMARK(BM_WsReceive)->ArgName("workers")->Arg(1)->Arg(2)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
