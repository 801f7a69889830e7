// The QUIC link pieces: target resolution, the reply-line reader, the authentication line, the
// connection's UDP port, and the connection against the real quic-go relay peer.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>

#include <boost/asio/io_context.hpp>

#include "orvanta/quic/connection.hpp"
#include "orvanta/quic/line.hpp"
#include "orvanta/quic/recv_buffer.hpp"
#include "orvanta/quic/target.hpp"
#include "orvanta/quic/tls.hpp"
#include "orvanta/quic/udp_port.hpp"
#include "orvanta/rt/blocking.hpp"
#include "orvanta/rt/runtime.hpp"
#include "orvanta/rt/select.hpp"
#include "orvanta/rt/time.hpp"
#include "support/quic_peer.hpp"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using quic::resolve_quic_url;

// ---- resolve_quic_url --------------------------------------------------------------------

TEST(ResolveQuicUrl, LiteralAddressesNeedNoLookup) {
  auto v4 = resolve_quic_url("quic://127.0.0.1:4433");
  ASSERT_TRUE(v4) << v4.error().text;
  EXPECT_EQ(v4->address, rt::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 4433));
  EXPECT_EQ(v4->server_name, "127.0.0.1");

  auto v6 = resolve_quic_url("quic://[::1]:4433");
  ASSERT_TRUE(v6) << v6.error().text;
  EXPECT_EQ(v6->address, rt::udp::endpoint(boost::asio::ip::make_address("::1"), 4433));
  EXPECT_EQ(v6->server_name, "::1");

  auto plus = resolve_quic_url("quic://127.0.0.1:+443");
  ASSERT_TRUE(plus) << plus.error().text;
  EXPECT_EQ(plus->address.port(), 443);
}

TEST(ResolveQuicUrl, HostNameKeepsItsTextAsServerName) {
  auto t = resolve_quic_url("quic://localhost:7000");
  ASSERT_TRUE(t) << t.error().text;
  EXPECT_EQ(t->server_name, "localhost");
  EXPECT_EQ(t->address.port(), 7000);
  EXPECT_TRUE(t->address.address().is_loopback());
}

TEST(ResolveQuicUrl, ErrorTexts) {
  struct Case {
    const char* url;
    const char* error;  // exact text, or a prefix when it ends in '*'
  };
  const Case cases[] = {
      {"QUIC://127.0.0.1:4433", "QUIC URL must start with quic://"},
      {"https://relay:4433", "QUIC URL must start with quic://"},
      {"quic://relay.example", "QUIC URL must include port: relay.example"},
      {"quic://relay.example:", "Invalid port '': cannot parse integer from empty string"},
      {"quic://relay.example:70000", "Invalid port '70000': number too large to fit in target type"},
      {"quic://relay.example:4433/feed", "Invalid port '4433/feed': invalid digit found in string"},
      {"quic://relay.example:-1", "Invalid port '-1': invalid digit found in string"},
      {"quic://127.0.0.1:99999", "Invalid port '99999': number too large to fit in target type"},
      {"quic://a:b:4433", "DNS resolution failed for 'a:b': *"},
      {"quic://no-such-host.invalid:4433", "DNS resolution failed for 'no-such-host.invalid': *"},
  };
  for (const auto& c : cases) {
    auto r = resolve_quic_url(c.url);
    ASSERT_FALSE(r) << c.url;
    std::string want = c.error;
    if (want.ends_with('*')) {
      want.pop_back();
      EXPECT_TRUE(r.error().text.starts_with(want)) << c.url << " gave " << r.error().text;
      EXPECT_GT(r.error().text.size(), want.size()) << "resolver text missing for " << c.url;
    } else {
      EXPECT_EQ(r.error().text, want) << c.url;
    }
  }
}

