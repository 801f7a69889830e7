// The QUIC feed's receive path against the local quic_relay peer (tests/peers/quic_relay): the
// peer floods N depth datagrams as fast as quic-go sends them, first to our real
// `quic_client::subscribe` task (decode, sequence check, dispatch into a channel drained by a
// consumer task), then, against the same server, to quic-go's own client, which only counts.
//
// Every datagram carries its send time (CLOCK_REALTIME, nanoseconds, shared by the processes)
// as the depth message's size, the last 8 bytes of the message; the delay is taken when the
// record leaves the channel (ours) or when quic-go hands the datagram over (theirs).
// Counters per client: messages per second (first to last arrival), the share of the flood
// that arrived, CPU microseconds per message (the receiving process, first arrival to the end
// of the flood), the delay's p50 and p99 in microseconds and the peer's sending pace; `ratio`
// is ours / quic-go's rate.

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

#include <msgpack.hpp>

#include "orvanta/quic_client.hpp"
#include "orvanta/rt/runtime.hpp"
#include "unit/feed_channels.hpp"
#include "unit/quic_peer.hpp"

namespace rt = orvanta::rt;
using orvanta::test::QuicRelayPeer;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kFlood = 200'000;
constexpr auto kQuiet = 500ms;  // no datagram for this long after the flood: it is over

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

// A realistic depth message; "seq" and "size" are fixed 8-byte numbers the peer overwrites,
// "size" last so that it is the message's last 8 bytes.
struct Template {
  std::string bytes;
  int seq_at = 0;
};
Template depth_template() {
  msgpack::sbuffer buf;
  msgpack::packer pk(buf);
  pk.pack_map(9);
  pk.pack("seq");
  const int seq_at = static_cast<int>(buf.size()) + 1;  // after the 0xcf marker
  pk.pack_fix_uint64(0);
  pk.pack("type").pack("depth");
  pk.pack("symbol").pack("AAPL");
  pk.pack("position").pack(3);
  pk.pack("operation").pack(1);
  pk.pack("side").pack("bid");
  pk.pack("price").pack(187.25);
  pk.pack("exchange").pack("ARCA");
  pk.pack("size");
  pk.pack_fix_uint64(0);
  return {std::string(buf.data(), buf.size()), seq_at};
}

struct Figures {
  std::int64_t received = 0;
  double seconds = 0;
  double cpu_seconds = 0;
  double p50_us = 0, p99_us = 0;
  double sent_per_s = 0;  // the peer's own pace while sending
};

double percentile_us(std::vector<std::int64_t>& v, double p) {
  if (v.empty()) return 0;
  auto at = v.begin() + static_cast<std::ptrdiff_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), at, v.end());
  return static_cast<double>(*at) / 1e3;
}

std::optional<double> flood(QuicRelayPeer& peer, const Template& t) {
  auto sent = peer.call({{"cmd", "flood"},
                    {"b64", QuicRelayPeer::encode64(t.bytes)},
                    {"count", kFlood},
                    {"stamp", true},
                    {"seq_at", t.seq_at},
                    {"start_seq", 1}},
                   "sent");
  if (!sent || (*sent)["count"].get<std::int64_t>() != kFlood) return std::nullopt;
  return static_cast<double>(kFlood) / (*sent)["seconds"].get<double>();
}

// What the consumer task saw; written by it, read by the bench thread once it has ended.
struct Drain {
  std::atomic<std::int64_t> count{0};
  std::atomic<std::int64_t> last_ns{0};  // steady clock
  std::chrono::steady_clock::time_point first, last;
  double cpu_first = 0;
  std::vector<std::int64_t> delays;
};

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Waits until the flood has been over for the quiet time (or nothing came at all).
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

std::optional<Figures> run_ours(QuicRelayPeer& peer, const Template& t) {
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
  orvanta::quic_client::subscribe(peer.url(), std::nullopt, "AAPL", stop.receiver.clone(), connected, tx.depth_tx,
                                  tx.trade_tx, tx.rtvol_tx, tx.info_tx, tx.status_tx, tx.luld_tx, false, false);
  tx = orvanta::FeedSenders{};  // the task holds the only senders now
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::size_t lines = 0;
  while (lines < 2 && std::chrono::steady_clock::now() < deadline) {
    lines += peer.take_lines().size();
    std::this_thread::sleep_for(5ms);
  }
  if (lines < 2) return std::nullopt;
  std::this_thread::sleep_for(50ms);  // the subscribe line's ACK settles

  auto sent_per_s = flood(peer, t);
  if (!sent_per_s) return std::nullopt;
  wait_quiet([&] { return drain->count.load(std::memory_order_acquire); },
             [&] { return drain->last_ns.load(std::memory_order_relaxed); });
  const double cpu_end = cpu_seconds();
  stop.sender.send(true);
  peer.wait_event("closed", 10s);
  rt::block_on(consumer.join());

  Figures f;
  f.received = drain->count.load(std::memory_order_acquire);
  f.seconds = std::chrono::duration<double>(drain->last - drain->first).count();
  f.cpu_seconds = cpu_end - drain->cpu_first;
  f.p50_us = percentile_us(drain->delays, 0.50);
  f.p99_us = percentile_us(drain->delays, 0.99);
  f.sent_per_s = *sent_per_s;
  return f;
}

