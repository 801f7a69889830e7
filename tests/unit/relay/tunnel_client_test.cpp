// The QUIC tunnel against the real quic-go tunnel endpoint (tests/peers/quic_relay -tunnel), with
// TCP targets of the test's own behind it: local TCP client -> tunnel -> peer -> target.

#include "orvanta/tunnel_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <map>
#include <cstring>
#include <functional>
#include <future>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "orvanta/broker/ibkr.hpp"
#include "orvanta/log/capture.hpp"
#include "orvanta/quic/connection.hpp"
#include "orvanta/rt/runtime.hpp"
#include "orvanta/rt/select.hpp"
#include "orvanta/rt/time.hpp"
#include "support/client_as_user.hpp"
#include "support/no_free_descriptors.hpp"
#include "support/quic_peer.hpp"
#include "support/tcp_peer.hpp"
#include "support/tws_gateway.hpp"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
namespace olog = orvanta::log;
using Peer = test_support::QuicRelayPeer;
using Json = nlohmann::json;
using rt::tcp;
using namespace test_support;

constexpr std::string_view kTarget = "orvanta::tunnel_client";
constexpr const char* kKey = "tk-5a17c0de";

// Echoes until the client's end, then sends "bye" and ends its own side.
void echo_then_bye(int fd) {
  char buf[65536];
  for (;;) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (!send_all(fd, std::string_view(buf, static_cast<std::size_t>(n)))) return;
  }
  send_all(fd, "bye");
  ::shutdown(fd, SHUT_WR);
}

// ---- the fixture ----------------------------------------------------------------------------

class TunnelTest : public ::testing::Test {
 protected:
  explicit TunnelTest(std::string idle = "30s") : peer("good", std::move(idle), {"-tunnel"}) {}
  void SetUp() override { test_support::trust_only(peer.ca_file()); }
  void TearDown() override {
    // The API key never appears in a log line, whatever the test did.
    for (const auto& e : cap.events()) EXPECT_EQ(e.message.find(kKey), std::string::npos) << e.message;
  }

  /// Starts a tunnel and returns its local port.
  int start(rt::WatchReceiver<bool> shutdown, std::string url = {}, std::string key = kKey, RelayTiming timing = {}) {
    std::optional<Result<tcp::endpoint>> got;
    rt::block_on([](std::string url, std::string key, rt::WatchReceiver<bool> rx, RelayTiming timing,
                    std::optional<Result<tcp::endpoint>>& out) -> rt::Awaitable<void> {
      out = co_await tunnel_client::start_tunnel(std::move(url), std::move(key), "ibkr", std::move(rx), timing);
    }(url.empty() ? peer.url() : url, std::move(key), std::move(shutdown), timing, got));
    EXPECT_TRUE(got && *got) << (got && !*got ? got->error().text : "");
    if (!got || !*got) return 0;
    EXPECT_EQ((*got)->address().to_string(), "127.0.0.1");
    EXPECT_NE((*got)->port(), 0);
    return (*got)->port();
  }
  int start() { return start(stop.receiver.clone()); }

  void service(const Json& cmd) {
    Json c = cmd;
    c["cmd"] = "service";
    ASSERT_TRUE(peer.call(c, "ok"));
  }
  void auth(const Json& cmd) {
    Json c = cmd;
    c["cmd"] = "auth";
    ASSERT_TRUE(peer.call(c, "ok"));
  }
  Json stats() { return peer.call({{"cmd", "stats"}}, "stats").value_or(Json{}); }

