// The QUIC tunnel against the local quic_relay peer in tunnel mode (tests/peers/quic_relay
// -tunnel), side by side with plain loopback TCP to the same target in the same run:
// - throughput: one local connection writes kBulk bytes, the target counts them; MiB/s from
//   the first write to the last byte at the target;
// - round trip: a 100-byte request echoed back, kTrips times one after the other; p50 and p99
//   in microseconds, and what the tunnel adds to each.
// The tunnelled path is local TCP -> tunnel -> QUIC -> peer -> TCP -> target; the plain path is
// local TCP -> target.

#include <benchmark/benchmark.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <vector>

#include "orvanta/rt/runtime.hpp"
#include "orvanta/rt/watch.hpp"
#include "orvanta/tunnel_client.hpp"
#include "support/quic_peer.hpp"
#include "support/tcp_peer.hpp"

namespace rt = orvanta::rt;
using test_support::QuicRelayPeer;
using namespace test_support;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBulk = 256 * 1024 * 1024;
constexpr std::size_t kRequest = 100;
constexpr int kTrips = 5000;

// Counts what arrives and tells the waiter once a connection's stream has ended.
struct Sink {
  std::mutex m;
  std::condition_variable cv;
  std::uint64_t bytes = 0;
  Clock::time_point last;
  int ended = 0;
  void serve(int fd) {
    std::vector<char> buf(1 << 16);
    std::uint64_t got = 0;
    for (;;) {
      auto n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += static_cast<std::uint64_t>(n);
    }
    std::lock_guard lock(m);
    bytes = got;
    last = Clock::now();
    ++ended;
    cv.notify_all();
  }
  std::optional<std::pair<std::uint64_t, Clock::time_point>> wait_end(int n) {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(120), [&] { return ended >= n; })) return std::nullopt;
    return std::pair{bytes, last};
  }
};

void echo(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char buf[65536];
  for (;;) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    if (!send_all(fd, std::string_view(buf, static_cast<std::size_t>(n)))) return;
  }
}

// MiB/s of one connection to `port` carrying kBulk bytes into the sink.
std::optional<double> throughput(int port, Sink& sink, int nth) {
  Fd c = connect_to(port);
  if (c.fd < 0) return std::nullopt;
  std::vector<char> chunk(1 << 16, 'x');
  const auto t0 = Clock::now();
  for (std::size_t left = kBulk; left > 0;) {
    const std::size_t k = std::min(left, chunk.size());
    if (!send_all(c.fd, std::string_view(chunk.data(), k))) return std::nullopt;
    left -= k;
  }
  ::shutdown(c.fd, SHUT_WR);
  auto end = sink.wait_end(nth);
  if (!end || end->first != kBulk) return std::nullopt;
  const double secs = std::chrono::duration<double>(end->second - t0).count();
  return static_cast<double>(kBulk) / (1024.0 * 1024.0) / secs;
}

struct Latency {
  double p50_us = 0, p99_us = 0;
};

std::optional<Latency> round_trips(int port) {
  Fd c = connect_to(port);
  if (c.fd < 0) return std::nullopt;
  int one = 1;
  ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string request(kRequest, 'r');
  std::vector<double> us;
  us.reserve(kTrips);
  for (int i = 0; i < kTrips + 100; ++i) {
    const auto t0 = Clock::now();
    if (!send_all(c.fd, request)) return std::nullopt;
    auto back = read_n(c.fd, kRequest);
    if (!back || *back != request) return std::nullopt;
    if (i >= 100) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());  // warm-up
  }
  std::sort(us.begin(), us.end());
  return Latency{us[us.size() / 2], us[us.size() * 99 / 100]};
}

struct Setup {
  QuicRelayPeer peer{"good", "30s", {"-tunnel"}};
  rt::Runtime runtime{2};
  rt::Watch<bool> stop = rt::watch(false);
  int port = 0;
  Setup() { test_support::trust_only(peer.ca_file()); }
  ~Setup() { stop.sender.send(true); }
  bool start(const std::string& target) {
    if (!peer.call({{"cmd", "service"}, {"reply", "{\"status\":\"connected\"}\n"}, {"target", target}}, "ok"))
      return false;
    rt::block_on([](Setup& s) -> rt::Awaitable<void> {
      auto ep = co_await orvanta::tunnel_client::start_tunnel(s.peer.url(), "bench-key", "ibkr", s.stop.receiver.clone());
      if (ep) s.port = ep->port();
    }(*this));
    return port != 0;
  }
};

void BM_TunnelThroughput(benchmark::State& state) {
  Sink sink;
  TcpTarget target([&](int fd) { sink.serve(fd); });
  Setup s;
  if (!s.start(target.address())) {
    state.SkipWithError("tunnel set-up failed");
    return;
  }
  const int plain_port = std::stoi(target.address().substr(target.address().rfind(':') + 1));
  int n = 0;
  for (auto _ : state) {
    auto tunnel = throughput(s.port, sink, ++n);
    auto plain = throughput(plain_port, sink, ++n);
    if (!tunnel || !plain) {
      state.SkipWithError("a run failed");
      break;
    }
    state.SetIterationTime(static_cast<double>(kBulk) / (1024.0 * 1024.0) / *tunnel);
    state.counters["tunnel_MiB_per_s"] = *tunnel;
    state.counters["tcp_MiB_per_s"] = *plain;
    state.counters["ratio"] = *tunnel / *plain;
  }
}

void BM_TunnelRoundTrip(benchmark::State& state) {
  TcpTarget target(echo);
  Setup s;
  if (!s.start(target.address())) {
    state.SkipWithError("tunnel set-up failed");
    return;
  }
  const int plain_port = std::stoi(target.address().substr(target.address().rfind(':') + 1));
  for (auto _ : state) {
    auto tunnel = round_trips(s.port);
    auto plain = round_trips(plain_port);
    if (!tunnel || !plain) {
      state.SkipWithError("a run failed");
      break;
    }
    state.SetIterationTime(tunnel->p50_us * kTrips / 1e6);
    state.counters["tunnel_p50_us"] = tunnel->p50_us;
    state.counters["tunnel_p99_us"] = tunnel->p99_us;
    state.counters["tcp_p50_us"] = plain->p50_us;
    state.counters["tcp_p99_us"] = plain->p99_us;
    state.counters["added_p50_us"] = tunnel->p50_us - plain->p50_us;
    state.counters["added_p99_us"] = tunnel->p99_us - plain->p99_us;
    state.counters["ratio_p50"] = tunnel->p50_us / plain->p50_us;
  }
}

BENCHMARK(BM_TunnelThroughput)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TunnelRoundTrip)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