// A task's lookup runs on the blocking pool, not on the worker (with one worker, a slow
// resolver would stall every task), and gives what the direct call gives, errors included.
TEST(ResolveQuicUrl, ATaskLooksUpOnTheBlockingPool) {
  rt::Runtime runtime(1);
  ASSERT_EQ(runtime.blocking().threads_started(), 0u);
  std::vector<Result<quic::QuicTarget>> got;
  std::size_t started = 0;
  rt::block_on([](rt::Runtime& runtime, std::vector<Result<quic::QuicTarget>>& got,
                  std::size_t& started) -> rt::Awaitable<void> {
    got.push_back(co_await quic::resolve_quic_url_async("quic://localhost:7000"));
    // Counted after the first lookup only: the pool may start a second thread for the next job
    // when the first thread has not yet gone back to waiting.
    started = runtime.blocking().threads_started();
    got.push_back(co_await quic::resolve_quic_url_async("quic://relay.example"));
  }(runtime, got, started));
  EXPECT_EQ(started, 1u);
  ASSERT_EQ(got.size(), 2u);
  auto direct = resolve_quic_url("quic://localhost:7000");
  ASSERT_TRUE(got[0] && direct);
  EXPECT_EQ(got[0]->address, direct->address);
  EXPECT_EQ(got[0]->server_name, "localhost");
  ASSERT_FALSE(got[1]);
  EXPECT_EQ(got[1].error().text, "QUIC URL must include port: relay.example");
}

// ---- read_line and the authentication line -----------------------------------------------

// An in-memory stream that hands out its bytes and then ends.
struct ByteStream {
  std::string data;
  std::size_t pos = 0;
  std::size_t reads = 0;
  rt::Awaitable<Result<void>> read_exact(std::span<std::uint8_t> buf) {
    ++reads;
    if (data.size() - pos < buf.size()) co_return fail("stream finished early");
    std::memcpy(buf.data(), data.data() + pos, buf.size());
    pos += buf.size();
    co_return Result<void>{};
  }
};

Result<std::string> read_line_of(ByteStream& s) {
  rt::Runtime runtime(1);
  Result<std::string> out = fail("not run");
  rt::block_on([](ByteStream& s, Result<std::string>& out) -> rt::Awaitable<void> {
    out = co_await quic::read_line(s);
  }(s, out));
  return out;
}

TEST(ReadLine, Limits) {
  ByteStream exact{std::string(4096, 'a') + "\nrest"};
  auto line = read_line_of(exact);
  ASSERT_TRUE(line) << line.error().text;
  EXPECT_EQ(line->size(), 4096u);
  EXPECT_EQ(exact.pos, 4097u) << "must not read past the newline";

  ByteStream over{std::string(5000, 'a')};
  auto too_long = read_line_of(over);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text, "Response too large");
  EXPECT_EQ(over.pos, 4097u) << "fails at the 4097th byte";
}

TEST(ReadLine, CarriageReturnStaysAndEndsFail) {
  ByteStream crlf{"{\"status\":\"ok\"}\r\n"};
  auto line = read_line_of(crlf);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "{\"status\":\"ok\"}\r");

  ByteStream unterminated{"no newline"};
  auto cut = read_line_of(unterminated);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text, "read_line failed: stream finished early");

  ByteStream bad{"ab\xff\xfe\n"};
  auto invalid = read_line_of(bad);
  ASSERT_FALSE(invalid);
  EXPECT_NE(invalid.error().text.find("utf-8"), std::string::npos) << invalid.error().text;

  ByteStream accents{"caf\xc3\xa9\n"};
  EXPECT_TRUE(read_line_of(accents));
}

TEST(AuthLine, WrittenByAJsonWriter) {
  EXPECT_EQ(quic::auth_line(std::nullopt), "{\"action\":\"auth\",\"api_key\":\"\"}\n");
  EXPECT_EQ(quic::auth_line(std::string()), quic::auth_line(std::nullopt));
  EXPECT_EQ(quic::auth_line(std::string("k\"e\\y")), "{\"action\":\"auth\",\"api_key\":\"k\\\"e\\\\y\"}\n");
}

TEST(AuthLine, ReplyRule) {
  EXPECT_TRUE(quic::auth_accepted("{\"status\":\"ok\"}"));
  EXPECT_TRUE(quic::auth_accepted("anything \"ok\" anywhere"));
  EXPECT_FALSE(quic::auth_accepted("{\"status\":\"okay\"}"));
  EXPECT_FALSE(quic::auth_accepted("ok"));
  EXPECT_FALSE(quic::auth_accepted("{\"status\":\"OK\"}"));
}

// ---- a stream's receive buffer ------------------------------------------------------------