  /// "LEVEL message" of the tunnel's log events, in order.
  std::vector<std::string> lines() const {
    static const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
    std::vector<std::string> out;
    for (const auto& e : cap.events())
      if (e.target == kTarget) out.push_back(std::string(names[static_cast<int>(e.level)]) + " " + e.message);
    return out;
  }
  std::size_t count_prefix(olog::Level level, std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& e : cap.events())
      if (e.target == kTarget && e.level == level && e.message.starts_with(prefix)) ++n;
    return n;
  }
  /// Waits for a tunnel event whose message begins with `prefix`, at this level.
  bool wait_prefix(olog::Level level, std::string_view prefix, std::chrono::milliseconds t = 15s,
                   std::size_t n = 1) const {
    const auto until = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < until) {
      if (count_prefix(level, prefix) >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  olog::Capture cap;
  Peer peer;
  rt::Runtime runtime{2};
  rt::Watch<bool> stop = rt::watch(false);
};

class Tunnel : public TunnelTest {};

// ---- the wire rules -------------------------------------------------------------------------

TEST(TunnelWire, ServiceLineAndReplyRule) {
  EXPECT_EQ(tunnel_client::service_line("ibkr"), "{\"service\":\"ibkr\"}\n");
  EXPECT_EQ(tunnel_client::service_line("a\"b\\c\n"), "{\"service\":\"a\\\"b\\\\c\\n\"}\n");
  EXPECT_EQ(tunnel_client::service_line(""), "{\"service\":\"\"}\n");
  const std::vector<std::pair<std::string, bool>> replies{
      {"{\"status\":\"connected\"}", true},
      {"\"connected\"", true},
      {"xx\"connected\"yy", true},
      {"{\"status\":\"ok\",\"note\":\"connected\"}", true},
      {"{\"status\": connected}", false},
      {"connected", false},
      {"\"connected", false},
      {"connected\"", false},
      {"{\"status\":\"disconnected\"}", false},
      {"{\"status\":\"Connected\"}", false},
      {"{\"status\":\"connected \"}", false},
      {"", false},
  };
  for (const auto& [reply, want] : replies) EXPECT_EQ(tunnel_client::service_accepted(reply), want) << reply;
}

// ---- the main road --------------------------------------------------------------------------

// Bytes sent before the service is confirmed wait in the local socket; the local side ends
// first and the server's last bytes still arrive; the log tells the whole story in order.
TEST_F(Tunnel, CarriesBothWaysWithEachEndCarriedOver) {
  TcpTarget target(echo_then_bye);
  service({{"reply", "{\"status\":\"connected\"}\n"}, {"target", target.address()}, {"delay_ms", 300}});
  const int port = start();
  ASSERT_NE(port, 0);
  EXPECT_EQ(stats()["conns"], 0);  // nothing contacted yet

  Fd c = connect_to(port);
  ASSERT_GE(c.fd, 0);
  const std::string me = local_name(c.fd);
  ASSERT_TRUE(send_all(c.fd, "hello"));
  ::shutdown(c.fd, SHUT_WR);
  EXPECT_EQ(read_to_end(c.fd), "hellobye");
  c.reset();

  auto svc = peer.wait_event("service");
  ASSERT_TRUE(svc);
  EXPECT_EQ((*svc)["early"], 0);  // nothing read from the local connection before the reply
  auto lines_seen = peer.take_lines(2);
  ASSERT_EQ(lines_seen.size(), 2u);
  EXPECT_EQ(lines_seen[0], std::string("{\"action\":\"auth\",\"api_key\":\"") + kKey + "\"}\n");
  EXPECT_EQ(lines_seen[1], "{\"service\":\"ibkr\"}\n");
  auto end = peer.wait_event("tunnel_end");
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["up"], 5);
  EXPECT_EQ((*end)["down"], 8);

  ASSERT_TRUE(wait_prefix(olog::Level::debug, "Tunnel closed: "));
  const std::string url = peer.url();
  const std::string remote = "127.0.0.1:" + std::to_string(peer.port());
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "INFO Tunnel listener bound on 127.0.0.1:" + std::to_string(port),
                         "DEBUG Tunnel accepted TCP from " + me,
                         "INFO Tunnel connecting to " + url + " (" + remote + ")",
                         "INFO Tunnel QUIC connected to " + remote,
                         "INFO Tunnel authenticated with " + url,
                         "DEBUG Tunnel established: " + me + " -> " + url + " (service: ibkr)",
                         "DEBUG Tunnel closed: " + me + " (tcp->quic: Ok(5), quic->tcp: Ok(8))",
                     }));
  stop.sender.send(true);
  EXPECT_TRUE(cap.wait_for("Tunnel accept loop shutting down", 5s));
}

// Two local connections on an empty slot: one connect, the second waits and reuses it; so does
// a later one, each on a stream of its own.
TEST_F(Tunnel, LocalConnectionsShareOneConnection) {
  TcpTarget target(echo_then_bye);
  service({{"reply", "{\"status\":\"connected\"}\n"}, {"target", target.address()}});
  auto slow = Json{{"reply", "{\"status\":\"ok\"}\n"}, {"delay_ms", 300}};
  auth(slow);
  const int port = start();
  auto one = [port](std::string text) {
    Fd c = connect_to(port);
    if (c.fd < 0) return std::optional<std::string>();
    if (!send_all(c.fd, text)) return std::optional<std::string>();
    ::shutdown(c.fd, SHUT_WR);
    return read_to_end(c.fd);
  };
  auto a = std::async(std::launch::async, one, "first");
  auto b = std::async(std::launch::async, one, "second");
  EXPECT_EQ(a.get(), "firstbye");
  EXPECT_EQ(b.get(), "secondbye");
  EXPECT_EQ(one("third"), "thirdbye");
  EXPECT_EQ(count_prefix(olog::Level::info, "Tunnel connecting to "), 1u);
  EXPECT_EQ(count_prefix(olog::Level::info, "Tunnel QUIC connection lost"), 0u);
  auto s = stats();
  EXPECT_EQ(s["conns"], 1);
  EXPECT_EQ(s["streams"], 3);
}

