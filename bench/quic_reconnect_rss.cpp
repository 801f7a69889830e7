// What a QUIC reconnect costs in resident memory, in an optimised build with glibc's allocator:
// full connections (handshake, auth, subscribe, a datagram and a stream delivered, server close)
// against the quic_relay peer, each run on the run time's workers as the viewer runs its feed,
// one after another. Prints one JSON object: RSS after the warm-up and at the end, the slope per
// connection over the measured ones, the live heap by glibc's count, and how many malloc arenas
// the process holds (from malloc_info). Run it once per setting (a fresh process each time):
//   quic_reconnect_rss WORKERS CONNECTIONS WARMUP      (MALLOC_ARENA_MAX in the environment)

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <string>
#include <thread>

#include "orvanta/quic_client.hpp"
#include "orvanta/relay/quic_connection.hpp"
#include "orvanta/rt/runtime.hpp"
#include "orvanta/rt/select.hpp"
#include "orvanta/rt/time.hpp"
#include "support/feed_channels.hpp"
#include "support/heap_bytes.hpp"
#include "support/quic_peer.hpp"
#include "support/relay_messages.hpp"

namespace rt = orvanta::rt;
using test_support::QuicRelayPeer;
using namespace std::chrono_literals;

namespace {

long rss_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// malloc_info writes one <heap nr="N"> element per arena.
int arena_count() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* f = ::open_memstream(&text, &size);
  if (!f) return -1;
  ::malloc_info(0, f);
  std::fclose(f);
  int n = 0;
  for (const char* p = text; (p = std::strstr(p, "<heap nr=")) != nullptr; ++p) ++n;
  std::free(text);
  return n;
}

std::string framed(const std::string& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         payload;
}

bool next_depth(rt::Receiver<orvanta::DepthUpdate>& rx) {
  bool got = false;
  rt::block_on([](rt::Receiver<orvanta::DepthUpdate>& rx, bool& got) -> rt::Awaitable<void> {
    auto deadline = rt::after(10s);
    auto r = co_await rt::select(rx, deadline);
    got = r.index() == 0;
  }(rx, got));
  return got;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s WORKERS CONNECTIONS WARMUP\n", argv[0]);
    return 2;
  }
  const int workers = std::atoi(argv[1]), connections = std::atoi(argv[2]), warmup = std::atoi(argv[3]);
  QuicRelayPeer peer;
  test_support::trust_only(peer.ca_file());
  rt::Runtime runtime{static_cast<std::size_t>(workers)};
  orvanta::FeedRequest sub{.url = peer.url(), .api_key = "key-7", .symbol = "ABAT"};
  test_support::FeedChannels feeds(64);
  auto stop = rt::watch(false);
  const std::string message = test_support::relay_msg::depth(1, 0, "bid", 10.5, 300, "NSDQ");

  auto one_connection = [&]() -> bool {
    std::atomic<bool> connected{false};
    std::atomic<bool> failed_as_expected{false};
    auto task = rt::spawn(runtime.executor(), [](const orvanta::FeedRequest& sub,
                                                 rt::WatchReceiver<bool> stop, std::atomic<bool>& connected,
                                                 orvanta::FeedSenders tx,
                                                 std::atomic<bool>& ended) -> rt::Awaitable<void> {
      auto r = co_await orvanta::quic_client::connect_and_run(sub, stop, connected, tx);
      ended = !r;  // the server's close ends the connection with an error
    }(sub, stop.receiver, connected, feeds.tx, failed_as_expected));
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!connected.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    bool ok = connected.load() && peer.call({{"cmd", "datagram"}, {"b64", QuicRelayPeer::encode64(message)}}, "sent") &&
              peer.call({{"cmd", "stream"}, {"b64", QuicRelayPeer::encode64(framed(message))}}, "sent") &&
              next_depth(feeds.depth) && next_depth(feeds.depth) &&
              peer.call({{"cmd", "close"}, {"code", 0}, {"reason", "restart"}}, "ok");
    while (!task.is_finished()) std::this_thread::sleep_for(1ms);
    peer.drop_events();
    return ok && failed_as_expected.load();
  };

  for (int i = 0; i < warmup; ++i) {
    if (!one_connection()) {
      std::fprintf(stderr, "connection %d failed\n", i);
      return 1;
    }
  }
  std::this_thread::sleep_for(300ms);
  const long rss_before = rss_kib();
  const auto heap_before = test_support::heap_bytes();
  std::string samples;  // [connections so far, RSS KiB, heap bytes] ten times along the way
  for (int i = 0; i < connections; ++i) {
    if (!one_connection()) {
      std::fprintf(stderr, "connection %d failed\n", warmup + i);
      return 1;
    }
    if ((i + 1) % std::max(1, connections / 10) == 0) {
      samples += (samples.empty() ? "[" : ",[") + std::to_string(i + 1) + "," + std::to_string(rss_kib()) + "," +
                 std::to_string(test_support::heap_bytes()) + "]";
    }
  }
  std::this_thread::sleep_for(300ms);
  const long rss_after = rss_kib();
  const auto heap_after = test_support::heap_bytes();
  const char* arena_max = std::getenv("MALLOC_ARENA_MAX");
  std::printf(
      "{\"workers\":%d,\"malloc_arena_max\":\"%s\",\"warmup\":%d,\"connections\":%d,\"rss_kib_after_warmup\":%ld,"
      "\"rss_kib_end\":%ld,\"rss_bytes_per_connection\":%.1f,\"heap_bytes_after_warmup\":%zu,\"heap_bytes_end\":%zu,"
      "\"heap_bytes_per_connection\":%.1f,\"arenas\":%d,\"samples\":[%s]}\n",
      workers, arena_max ? arena_max : "", warmup, connections, rss_before, rss_after,
      static_cast<double>(rss_after - rss_before) * 1024.0 / connections, heap_before, heap_after,
      (static_cast<double>(heap_after) - static_cast<double>(heap_before)) / connections, arena_count(),
      samples.c_str());
  stop.sender.send(true);
  return 0;
}