// Bytes arrive in packet-sized pieces and leave in reads of their own size, the unread part kept
// within a window as the peer's flow control keeps it: the storage never outgrows the window,
// whatever passes through, and the bytes come out in order across every wrap and growth.
TEST(RecvBuffer, HoldsOnlyWhatIsUnreadAndKeepsOrder) {
  struct Case {
    std::size_t window, arrival, read;
  };
  for (const auto c : {Case{1000, 7, 3}, Case{1000, 300, 999}, Case{4096, 1200, 8192}, Case{1'250'000, 1200, 8192}}) {
    SCOPED_TRACE(::testing::Message() << c.window << "/" << c.arrival << "/" << c.read);
    quic::detail::RecvBuffer b(c.window);
    const std::size_t total = std::max<std::size_t>(40 * c.window, 1 << 20);
    std::vector<std::uint8_t> piece, out(c.read);
    std::uint8_t next_in = 0, next_out = 0;
    std::size_t sent = 0, got = 0, rounds = 0;
    while (got < total) {
      // The peer sends what its credit allows, in pieces of varying size.
      while (sent < total) {
        const std::size_t n = std::min({1 + (sent * 7 + rounds) % c.arrival, total - sent, c.window - b.size()});
        if (n == 0) break;
        piece.resize(n);
        for (auto& x : piece) x = next_in++;
        b.append(piece.data(), n);
        sent += n;
        ASSERT_LE(b.capacity(), c.window);
        if (++rounds % 3 == 0) break;  // a read comes between some arrivals
      }
      const std::size_t n = b.read(out.data(), 1 + (got / 5 + rounds) % c.read);
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], next_out++) << "at byte " << got + i;
      got += n;
    }
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.read(out.data(), out.size()), 0u);
  }
}

// Growth with the unread bytes wrapped round the end keeps them in order; a drained buffer
// starts again at the front without growing; release drops the storage.
TEST(RecvBuffer, GrowsAcrossAWrapAndReusesDrainedRoom) {
  quic::detail::RecvBuffer b(64);
  const std::string ten = "0123456789";
  b.append(reinterpret_cast<const std::uint8_t*>(ten.data()), 10);
  std::uint8_t out[64];
  ASSERT_EQ(b.read(out, 6), 6u);
  b.append(reinterpret_cast<const std::uint8_t*>("abcde"), 5);  // the unread bytes now wrap round the end
  EXPECT_EQ(b.capacity(), 10u);
  b.append(reinterpret_cast<const std::uint8_t*>("XYZ"), 3);  // grows while wrapped
  EXPECT_EQ(b.capacity(), 20u);
  ASSERT_EQ(b.read(out, sizeof out), 12u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 12), "6789abcdeXYZ");

  b.append(reinterpret_cast<const std::uint8_t*>(ten.data()), 10);
  b.append(reinterpret_cast<const std::uint8_t*>(ten.data()), 10);
  EXPECT_EQ(b.capacity(), 20u);  // the drained room was reused
  b.release();
  EXPECT_EQ(b.capacity(), 0u);
  EXPECT_TRUE(b.empty());
}

TEST(QuicConfig, OffersTheElevenSchemesInOrder) {
  const std::uint16_t want[] = {0x0401, 0x0501, 0x0601, 0x0403, 0x0503, 0x0603,
                                0x0804, 0x0805, 0x0806, 0x0807, 0x0808};
  auto schemes = quic::RelayCertVerifier::supported_schemes();
  ASSERT_EQ(schemes.size(), std::size(want));
  for (std::size_t i = 0; i < schemes.size(); ++i) EXPECT_EQ(schemes[i].code, want[i]) << i;
  auto config = quic::quic_client_config("velquist-l2");
  ASSERT_TRUE(config) << config.error().text;
  EXPECT_EQ(config->alpn, "velquist-l2");
}

// ---- the UDP port ------------------------------------------------------------------------

// A plain UDP socket on loopback, the port's far end.
struct UdpPeer {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  rt::udp::endpoint address;
  UdpPeer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) std::abort();
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    address = rt::udp::endpoint(rt::asio::ip::address_v4::loopback(), ntohs(a.sin_port));
  }
  ~UdpPeer() { ::close(fd); }
  void send_to(const rt::udp::endpoint& to, std::string_view text) const {
    ::sendto(fd, text.data(), text.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
  }
};