// 10 MiB each way on four local connections at once, checked by hash at both ends.
TEST_F(Tunnel, ManyConnectionsCarryEveryByteInOrder) {
  constexpr std::size_t kBytes = 10 * 1024 * 1024;
  constexpr int kClients = 4;
  std::mutex m;
  std::map<std::uint64_t, Hash> received;  // by client id, at the target
  std::condition_variable target_done;
  TcpTarget target([&](int fd) {
    auto head = read_n(fd, 8);
    if (!head) return;
    std::uint64_t id = 0;
    std::memcpy(&id, head->data(), 8);
    std::thread writer([fd, id] {
      send_pattern(fd, id + 1000, kBytes);
      ::shutdown(fd, SHUT_WR);
    });
    auto h = hash_to_end(fd);
    writer.join();
    std::lock_guard lock(m);
    if (h) received[id] = *h;
    target_done.notify_all();
  });
  service({{"reply", "{\"status\":\"connected\"}\n"}, {"target", target.address()}});
  const int port = start();
  std::vector<std::future<std::optional<Hash>>> clients;
  for (std::uint64_t id = 1; id <= kClients; ++id) {
    clients.push_back(std::async(std::launch::async, [port, id] {
      Fd c = connect_to(port);
      if (c.fd < 0) return std::optional<Hash>();
      std::string head(8, '\0');
      std::memcpy(head.data(), &id, 8);
      std::thread writer([fd = c.fd, id, head] {
        if (send_all(fd, head)) send_pattern(fd, id, kBytes);
        ::shutdown(fd, SHUT_WR);
      });
      auto h = hash_to_end(c.fd);
      writer.join();
      return h;
    }));
  }
  for (std::uint64_t id = 1; id <= kClients; ++id) {
    auto got = clients[id - 1].get();
    ASSERT_TRUE(got) << "client " << id;
    EXPECT_EQ(*got, pattern_hash(id + 1000, kBytes)) << "client " << id << " got " << got->bytes;
  }
  ASSERT_TRUE(wait_prefix(olog::Level::debug, "Tunnel closed: ", 15s, kClients));
  // The target may still be taking the last bytes the peer forwards.
  std::unique_lock lock(m);
  target_done.wait_for(lock, 15s, [&] { return received.size() == static_cast<std::size_t>(kClients); });
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kClients));
  for (auto& [id, h] : received) EXPECT_EQ(h, pattern_hash(id, kBytes)) << "target side of client " << id;
  const std::string both = "(tcp->quic: Ok(" + std::to_string(kBytes + 8) + "), quic->tcp: Ok(" +
                           std::to_string(kBytes) + "))";
  EXPECT_EQ(cap.find(both).size(), static_cast<std::size_t>(kClients));
}

// A local client that stops reading holds the server back: the target's writes stall after a
// bounded amount, and everything still arrives once the client reads again.
TEST_F(Tunnel, StalledLocalReaderBoundsWhatIsInFlight) {
  constexpr std::size_t kBytes = 64 * 1024 * 1024;
  std::atomic<std::uint64_t> written{0};
  TcpTarget target([&](int fd) {
    send_pattern(fd, 7, kBytes, &written);
    ::shutdown(fd, SHUT_WR);
    char b;
    (void)::recv(fd, &b, 1, 0);  // until the client's end
  });
  service({{"reply", "{\"status\":\"connected\"}\n"}, {"target", target.address()}});
  const int port = start();
  Fd c = connect_to(port);
  ASSERT_GE(c.fd, 0);
  // Wait until the target has made no progress for a full second.
  std::uint64_t last = 0;
  auto still_since = std::chrono::steady_clock::now();
  const auto give_up = still_since + 30s;
  while (std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(50ms);
    const auto now_written = written.load();
    if (now_written != last || now_written == 0) {
      last = now_written;
      still_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - still_since > 1s) {
      break;
    }
  }
  const std::uint64_t in_flight = written.load();
  std::cout << "[ stalled  ] bytes written by the target before it stalled: " << in_flight << "\n";
  RecordProperty("stalled_in_flight_bytes", std::to_string(in_flight));
  EXPECT_GT(in_flight, 0u);
  EXPECT_LT(in_flight, 40u * 1024 * 1024);  // kernel buffers on three sockets plus the stream window
  auto h = hash_to_end(c.fd);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, pattern_hash(7, kBytes));
}

