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

#include <expected>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include <msgpack.hpp>

#include "orvanta/log/capture.hpp"
#include "orvanta/quic_client.hpp"
#include "orvanta/rt/runtime.hpp"
#include "receive_run.hpp"
#include "support/feed_channels.hpp"
#include "support/quic_peer.hpp"

namespace rt = orvanta::rt;
using test_support::QuicRelayPeer;
using receive_run::Figures;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kFlood = 200'000;
// A connect and subscribe on a loaded machine (TLS handshake, two control lines) can take
// seconds; this only bounds a run that is going nowhere.
constexpr auto kSubscribeDeadline = 30s;
constexpr auto kFloodAnswer = 60s;  // the peer answers once all of the flood is sent

// A run's figures, or why it has none.
using Run = std::expected<Figures, std::string>;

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

std::expected<double, std::string> flood(QuicRelayPeer& peer, const Template& t) {
  peer.send({{"cmd", "flood"},
             {"b64", QuicRelayPeer::encode64(t.bytes)},
             {"count", kFlood},
             {"stamp", true},
             {"seq_at", t.seq_at},
             {"start_seq", 1}});
  auto sent = peer.wait_event("sent", kFloodAnswer);
  if (!sent) return std::unexpected(fmt::format("the peer did not report the flood sent within {}s", kFloodAnswer.count()));
  const auto count = (*sent)["count"].get<std::int64_t>();
  if (count != kFlood) return std::unexpected(fmt::format("the peer sent {} of {} datagrams", count, kFlood));
  return static_cast<double>(kFlood) / (*sent)["seconds"].get<double>();
}

// The client's warnings and errors, for a failed run's text.
std::string client_trouble(const orvanta::log::Capture& log) {
  std::string out;
  for (const auto& e : log.events())
    if (e.level == orvanta::log::Level::warn || e.level == orvanta::log::Level::error) out += "; " + e.message;
  return out.empty() ? "; the client logged no warning" : out;
}

Run run_ours(QuicRelayPeer& peer, const Template& t) {
  orvanta::log::Capture log;
  test_support::FeedChannels feeds(16, 4096);
  auto stop = rt::watch(false);
  auto connected = std::make_shared<std::atomic<bool>>(false);
  receive_run::Consumer consumer(std::move(feeds.depth), kFlood);

  auto& tx = feeds.tx;
  orvanta::quic_client::subscribe({.url = peer.url(), .symbol = "AAPL"}, stop.receiver.clone(), connected, tx);
  tx = orvanta::FeedSenders{};  // the task holds the only senders now
  const auto deadline = std::chrono::steady_clock::now() + kSubscribeDeadline;
  std::size_t lines = 0;
  while (lines < 2 && std::chrono::steady_clock::now() < deadline) {
    lines += peer.take_lines().size();
    std::this_thread::sleep_for(5ms);
  }
  auto give_up = [&](std::string why) {
    stop.sender.send(true);
    return std::unexpected(why + client_trouble(log));
  };
  if (lines < 2)
    return give_up(fmt::format("the peer saw {} of the 2 control lines within {}s", lines, kSubscribeDeadline.count()));
  std::this_thread::sleep_for(50ms);  // the subscribe line's ACK settles

  receive_run::ThreadCounters counters;
  auto sent_per_s = flood(peer, t);
  if (!sent_per_s) return give_up(sent_per_s.error());
  consumer.wait_quiet();
  const double cpu_end = receive_run::cpu_seconds();
  const auto counts = counters.read();
  stop.sender.send(true);
  peer.wait_event("closed", 10s);
  auto f = consumer.finish(cpu_end);
  f.sent_per_s = *sent_per_s;
  f.counts = counts;
  return f;
}

Run run_quic_go(QuicRelayPeer& peer, const Template& t) {
  const std::string cmd = std::string(ORVANTA_BINARY_DIR "/tests/peers/quic_relay/quic_count_client") +
                          " -addr 127.0.0.1:" + std::to_string(peer.port()) + " -ca " + peer.ca_file() +
                          " -n " + std::to_string(kFlood) + " -quiet " +
                          std::to_string(std::chrono::milliseconds(receive_run::kQuiet).count()) + "ms";
  receive_run::Child child(cmd);
  if (!child.ready()) return std::unexpected("the quic-go client did not report ready");
  std::this_thread::sleep_for(50ms);
  auto sent_per_s = flood(peer, t);
  if (!sent_per_s) return std::unexpected(sent_per_s.error());
  auto f = child.result();
  if (!f) return std::unexpected("the quic-go client gave no result");
  peer.wait_event("closed", 10s);
  f->sent_per_s = *sent_per_s;
  return *f;
}

QuicRelayPeer& shared_peer() {
  static QuicRelayPeer peer;  // one server for every run
  static const bool trusted = (test_support::trust_only(peer.ca_file()), true);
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
  rt::Runtime runtime(static_cast<std::size_t>(state.range(0)));  // the run time's worker count
  auto& peer = shared_peer();
  for (auto _ : state) {
    auto ours = run_ours(peer, t);
    if (!ours) {
      state.SkipWithError(("our client run failed: " + ours.error()).c_str());
      break;
    }
    auto theirs = run_quic_go(peer, t);
    if (!theirs) {
      state.SkipWithError(("the quic-go client run failed: " + theirs.error()).c_str());
      break;
    }
    state.SetIterationTime(ours->seconds);
    receive_run::put(state, "ours", *ours, kFlood);
    receive_run::put(state, "go", *theirs, kFlood);
    state.counters["ratio"] = state.counters["ours_msgs_per_s"] / state.counters["go_msgs_per_s"];
  }
}

BENCHMARK(BM_QuicReceive)
    ->ArgName("workers")
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