// The port's waits end only for the readiness it wants. Driven by hand on one io_context: a
// loopback datagram is in the socket once sendto returns, and poll() runs the reactor without
// blocking, so a wait that would end has ended when poll() returns.
TEST(UdpPort, AWaitEndsOnlyForTheReadinessAskedFor) {
  rt::asio::io_context io;
  auto strand = rt::asio::make_strand(rt::Executor(io.get_executor()));
  UdpPeer peer;
  quic::detail::UdpPort port(strand);
  auto local = port.open(peer.address, 1 << 20);
  ASSERT_TRUE(local) << local.error().text;
  const rt::udp::endpoint to(rt::asio::ip::address_v4::loopback(), local->port());

  std::optional<boost::system::error_code> ended;
  auto wait = [&] {
    ended.reset();
    port.async_wait([&](boost::system::error_code ec) { ended = ec; });
    io.restart();
    io.poll();
  };

  wait();  // wants nothing yet
  peer.send_to(to, "first");
  io.poll();
  EXPECT_FALSE(ended) << "a packet woke a port that wants no reads";

  port.want_read(true);  // the packet already waiting is enough
  io.poll();
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended);
  char buf[16];
  ASSERT_EQ(::recv(port.native_handle(), buf, sizeof buf, MSG_DONTWAIT), 5);
  EXPECT_EQ(std::string_view(buf, 5), "first");

  wait();  // read wanted, socket empty
  EXPECT_FALSE(ended);
  peer.send_to(to, "second");
  io.poll();
  ASSERT_TRUE(ended);

  port.want_read(false);
  port.want_write(true);  // an idle socket can always be written
  wait();
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended);
  ASSERT_FALSE(port.send(reinterpret_cast<const std::uint8_t*>("back"), 4));
  ASSERT_EQ(::recv(peer.fd, buf, sizeof buf, 0), 4);
  EXPECT_EQ(std::string_view(buf, 4), "back");

  port.want_write(false);
  wait();
  EXPECT_FALSE(ended);
  port.close();
  io.poll();
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, rt::asio::error::operation_aborted);
  EXPECT_EQ(port.native_handle(), -1);
}

// ---- against the peer --------------------------------------------------------------------

// The link's settings and target for a peer whose CA alone is trusted.
struct LinkSetup {
  quic::ClientConfig config;
  quic::QuicTarget target;
};
std::optional<LinkSetup> link_setup(const test_support::QuicRelayPeer& peer) {
  test_support::trust_only(peer.ca_file());
  auto config = quic::quic_client_config("velquist-l2");
  auto target = resolve_quic_url(peer.url());
  if (!config || !target) return std::nullopt;
  return LinkSetup{std::move(*config), std::move(*target)};
}

struct LinkResult {
  Result<void> handshake = fail("not run");
  Result<void> auth = fail("not run");
  std::vector<quic::Bytes> datagrams;
  std::vector<std::string> stream_payloads;
};