// ---- who may use the local port --------------------------------------------------------------

// The port carries the user's key to the broker service, so a local connection from another
// user is closed at once with its WARN, before the relay hears of it: no connection made for
// it while the slot is empty, no stream while the shared connection is up. The program's own
// connections go through as before.
TEST_F(Tunnel, AnotherUsersConnectionIsRefused) {
  constexpr uid_t kNobody = 65534;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user (uid " << kNobody << ")";
  TcpTarget target(echo_then_bye);
  service({{"reply", "{\"status\":\"connected\"}\n"}, {"target", target.address()}});
  const int port = start();
  ASSERT_NE(port, 0);
  auto stranger = [&] {
    test_support::ClientAsUser other(kNobody, port);
    ASSERT_TRUE(other.started());
    auto seen = other.wait();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->stage, test_support::ClientAsUser::Outcome::done) << "errno " << seen->error;
    EXPECT_EQ(seen->bytes, 0) << "the stranger read: " << seen->head;
    const std::string name = "127.0.0.1:" + std::to_string(seen->port);
    EXPECT_TRUE(wait_prefix(olog::Level::warn, "Tunnel refused TCP from " + name + ": owned by uid 65534"))
        << name;
  };
  auto mine = [&](std::string text) {
    Fd c = connect_to(port);
    ASSERT_GE(c.fd, 0);
    ASSERT_TRUE(send_all(c.fd, text));
    ::shutdown(c.fd, SHUT_WR);
    EXPECT_EQ(read_to_end(c.fd), text + "bye");
  };

  stranger();
  auto s = stats();
  EXPECT_EQ(s["conns"], 0);
  EXPECT_EQ(s["streams"], 0);
  mine("first");
  stranger();
  mine("second");
  s = stats();
  EXPECT_EQ(s["conns"], 1);
  EXPECT_EQ(s["streams"], 2);
  EXPECT_EQ(count_prefix(olog::Level::warn, "Tunnel refused TCP from "), 2u);
  EXPECT_EQ(count_prefix(olog::Level::warn, "Tunnel session from "), 0u);
  EXPECT_EQ(count_prefix(olog::Level::debug, "Tunnel established: "), 2u);
}

// ---- failures of the connection and of the service ------------------------------------------