std::optional<Figures> run_quic_go(QuicRelayPeer& peer, const Template& t) {
  const std::string cmd = std::string(ORVANTA_BINARY_DIR "/tests/peers/quic_relay/quic_count_client") +
                          " -addr 127.0.0.1:" + std::to_string(peer.port()) + " -ca " + peer.ca_file() +
                          " -n " + std::to_string(kFlood) +
                          " -quiet " + std::to_string(std::chrono::milliseconds(kQuiet).count()) + "ms";
  std::unique_ptr<FILE, int (*)(FILE*)> child(::popen(cmd.c_str(), "r"), ::pclose);
  if (!child) return std::nullopt;
  auto next_json = [&]() -> std::optional<QuicRelayPeer::Json> {
    char line[4096];
    if (std::fgets(line, sizeof line, child.get()) == nullptr) return std::nullopt;
    auto j = QuicRelayPeer::Json::parse(line, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
  };
  auto ready = next_json();
  if (!ready || (*ready)["event"] != "ready") return std::nullopt;
  std::this_thread::sleep_for(50ms);
  auto sent_per_s = flood(peer, t);
  if (!sent_per_s) return std::nullopt;
  auto res = next_json();
  if (!res || (*res)["event"] != "result") return std::nullopt;
  peer.wait_event("closed", 10s);
  Figures f;
  f.received = (*res)["received"].get<std::int64_t>();
  f.seconds = (*res)["seconds"].get<double>();
  f.cpu_seconds = (*res)["cpu_seconds"].get<double>();
  f.p50_us = static_cast<double>((*res)["p50_ns"].get<std::int64_t>()) / 1e3;
  f.p99_us = static_cast<double>((*res)["p99_ns"].get<std::int64_t>()) / 1e3;
  f.sent_per_s = *sent_per_s;
  return f;
}

void put(benchmark::State& state, const std::string& who, const Figures& f) {
  state.counters[who + "_msgs_per_s"] = f.seconds > 0 ? static_cast<double>(f.received - 1) / f.seconds : 0;
  state.counters[who + "_arrived_pct"] = 100.0 * static_cast<double>(f.received) / static_cast<double>(kFlood);
  state.counters[who + "_cpu_us_per_msg"] = f.received > 0 ? f.cpu_seconds / static_cast<double>(f.received) * 1e6 : 0;
  state.counters[who + "_p50_us"] = f.p50_us;
  state.counters[who + "_p99_us"] = f.p99_us;
  state.counters[who + "_sent_per_s"] = f.sent_per_s;
}

QuicRelayPeer& shared_peer() {
  static QuicRelayPeer peer;  // one server for every run
  static const bool trusted = (orvanta::test::trust_only(peer.ca_file()), true);
  (void)trusted;
  return peer;
}

void BM_QuicReceive(benchmark::State& state) {
  const Template t = depth_template();
  {
    auto probe = orvanta::L2Envelope::decode(
        std::span(reinterpret_cast<const std::uint8_t*>(t.bytes.data()), t.bytes.size()));
    if (!probe || !std::holds_alternative<orvanta::L2Message::Depth>(probe->msg.kind)) {
      state.SkipWithError("the template message does not decode");
      return;
    }
  }
  rt::Runtime runtime(2);
  auto& peer = shared_peer();
  for (auto _ : state) {
    auto ours = run_ours(peer, t);
    if (!ours) {
      state.SkipWithError("our client run failed");
      break;
    }
    auto theirs = run_quic_go(peer, t);
    if (!theirs) {
      state.SkipWithError("the quic-go client run failed");
      break;
    }
    state.SetIterationTime(ours->seconds);
    put(state, "ours", *ours);
    put(state, "go", *theirs);
    state.counters["ratio"] = state.counters["ours_msgs_per_s"] / state.counters["go_msgs_per_s"];
  }
}

BENCHMARK(BM_QuicReceive)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