TEST(QuicLink, HandshakeAuthDatagramStreamAndShutdown) {
  test_support::QuicRelayPeer peer;
  rt::Runtime runtime(2);
  auto link = link_setup(peer);
  ASSERT_TRUE(link);

  LinkResult out;
  rt::block_on([](test_support::QuicRelayPeer& peer, const quic::ClientConfig& config, const quic::QuicTarget& target,
                  LinkResult& out) -> rt::Awaitable<void> {
    auto conn = quic::Connection::connect(co_await rt::asio::this_coro::executor, config, target);
    if (!conn) {
      out.handshake = std::unexpected(conn.error());
      co_return;
    }
    out.handshake = co_await rt::next(conn->handshake());
    if (!out.handshake) co_return;
    auto bi = co_await conn->open_bi();
    if (!bi) co_return;
    out.auth = co_await quic::authenticate(*bi, std::string("key-1"), "QUIC auth failed: ");
    if (!out.auth) co_return;
    peer.send({{"cmd", "datagram"}, {"b64", test_support::QuicRelayPeer::encode64("hello")}});
    auto d = co_await rt::next(conn->datagrams());
    if (d) out.datagrams.push_back(*d);
    peer.send({{"cmd", "stream"}, {"b64", test_support::QuicRelayPeer::encode64(std::string(300000, 'x') + "tail")}});
    auto s = co_await rt::next(conn->uni_streams());
    if (s) {
      std::string payload(300004, '\0');
      auto r = co_await s->read_exact(std::span(reinterpret_cast<std::uint8_t*>(payload.data()), payload.size()));
      if (r) out.stream_payloads.push_back(payload);
    }
    EXPECT_FALSE(conn->close_reason());
    quic::close_shutdown(*conn);
    EXPECT_TRUE(conn->close_reason());
  }(peer, link->config, link->target, out));

  ASSERT_TRUE(out.handshake) << out.handshake.error().text;
  ASSERT_TRUE(out.auth) << out.auth.error().text;
  ASSERT_EQ(out.datagrams.size(), 1u);
  EXPECT_EQ(std::string(out.datagrams[0].begin(), out.datagrams[0].end()), "hello");
  ASSERT_EQ(out.stream_payloads.size(), 1u);
  EXPECT_TRUE(out.stream_payloads[0].ends_with("tail"));
  auto closed = peer.wait_event("closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["kind"], "app");
  EXPECT_EQ((*closed)["code"], 0);
  EXPECT_EQ((*closed)["reason"], "shutdown");
  auto lines = peer.take_lines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "{\"action\":\"auth\",\"api_key\":\"key-1\"}\n");
}

// A connection past its handshake and authentication, with its control stream kept open.
struct Authenticated {
  quic::Connection conn;
  quic::BiStream control;
};
rt::Awaitable<Result<Authenticated>> open_authenticated(const quic::ClientConfig& config,
                                                        const quic::QuicTarget& target) {
  auto conn = quic::Connection::connect(co_await rt::asio::this_coro::executor, config, target);
  if (!conn) co_return std::unexpected(conn.error());
  auto shook = co_await rt::next(conn->handshake());
  if (!shook) co_return std::unexpected(shook.error());
  auto bi = co_await conn->open_bi();
  if (!bi) co_return std::unexpected(bi.error());
  auto authed = co_await quic::authenticate(*bi, std::string("key-1"), "QUIC auth failed: ");
  if (!authed) co_return std::unexpected(authed.error());
  co_return Authenticated{std::move(*conn), std::move(*bi)};
}

// The peer's flood of "datagram-00000000": each carries its number in its last 8 bytes.
test_support::QuicRelayPeer::Json flood_of(int count, int start_seq) {
  return {{"cmd", "flood"}, {"b64", test_support::QuicRelayPeer::encode64("datagram-00000000")},
          {"count", count}, {"seq_at", 9}, {"start_seq", start_seq}};
}
std::uint64_t flood_seq(const std::string& datagram) {
  std::uint64_t seq = 0;
  for (int k = 0; k < 8; ++k) seq = seq << 8 | static_cast<unsigned char>(datagram.at(9 + k));
  return seq;
}