// A bad or unreachable target does not fail the start; each local connection is closed with
// its WARN line and nothing hangs. The attempt at a silent port ends at the handshake timeout,
// 1 s from the record here (the QUIC library's 10 s in the application): closed well before
// 10 s, it shows the tunnel's connections take the record's timeout.
TEST_F(Tunnel, BadTargetsFailEachLocalConnection) {
  // A UDP port with nobody behind it.
  Fd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(udp.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(udp.fd, reinterpret_cast<sockaddr*>(&a), &n);
  const std::string silent = "quic://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  udp.reset();

  struct Case {
    std::string url;
    std::string error;  // the start of the error text
  };
  const std::vector<Case> cases{
      {"http://127.0.0.1:4433", "QUIC URL must start with quic://"},
      {"QUIC://127.0.0.1:4433", "QUIC URL must start with quic://"},
      {"quic://localhost", "QUIC URL must include port: localhost"},
      {"quic://localhost:70000", "Invalid port '70000': number too large to fit in target type"},
      {"quic://name.invalid:4433", "DNS resolution failed for 'name.invalid': "},
      {silent, "timed out"},
  };
  RelayTiming timing;
  timing.quic_handshake_timeout = 1s;
  const auto started = std::chrono::steady_clock::now();
  std::vector<rt::Watch<bool>> stops;
  std::vector<std::future<std::optional<std::string>>> clients;
  std::vector<std::string> names;
  for (const auto& c : cases) {
    stops.push_back(rt::watch(false));
    const int port = start(stops.back().receiver.clone(), c.url, kKey, timing);
    ASSERT_NE(port, 0) << c.url;
    Fd s = connect_to(port);
    ASSERT_GE(s.fd, 0);
    names.push_back(local_name(s.fd));
    clients.push_back(std::async(std::launch::async, [s = std::move(s)]() mutable { return read_to_end(s.fd); }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(clients[i].get(), "") << cases[i].url;  // closed without a byte
    const std::string prefix = "Tunnel session from " + names[i] + " ended: " + cases[i].error;
    EXPECT_TRUE(wait_prefix(olog::Level::warn, prefix, 5s)) << prefix;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s) << "the handshake timeout was not the record's";
  EXPECT_EQ(count_prefix(olog::Level::debug, "Tunnel established"), 0u);
}

// A refused key costs each local connection one full attempt; no connection stays in the slot,
// so nothing is ever "lost"; once the key is accepted the tunnel works. A reply that repeats the
// key does not bring it into the log.
TEST_F(Tunnel, RefusedKeyFailsEveryLocalConnection) {
  TcpTarget target(echo_then_bye);
  service({{"reply", "{\"status\":\"connected\"}\n"}, {"target", target.address()}});
  const std::vector<std::pair<std::string, std::string>> refusals{
      {"{\"status\":\"denied\"}\n", "Tunnel auth failed: {\"status\":\"denied\"}"},
      {std::string("{\"error\":\"unknown key ") + kKey + "\"}\n", "Tunnel auth failed: {\"error\":\"unknown key ***\"}"},
  };
  const int port = start();
  for (const auto& [reply, text] : refusals) {
    auth({{"reply", reply}});
    Fd c = connect_to(port);
    ASSERT_GE(c.fd, 0);
    const std::string me = local_name(c.fd);
    EXPECT_EQ(read_to_end(c.fd), "");
    EXPECT_TRUE(cap.wait_for("Tunnel session from " + me + " ended: " + text, 5s)) << text;
  }
  auth({{"reply", "{\"status\":\"ok\"}\n"}});
  Fd c = connect_to(port);
  ASSERT_TRUE(send_all(c.fd, "x"));
  ::shutdown(c.fd, SHUT_WR);
  EXPECT_EQ(read_to_end(c.fd), "xbye");
  EXPECT_EQ(count_prefix(olog::Level::info, "Tunnel connecting to "), 3u);
  EXPECT_EQ(count_prefix(olog::Level::info, "Tunnel authenticated with "), 1u);
  EXPECT_EQ(count_prefix(olog::Level::info, "Tunnel QUIC connection lost"), 0u);
  EXPECT_EQ(stats()["conns"], 3);
}

// Service replies that do not open the tunnel close the local connection with their WARN.
TEST_F(Tunnel, ServiceRepliesThatDoNotOpen) {
  struct Case {
    std::string reply;
    std::string error;
  };
  const std::vector<Case> cases{
      {"{\"status\":\"refused\"}\n", "Tunnel handshake failed: {\"status\":\"refused\"}"},
      {"{\"status\": connected}\n", "Tunnel handshake failed: {\"status\": connected}"},
      {"\"connected\r\n", "Tunnel handshake failed: \"connected\\r"},  // the CR stays, escaped in the log
      {std::string(4097, 'x'), "Response too large"},
      {"\xff\"connected\"\n", "invalid utf-8 sequence in reply line"},
  };
  const int port = start();
  for (const auto& c : cases) {
    service({{"b64", Peer::encode64(c.reply)}});
    Fd s = connect_to(port);
    ASSERT_GE(s.fd, 0);
    const std::string me = local_name(s.fd);
    EXPECT_EQ(read_to_end(s.fd), "");
    EXPECT_TRUE(cap.wait_for("Tunnel session from " + me + " ended: " + c.error, 5s)) << c.error;
  }
  EXPECT_EQ(count_prefix(olog::Level::info, "Tunnel connecting to "), 1u);  // the connection stays usable
}

// A silent service keeps its local connection waiting without holding up the others (the lock
// is not held past the connect); the stop then ends the waiting one.
TEST_F(Tunnel, SilentServiceDoesNotHoldOthersUp) {
  TcpTarget target(echo_then_bye);
  service({{"noreply", true}});
  const int port = start();
  Fd waiting = connect_to(port);
  ASSERT_GE(waiting.fd, 0);
  const std::string me = local_name(waiting.fd);
  ASSERT_TRUE(peer.wait_event("service"));
  service({{"reply", "{\"status\":\"connected\"}\n"}, {"target", target.address()}});
  Fd other = connect_to(port);
  ASSERT_TRUE(send_all(other.fd, "y"));
  ::shutdown(other.fd, SHUT_WR);
  EXPECT_EQ(read_to_end(other.fd), "ybye");
  EXPECT_EQ(count_prefix(olog::Level::warn, "Tunnel session"), 0u);
  stop.sender.send(true);
  EXPECT_EQ(read_to_end(waiting.fd), "");
  EXPECT_TRUE(cap.wait_for("Tunnel session from " + me + " ended: read_line failed: closed locally", 5s));
}

// The peer restarts on the same port: open tunnels end (their DEBUG line), the next local
// connection reconnects with its INFO line and works.
TEST_F(Tunnel, LostConnectionIsRemadeByTheNextLocalConnection) {
  TcpTarget target(echo_then_bye);
  service({{"reply", "{\"status\":\"connected\"}\n"}, {"target", target.address()}});
  const int port = start();
  Fd open = connect_to(port);
  ASSERT_TRUE(send_all(open.fd, "abc"));
  ASSERT_EQ(read_n(open.fd, 3), "abc");
  const std::string me = local_name(open.fd);

  ASSERT_TRUE(peer.call({{"cmd", "stop"}, {"code", 7}, {"reason", "restart"}}, "stopped"));
  EXPECT_EQ(read_to_end(open.fd), "");  // the tunnel-to-local end reached the local peer
  open.reset();
  ASSERT_TRUE(wait_prefix(olog::Level::debug, "Tunnel closed: " + me + " (tcp->quic: "));
  EXPECT_EQ(cap.find("quic->tcp: Err(").size(), 1u);
  auto ev = peer.call({{"cmd", "start"}}, "listening");
  ASSERT_TRUE(ev);
  ASSERT_EQ((*ev)["port"], peer.port());

  Fd next = connect_to(port);
  ASSERT_TRUE(send_all(next.fd, "again"));
  ::shutdown(next.fd, SHUT_WR);
  EXPECT_EQ(read_to_end(next.fd), "againbye");
  EXPECT_EQ(count_prefix(olog::Level::info, "Tunnel QUIC connection lost, reconnecting..."), 1u);
  EXPECT_EQ(count_prefix(olog::Level::info, "Tunnel connecting to "), 2u);
  // the reconnect line comes just before the new connect
  auto l = lines();
  auto lost = std::find(l.begin(), l.end(), "INFO Tunnel QUIC connection lost, reconnecting...");
  ASSERT_NE(lost, l.end());
  ASSERT_NE(lost + 1, l.end());
  EXPECT_TRUE((lost + 1)->starts_with("INFO Tunnel connecting to ")) << *(lost + 1);
  EXPECT_EQ(stats()["conns"], 2);
}

// ---- the stop path --------------------------------------------------------------------------

// A stop (the signal set true, or its sender gone) closes the shared connection with code 0 and
// "shutdown", ends open tunnels towards their local peers and refuses later local connections;
// a change to false does not stop.
TEST_F(Tunnel, StopClosesWithShutdownAndRefusesLater) {
  TcpTarget target(echo_then_bye);
  service({{"reply", "{\"status\":\"connected\"}\n"}, {"target", target.address()}});
  for (bool drop_sender : {false, true}) {
    SCOPED_TRACE(drop_sender ? "sender dropped" : "set true");
    auto signal = rt::watch(false);
    const int port = start(signal.receiver.clone());
    signal.sender.send(false);
    Fd open = connect_to(port);
    ASSERT_GE(open.fd, 0);
    ASSERT_TRUE(send_all(open.fd, "abc"));
    ASSERT_EQ(read_n(open.fd, 3), "abc");
    const std::string me = local_name(open.fd);

    if (drop_sender)
      signal.sender.reset();
    else
      signal.sender.send(true);
    auto closed = peer.wait_event("closed");
    ASSERT_TRUE(closed);
    EXPECT_EQ((*closed)["kind"], "app");
    EXPECT_EQ((*closed)["code"], 0);
    EXPECT_EQ((*closed)["reason"], "shutdown");
    EXPECT_EQ((*closed)["remote"], true);
    EXPECT_EQ(read_to_end(open.fd), "");
    EXPECT_TRUE(cap.wait_for("Tunnel accept loop shutting down", 5s, drop_sender ? 2 : 1));
    // The listener goes with the loop's frame, just after the line: wait for it, bounded.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (connect_to(port).fd >= 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    EXPECT_LT(connect_to(port).fd, 0);  // the listener is closed
    open.reset();
    EXPECT_TRUE(wait_prefix(olog::Level::debug, "Tunnel closed: " + me + " (tcp->quic: Ok(3), quic->tcp: Err("));
  }
}

// A stop while a connect is in progress waits for the attempt, then closes the new connection;
// the local connection that asked for it fails at its next step.
TEST_F(Tunnel, StopDuringConnectWaitsForTheAttempt) {
  TcpTarget target(echo_then_bye);
  auth({{"reply", "{\"status\":\"ok\"}\n"}, {"delay_ms", 800}});
  service({{"reply", "{\"status\":\"connected\"}\n"}, {"target", target.address()}, {"delay_ms", 1000}});
  const int port = start();
  Fd c = connect_to(port);
  ASSERT_GE(c.fd, 0);
  const std::string me = local_name(c.fd);
  ASSERT_TRUE(peer.wait_event("line"));  // the auth line is at the server
  stop.sender.send(true);
  EXPECT_EQ(read_to_end(c.fd), "");
  auto closed = peer.wait_event("closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["reason"], "shutdown");
  ASSERT_TRUE(wait_prefix(olog::Level::warn, "Tunnel session from " + me + " ended: "));
  const auto warn = cap.find("Tunnel session from " + me + " ended: ");
  ASSERT_EQ(warn.size(), 1u);
  const std::string why = warn[0].message.substr(warn[0].message.find("ended: ") + 7);
  EXPECT_TRUE(why == "Failed to open tunnel stream" || why == "Failed to send service request" ||
              why.starts_with("read_line failed: "))
      << why;
  auto l = lines();
  auto shutting = std::find(l.begin(), l.end(), "INFO Tunnel accept loop shutting down");
  auto authed = std::find_if(l.begin(), l.end(), [](auto& s) { return s.starts_with("INFO Tunnel authenticated"); });
  EXPECT_LT(shutting, authed);  // the stop came first and waited for the attempt
}

// An accept failure ends the loop with its WARN; the tunnel already open keeps working.
TEST_F(Tunnel, AcceptFailureEndsOnlyTheLoop) {
  TcpTarget target(echo_then_bye);
  service({{"reply", "{\"status\":\"connected\"}\n"}, {"target", target.address()}});
  const int port = start();
  Fd open = connect_to(port);
  ASSERT_TRUE(send_all(open.fd, "one"));
  ASSERT_EQ(read_n(open.fd, 3), "one");

  // No descriptor left for the next accept: the client's socket is made first, the limit drops
  // to the highest open descriptor and the holes below it are filled.
  Fd doomed(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  test_support::NoFreeDescriptors none(doomed.fd);
  ASSERT_TRUE(none.applied());
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = ::connect(doomed.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const bool warned = wait_prefix(olog::Level::warn, "Tunnel accept error: ", 5s);
  none.release();
  EXPECT_EQ(rc, 0);
  ASSERT_TRUE(warned);
  EXPECT_EQ(count_prefix(olog::Level::warn, "Tunnel accept error: Too many open files"), 1u);

  EXPECT_LT(connect_to(port).fd, 0);  // the listener is closed
  ASSERT_TRUE(send_all(open.fd, "two"));
  ::shutdown(open.fd, SHUT_WR);
  EXPECT_EQ(read_to_end(open.fd), "twobye");
  EXPECT_EQ(count_prefix(olog::Level::info, "Tunnel accept loop shutting down"), 0u);
  EXPECT_TRUE(peer.call({{"cmd", "stats"}}, "stats"));
  EXPECT_FALSE(peer.wait_event("closed", 200ms));  // the shared connection was left open
}

// ---- idle-timeout cases, with a short idle timeout on the tunnel's side --------------------

// The peer asks for 30 s; the tunnel offers 1.5 s from the record (30 s in the application), so
// a connection that ends at the idle timeout shows the tunnel's connections take the record's.
class TunnelIdle : public TunnelTest {
 protected:
  TunnelIdle() : TunnelTest("30s") {}
  int start() {
    RelayTiming timing;
    timing.quic_idle_timeout = 1500ms;
    return TunnelTest::start(stop.receiver.clone(), {}, kKey, timing);
  }
};

// An unanswered auth holds the slot's lock for the whole attempt: the second local connection
// starts its own attempt only after the first has failed.
TEST_F(TunnelIdle, UnansweredAuthHoldsTheLockForTheWholeAttempt) {
  const auto started = std::chrono::steady_clock::now();
  auth({{"noreply", true}});
  const int port = start();
  Fd a = connect_to(port);
  ASSERT_GE(a.fd, 0);
  ASSERT_TRUE(peer.wait_event("line"));
  Fd b = connect_to(port);
  ASSERT_GE(b.fd, 0);
  const std::string name_a = local_name(a.fd), name_b = local_name(b.fd);
  ASSERT_TRUE(cap.wait_for("Tunnel accepted TCP from " + name_b, 5s));
  std::this_thread::sleep_for(300ms);
  // a's attempt is still waiting for its reply (1.5 s idle timeout) and b has not begun one
  EXPECT_EQ(count_prefix(olog::Level::warn, "Tunnel session from "), 0u);
  EXPECT_EQ(count_prefix(olog::Level::info, "Tunnel connecting to "), 1u);
  EXPECT_EQ(read_to_end(a.fd), "");
  EXPECT_EQ(read_to_end(b.fd), "");
  ASSERT_TRUE(wait_prefix(olog::Level::warn, "Tunnel session from ", 5s, 2));
  EXPECT_EQ(count_prefix(olog::Level::warn, "Tunnel session from " + name_a + " ended: read_line failed: timed out"), 1u);
  EXPECT_EQ(count_prefix(olog::Level::info, "Tunnel connecting to "), 2u);  // b made its own attempt
  EXPECT_EQ(count_prefix(olog::Level::warn, "Tunnel session from " + name_b + " ended: "), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << "the peer's 30 s ended it, not the record's 1.5 s";
}

// ---- the broker road ------------------------------------------------------------------------

// The broker connection and a depth subscription through the tunnel's local address only.
TEST_F(Tunnel, BrokerDepthThroughTheTunnel) {
  using test_support::json;
  auto reply = [](std::vector<std::string> f) { return json(f); };
  test_support::Gateway gw(json{{"replies",
                             {{"10",
                               {reply({"12", "1", "$id", "3", "0", "1", "101.25", "200"}),
                                reply({"13", "1", "$id", "1", "M", "1", "0", "101.5", "12.9", "1"})}}}}});
  service({{"reply", "{\"status\":\"connected\"}\n"}, {"target", gw.address()}});
  const int port = start();
  ASSERT_NE(port, 0);
  std::vector<DepthUpdate> rows;
  rt::block_on([](int port, std::vector<DepthUpdate>& rows) -> rt::Awaitable<void> {
    const ibkr::ConnectSettings broker{.host = "127.0.0.1", .port = static_cast<std::uint16_t>(port)};
    auto client = co_await ibkr::connect(broker);
    EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().text);
    if (!client) co_return;
    auto depth = co_await ibkr::subscribe_depth(*client, "AAPL", 10);
    for (int i = 0; i < 2; ++i) {
      auto deadline = rt::after(std::chrono::seconds(10));
      auto r = co_await rt::select(depth.depth_rx, deadline);
      if (r.index() == 1 || !std::get<0>(r)) break;
      rows.push_back(std::move(*std::get<0>(r)));
    }
  }(port, rows));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].position, 3);
  EXPECT_EQ(rows[0].price, 101.25);
  EXPECT_EQ(rows[0].size, 200);
  EXPECT_EQ(rows[1].exchange, "M");
  EXPECT_EQ(rows[1].price, 101.5);
  EXPECT_TRUE(peer.wait_event("tunnel"));
  EXPECT_EQ(count_prefix(olog::Level::debug, "Tunnel established: "), 1u);
}

// ---- memory under a slow local reader -------------------------------------------------------

// A local client that keeps pausing: the stream behind it never holds more than its window plus
// one of the tunnel's reads, however much passes through, and every byte arrives in order.
TEST_F(Tunnel, SlowLocalReaderKeepsTheStreamBufferWithinItsWindow) {
  constexpr std::size_t kBytes = 32 * 1024 * 1024;
  constexpr std::size_t kTunnelRead = 8192;
  TcpTarget target([&](int fd) {
    send_pattern(fd, 11, kBytes);
    ::shutdown(fd, SHUT_WR);
    char b;
    (void)::recv(fd, &b, 1, 0);  // until the client's end
  });
  service({{"reply", "{\"status\":\"connected\"}\n"}, {"target", target.address()}});
  const int port = start();
  ASSERT_NE(port, 0);
  Fd c = connect_to(port);
  ASSERT_GE(c.fd, 0);
  // A small socket buffer, so the pauses reach back to the stream at once.
  const int small = 64 * 1024;
  ::setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  Hash h;
  std::vector<char> buf(65536);
  std::size_t since_pause = 0;
  for (;;) {
    auto n = ::recv(c.fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    h.add(buf.data(), static_cast<std::size_t>(n));
    since_pause += static_cast<std::size_t>(n);
    if (since_pause >= 512 * 1024) {
      since_pause = 0;
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_EQ(h, pattern_hash(11, kBytes)) << "got " << h.bytes << " bytes";
  const std::size_t peak = quic::stream_receive_peak();
  std::cout << "[ buffered ] most a stream's receive buffer held: " << peak << "\n";
  RecordProperty("stream_receive_peak_bytes", std::to_string(peak));
  EXPECT_GT(peak, 0u);
  EXPECT_LE(peak, quic::kStreamWindow + kTunnelRead);
}

}  // namespace
}  // namespace orvanta