// A UDP hop between the client and the peer: it counts and stamps the client's packets and hands
// the peer's on one per `gap`, so that a flood arrives as a steady feed.
class PacedHop {
 public:
  PacedHop(int peer_port, std::chrono::microseconds gap) : gap_(gap) {
    client_side_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    peer_side_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Room for the whole flood: the peer sends it at once, and a loaded machine may leave this
    // thread waiting (the default buffer holds ~250 small packets; overflow drops show in
    // /proc/net/snmp as RcvbufErrors).
    const int room = 4 * 1024 * 1024;
    ::setsockopt(peer_side_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(client_side_, reinterpret_cast<sockaddr*>(&a), len) != 0) std::abort();
    ::getsockname(client_side_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    a.sin_port = htons(static_cast<std::uint16_t>(peer_port));
    if (::connect(peer_side_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    thread_ = std::thread([this] { run(); });
  }
  ~PacedHop() {
    stop_ = true;
    thread_.join();
    ::close(client_side_);
    ::close(peer_side_);
  }
  int port() const { return port_; }
  // Send times of the client's packets so far.
  std::vector<std::chrono::steady_clock::time_point> client_packets() {
    std::lock_guard lock(mutex_);
    return client_times_;
  }

 private:
  void run() {
    std::deque<std::vector<std::uint8_t>> to_client;
    auto next_release = std::chrono::steady_clock::now();
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
      pollfd fds[2] = {{client_side_, POLLIN, 0}, {peer_side_, POLLIN, 0}};
      ::poll(fds, 2, 1);
      if (fds[0].revents & POLLIN) {
        socklen_t len = sizeof client_;
        const auto n = ::recvfrom(client_side_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&client_), &len);
        if (n > 0) {
          {
            std::lock_guard lock(mutex_);
            client_times_.push_back(std::chrono::steady_clock::now());
          }
          ::send(peer_side_, buf.data(), static_cast<std::size_t>(n), 0);
        }
      }
      if (fds[1].revents & POLLIN) {
        const auto n = ::recv(peer_side_, buf.data(), buf.size(), 0);
        if (n > 0) to_client.emplace_back(buf.begin(), buf.begin() + n);
      }
      const auto now = std::chrono::steady_clock::now();
      if (!to_client.empty() && now >= next_release) {
        ::sendto(client_side_, to_client.front().data(), to_client.front().size(), 0,
                 reinterpret_cast<sockaddr*>(&client_), sizeof client_);
        to_client.pop_front();
        next_release = std::max(next_release + gap_, now);
      }
    }
  }

  std::chrono::microseconds gap_;
  int client_side_ = -1, peer_side_ = -1, port_ = 0;
  sockaddr_in client_{};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> client_times_;
  std::thread thread_;
};

// A steady feed of datagrams, one a millisecond: every one arrives, and the client acknowledges
// them in a few packets rather than one per packet or two, yet keeps acknowledging throughout.
TEST(QuicLink, ADatagramFeedIsAcknowledgedSparinglyButSteadily) {
  constexpr int kDatagrams = 800;
  test_support::QuicRelayPeer peer;
  PacedHop hop(peer.port(), 1ms);
  rt::Runtime runtime(2);
  test_support::trust_only(peer.ca_file());
  auto config = quic::quic_client_config("velquist-l2");
  auto target = resolve_quic_url("quic://127.0.0.1:" + std::to_string(hop.port()));
  ASSERT_TRUE(config && target);

  Result<void> ready = fail("not run");
  std::vector<std::string> got;
  std::chrono::steady_clock::time_point first, last;
  rt::block_on([&]() -> rt::Awaitable<void> {
    auto link = co_await open_authenticated(*config, *target);
    if (!link) {
      ready = std::unexpected(link.error());
      co_return;
    }
    ready = {};
    auto& conn = link->conn;
    peer.send(flood_of(kDatagrams, 0));
    for (int i = 0; i < kDatagrams; ++i) {
      auto d = co_await rt::next(conn.datagrams());
      if (!d) co_return;
      if (i == 0) first = std::chrono::steady_clock::now();
      got.emplace_back(d->begin(), d->end());
    }
    last = std::chrono::steady_clock::now();
    quic::close_shutdown(conn);
  }());
  ASSERT_TRUE(ready) << ready.error().text;
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kDatagrams));
  for (int i = 0; i < kDatagrams; ++i) ASSERT_EQ(flood_seq(got[i]), static_cast<std::uint64_t>(i)) << "datagram " << i;

  std::vector<std::chrono::steady_clock::time_point> acks;
  for (auto t : hop.client_packets())
    if (t > first && t <= last) acks.push_back(t);
  const auto span = last - first;
  ASSERT_GT(span, 500ms);  // paced by the hop: a feed, not a burst
  // At most one per 5 ms, with room; one per packet or two would be ~400-800.
  EXPECT_LE(acks.size(), static_cast<std::size_t>(span / 5ms) * 6 / 5 + 5) << "over " << span / 1ms << " ms";
  // Never silent for long while packets come: the sender's loss detection waits for them.
  ASSERT_FALSE(acks.empty());
  auto longest = acks.front() - first;
  for (std::size_t i = 1; i < acks.size(); ++i) longest = std::max(longest, acks[i] - acks[i - 1]);
  EXPECT_LT(longest, 250ms);
}

// A certificate that does not chain to the trusted CA or does not name the target fails the
// handshake, and the server never sees a byte of stream data.
TEST(QuicLink, BadCertificatesFailBeforeAnyData) {
  for (std::string mode : {"unknownca", "wrongname"}) {
    test_support::QuicRelayPeer peer(mode);
    rt::Runtime runtime(2);
    auto link = link_setup(peer);
    ASSERT_TRUE(link);
    Result<void> handshake = fail("not run");
    rt::block_on([](const quic::ClientConfig& config, const quic::QuicTarget& target,
                    Result<void>& handshake) -> rt::Awaitable<void> {
      auto conn = quic::Connection::connect(co_await rt::asio::this_coro::executor, config, target);
      if (!conn) co_return;
      handshake = co_await rt::next(conn->handshake());
      if (handshake) {
        auto bi = co_await conn->open_bi();
        if (bi) co_await bi->send.write_all(std::string_view("secret\n"));
      }
    }(link->config, link->target, handshake));
    ASSERT_FALSE(handshake) << mode;
    EXPECT_TRUE(handshake.error().text.starts_with("TLS handshake failed: ")) << handshake.error().text;
    auto stats = peer.call({{"cmd", "stats"}}, "stats");
    ASSERT_TRUE(stats);
    EXPECT_EQ((*stats)["stream_bytes"], 0) << mode;
    EXPECT_EQ((*stats)["conns"], 0) << mode;
  }
}

// A burst far beyond one read round, then, once the reader has caught up, one datagram alone:
// the burst arrives whole and in order while the reader paces its rounds, and the lone one is
// not left waiting in the socket for a round that never comes.
TEST(QuicLink, ABurstArrivesWholeAndALoneDatagramAfterItIsRead) {
  constexpr int kBurst = 1000;
  test_support::QuicRelayPeer peer;
  rt::Runtime runtime(1);
  auto link = link_setup(peer);
  ASSERT_TRUE(link);

  Result<void> ready = fail("not run");
  std::vector<std::string> got;
  rt::block_on([&]() -> rt::Awaitable<void> {
    auto opened = co_await open_authenticated(link->config, link->target);
    if (!opened) {
      ready = std::unexpected(opened.error());
      co_return;
    }
    ready = {};
    auto& conn = opened->conn;
    peer.send(flood_of(kBurst, 0));
    for (int i = 0; i < kBurst; ++i) {
      auto d = co_await rt::next(conn.datagrams());
      if (!d) co_return;
      got.emplace_back(d->begin(), d->end());
    }
    // Well past a paced round: the reader has found the socket empty and waits for readiness.
    co_await rt::sleep(20ms);
    peer.send(flood_of(1, kBurst));
    auto datagrams = conn.datagrams();
    auto lone = co_await rt::select(datagrams, rt::after(30s));  // a reader that never looks again
    if (auto* d = std::get_if<0>(&lone); d && *d) got.emplace_back((*d)->begin(), (*d)->end());
    quic::close_shutdown(conn);
  }());
  ASSERT_TRUE(ready) << ready.error().text;
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kBurst + 1));
  for (int i = 0; i <= kBurst; ++i) ASSERT_EQ(flood_seq(got[i]), static_cast<std::uint64_t>(i)) << "datagram " << i;
}

// Twenty refused attempts leave no socket behind.
TEST(QuicLink, FailedAttemptsLeakNoDescriptor) {
  test_support::QuicRelayPeer peer("unknownca");
  rt::Runtime runtime(2);
  auto link = link_setup(peer);
  ASSERT_TRUE(link);
  auto attempt = [&] {
    rt::block_on([](const quic::ClientConfig& config, const quic::QuicTarget& target) -> rt::Awaitable<void> {
      auto conn = quic::Connection::connect(co_await rt::asio::this_coro::executor, config, target);
      if (conn) co_await rt::next(conn->handshake());
    }(link->config, link->target));
  };
  attempt();
  std::this_thread::sleep_for(50ms);
  const auto before = test_support::open_fds();
  for (int i = 0; i < 20; ++i) attempt();
  std::this_thread::sleep_for(100ms);  // releases finish on the connection's strand
  EXPECT_EQ(test_support::open_fds(), before);
}

}  // namespace
}  // namespace orvanta
