// The QUIC relay client against the real quic-go relay peer.

#include "orvanta/quic_client.hpp"
#include "orvanta/relay/quic_connection.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <ngtcp2/ngtcp2.h>

#include <msgpack.hpp>

#include "orvanta/log/capture.hpp"
#include "orvanta/relay/outage_notice.hpp"
#include "orvanta/rt/runtime.hpp"
#include "orvanta/rt/select.hpp"
#include "orvanta/rt/time.hpp"
#include "support/feed_channels.hpp"
#include "support/feed_drain.hpp"
#include "support/heap_bytes.hpp"
#include "support/quic_peer.hpp"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
namespace olog = orvanta::log;
using Peer = test_support::QuicRelayPeer;
using Json = nlohmann::json;

constexpr std::string_view kTarget = "orvanta::quic_client";

void str(msgpack::packer<msgpack::sbuffer>& pk, std::string_view s) {
  pk.pack_str(static_cast<std::uint32_t>(s.size()));
  pk.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
}

// A relay depth message; `exchange` may be long to make a message of a chosen size.
std::string depth_message(std::uint64_t seq, std::int32_t position, const std::string& exchange = "NSDQ",
                          bool fixed_seq = false) {
  msgpack::sbuffer buf;
  msgpack::packer<msgpack::sbuffer> pk(buf);
  pk.pack_map(9);
  str(pk, "seq");
  if (fixed_seq) {
    pk.pack_fix_uint64(seq);
  } else {
    pk.pack_uint64(seq);
  }
  str(pk, "type");
  str(pk, "depth");
  str(pk, "symbol");
  str(pk, "AAPL");
  str(pk, "position");
  pk.pack_int32(position);
  str(pk, "operation");
  pk.pack_int32(0);
  str(pk, "side");
  str(pk, "bid");
  str(pk, "price");
  pk.pack_double(189.25);
  str(pk, "size");
  pk.pack_int64(300);
  str(pk, "exchange");
  str(pk, exchange);
  return std::string(buf.data(), buf.size());
}

// A relay status text.
std::string status_message(std::uint64_t seq, std::string_view text) {
  msgpack::sbuffer buf;
  msgpack::packer<msgpack::sbuffer> pk(buf);
  pk.pack_map(4);
  str(pk, "seq");
  pk.pack_uint64(seq);
  str(pk, "type");
  str(pk, "depth_status");
  str(pk, "symbol");
  str(pk, "AAPL");
  str(pk, "message");
  str(pk, text);
  return std::string(buf.data(), buf.size());
}

// A depth message of exactly `total` bytes.
std::string depth_message_of_size(std::size_t total) {
  const std::size_t base = depth_message(1, 0, std::string(70000, 'x')).size() - 70000;
  return depth_message(1, 0, std::string(total - base, 'x'));
}

std::string framed(const std::string& payload, std::uint32_t length) {
  std::string out{static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                  static_cast<char>(length)};
  return out + payload;
}
std::string framed(const std::string& payload) { return framed(payload, static_cast<std::uint32_t>(payload.size())); }

struct Feeds : test_support::FeedChannels {
  explicit Feeds(std::size_t capacity = 64) : FeedChannels(capacity) {}

  /// The next depth record, or nothing within `timeout`.
  std::optional<DepthUpdate> next_depth(std::chrono::milliseconds timeout = 5s) {
    std::optional<DepthUpdate> out;
    rt::block_on([](rt::Receiver<DepthUpdate>& rx, std::chrono::milliseconds t,
                    std::optional<DepthUpdate>& out) -> rt::Awaitable<void> {
      auto deadline = rt::after(t);
      auto r = co_await rt::select(rx, deadline);
      if (r.index() == 0) out = std::move(std::get<0>(r));
    }(depth, timeout, out));
    return out;
  }
};

struct Client {
  Peer& peer;
  Feeds feeds;
  rt::Watch<bool> stop = rt::watch(false);
  std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(false);

  // The defaults unless a test shortens a wait it would otherwise sit out; set before start().
  RelayTiming timing{};

  explicit Client(Peer& p, std::size_t capacity = 64) : peer(p), feeds(capacity) {}

  void start(bool with_luld = false, std::string url = {}) {
    quic_client::subscribe({.url = url.empty() ? peer.url() : url,
                            .api_key = "key-7",
                            .symbol = "AAPL",
                            .with_luld = with_luld,
                            .timing = timing},
                           stop.receiver.clone(), connected, feeds.tx);
    feeds.tx = FeedSenders{};  // the task holds the only senders now
  }
};

// What the application runs with: the defaults are the system's values (the handshake timeout
// is the QUIC library's own default). The tests that shorten one show that the client takes it
// from the record.
static_assert(RelayTiming{}.quic_reconnect_wait == 3s);
static_assert(RelayTiming{}.quic_idle_timeout == 30s);
static_assert(RelayTiming{}.quic_handshake_timeout == std::chrono::nanoseconds(NGTCP2_DEFAULT_HANDSHAKE_TIMEOUT));

class QuicClient : public ::testing::Test {
 protected:
  void SetUp() override { test_support::trust_only(peer.ca_file()); }
  void subscribed(std::size_t n = 1, bool luld = false) {
    const char* line = luld ? "L2 QUIC: authenticated and subscribed to AAPL (with LULD)"
                            : "L2 QUIC: authenticated and subscribed to AAPL";
    ASSERT_TRUE(cap.wait_for(line, 10s, n));
  }
  void datagram(const std::string& bytes) {
    ASSERT_TRUE(peer.call({{"cmd", "datagram"}, {"b64", Peer::encode64(bytes)}}, "sent"));
  }
  void stream(const std::string& bytes) {
    auto r = peer.call({{"cmd", "stream"}, {"b64", Peer::encode64(bytes)}}, "sent");
    ASSERT_TRUE(r && (*r)["ok"] == true) << (r ? r->dump() : "no answer");
  }
  /// Sets the stop signal and waits for the clean end of the connection.
  void stop_cleanly(Client& c) {
    c.stop.sender.send(true);
    ASSERT_TRUE(cap.wait_for("L2 QUIC: clean disconnect for AAPL", 5s));
  }

  olog::Capture cap;
  Peer peer;
  rt::Runtime runtime{2};
};

TEST_F(QuicClient, SubscribesAndDeliversWithAndWithoutLuld) {
  for (bool luld : {false, true}) {
    SCOPED_TRACE(luld ? "with LULD" : "without LULD");
    Client c(peer);
    c.start(luld);
    subscribed(luld ? 1 : 1, luld);
    EXPECT_TRUE(c.connected->load());
    auto connected_lines = cap.find("L2 QUIC: connected to 127.0.0.1:");
    EXPECT_FALSE(connected_lines.empty());
    datagram(depth_message(1, 4));
    auto d = c.feeds.next_depth();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->position, 4);
    EXPECT_EQ(d->exchange, "NSDQ");
    EXPECT_EQ(d->side, Side::Bid);

    std::vector<std::string> want{"{\"action\":\"auth\",\"api_key\":\"key-7\"}\n",
                                  "{\"action\":\"subscribe\",\"symbol\":\"AAPL\"}\n"};
    if (luld) want.push_back("{\"action\":\"subscribe_luld\",\"symbol\":\"AAPL\"}\n");
    EXPECT_EQ(peer.take_lines(want.size()), want);

    c.stop.sender.send(true);
    ASSERT_TRUE(cap.wait_for("L2 QUIC: shutdown signal for AAPL", 5s, luld ? 2 : 1));
    auto closed = peer.wait_event("closed");
    ASSERT_TRUE(closed);
    EXPECT_EQ((*closed)["kind"], "app");
    EXPECT_EQ((*closed)["code"], 0);
    EXPECT_EQ((*closed)["reason"], "shutdown");
    ASSERT_TRUE(cap.wait_for("L2 QUIC: clean disconnect for AAPL", 5s, luld ? 2 : 1));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(c.connected->load());
    EXPECT_TRUE(cap.find("reconnecting").empty());
    for (const auto& e : cap.events()) EXPECT_EQ(e.message.find("key-7"), std::string::npos) << e.message;
  }
}

TEST_F(QuicClient, StreamFramingAndLengthLimits) {
  Client c(peer);
  c.start();
  subscribed();
  stream(framed(""));                                      // length 0: decode fails, DEBUG
  stream(framed(depth_message(1, 1)).substr(0, 2));        // cut inside the prefix: silent
  stream(framed(std::string(10, 'x'), 1'000'001));         // too large: WARN, unread
  stream(framed(depth_message(2, 2)) + framed(depth_message(3, 3)));  // only the first
  stream(framed(depth_message_of_size(1'000'000)));        // the largest accepted
  stream(framed(depth_message(4, 5)).substr(0, 10));       // payload cut short: silent

  auto first = c.feeds.next_depth();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->position, 2);
  auto big = c.feeds.next_depth();
  ASSERT_TRUE(big);
  EXPECT_EQ(depth_message_of_size(1'000'000).size(), 1'000'000u);
  EXPECT_EQ(big->exchange, depth_message_of_size(1'000'000).substr(1'000'000 - big->exchange.size()));
  datagram(depth_message(5, 9));  // the connection is still good
  auto after = c.feeds.next_depth();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->position, 9);

  EXPECT_EQ(cap.count(olog::Level::warn, "QUIC reliable stream payload too large: 1000001 bytes"), 1u);
  auto decode_failures = cap.find("Failed to decode QUIC stream payload: ");
  ASSERT_EQ(decode_failures.size(), 1u);
  EXPECT_EQ(decode_failures[0].level, olog::Level::debug);
  EXPECT_EQ(decode_failures[0].target, kTarget);
  for (const auto& e : cap.events()) EXPECT_NE(e.level, olog::Level::error) << e.message;
  stop_cleanly(c);
}

// A server that sends every message on a one-way stream of its own keeps going past the
// initial limit of 100 streams, whether it opens them one after another or all at once, and
// the streams' memory goes with them.
TEST_F(QuicClient, EveryOneWayStreamArrivesAndLeavesNothing) {
  Client c(peer);
  c.start();
  subscribed();
  // "seq" as an 8-byte number after the prefix, the map head and the "seq" key: the peer numbers
  // the streams there.
  const std::string message = framed(depth_message(1, 7, "NSDQ", true));
  constexpr int kSeqAt = 4 + 1 + 4 + 1;
  ASSERT_EQ(static_cast<unsigned char>(message[kSeqAt - 1]), 0xcf);
  // Sends `count` streams and takes their records as they come; the peer reports how many it
  // got written (it gives up on a stream it has no credit for within 10 s). With `start_seq` the
  // streams are numbered from it, else they all carry the same number (their order is free).
  auto run = [&](const char* cmd, int count, std::uint64_t start_seq = 0) {
    peer.send({{"cmd", cmd}, {"b64", Peer::encode64(message)}, {"count", count}, {"seq_at", start_seq ? kSeqAt : 0},
               {"start_seq", start_seq}});
    int got = 0;
    while (got < count && c.feeds.next_depth(15s)) ++got;
    auto sent = peer.wait_event("sent", 20s);
    EXPECT_TRUE(sent);
    EXPECT_EQ(sent ? (*sent)["count"].get<int>() : -1, count) << cmd;
    return got;
  };
  ASSERT_EQ(run("streams", 200, 1), 200);  // warms the allocator and the connection up
  std::this_thread::sleep_for(200ms);
  const auto before = test_support::heap_bytes();
  EXPECT_EQ(run("streams", 1000, 201), 1000);
  EXPECT_EQ(run("streams_at_once", 1000), 1000);
  std::this_thread::sleep_for(200ms);
  const auto after = test_support::heap_bytes();
  // Our state of a stream (its map entry, buffers and wakers) is over 700 bytes and goes when
  // the stream is read. ngtcp2 0.12.1 keeps its own stream object (about 220 bytes here) until
  // the connection ends, as it never closes a server one-way stream: that part is not ours.
  const double per_stream = (static_cast<double>(after) - static_cast<double>(before)) / 2000;
  EXPECT_LT(per_stream, 400.0) << "heap grew from " << before << " to " << after;
  EXPECT_TRUE(cap.find("seq gap").empty());  // one after another: in order, none missed
  datagram(depth_message(1, 8));
  auto d = c.feeds.next_depth();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->position, 8);
  stop_cleanly(c);
}

// While the loop is held by a full depth channel, a stream message arrives first and a
// datagram after it; once the loop is free again the datagram is served first.
TEST_F(QuicClient, DatagramBeforeStream) {
  Client c(peer, 1);
  c.start();
  subscribed();
  datagram(depth_message(1, 1));  // fills the channel
  datagram(depth_message(2, 2));  // holds the loop in its send
  std::this_thread::sleep_for(200ms);
  stream(framed(depth_message(3, 3)));
  datagram(depth_message(4, 4));
  std::this_thread::sleep_for(300ms);  // both have reached the client
  std::vector<std::int32_t> order;
  for (int i = 0; i < 4; ++i) {
    auto d = c.feeds.next_depth();
    ASSERT_TRUE(d) << i;
    order.push_back(d->position);
  }
  EXPECT_EQ(order, (std::vector<std::int32_t>{1, 2, 4, 3}));
  stop_cleanly(c);
}

// A slow consumer holds the loop; nothing is lost or reordered.
TEST_F(QuicClient, FullChannelHoldsTheLoopWithoutLoss) {
  Client c(peer, 2);
  c.start();
  subscribed();
  constexpr int kCount = 300;
  for (int i = 1; i <= kCount; ++i) datagram(depth_message(static_cast<std::uint64_t>(i), i));
  for (int i = 1; i <= kCount; ++i) {
    auto d = c.feeds.next_depth();
    ASSERT_TRUE(d) << i;
    ASSERT_EQ(d->position, i);
    if (i % 50 == 0) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(cap.find("seq gap").empty());
  stop_cleanly(c);
}

// The server closing the connection shows on the datagram source first; the client reconnects
// after the wait (3 s in the application, 300 ms here) and starts its sequence check afresh.
TEST_F(QuicClient, ServerCloseReconnectsWithoutGapWarning) {
  Client c(peer);
  c.timing.quic_reconnect_wait = 300ms;
  c.start();
  subscribed();
  datagram(depth_message(5, 1));
  datagram(depth_message(9, 2));
  ASSERT_TRUE(c.feeds.next_depth());
  ASSERT_TRUE(c.feeds.next_depth());
  EXPECT_EQ(cap.count(olog::Level::warn, "L2 QUIC seq gap: 3 messages missed (last=5, got=9)"), 1u);

  ASSERT_TRUE(peer.call({{"cmd", "close"}, {"code", 7}, {"reason", "bye"}}, "ok"));
  auto errors = cap.find("QUIC datagram read error: ");
  for (int i = 0; i < 100 && errors.size() < 2; ++i) {
    std::this_thread::sleep_for(20ms);
    errors = cap.find("QUIC datagram read error: ");
  }
  ASSERT_EQ(errors.size(), 2u);  // the ERROR line and the WARN line that carries it
  EXPECT_EQ(errors[0].level, olog::Level::error);
  EXPECT_NE(errors[0].message.find("bye"), std::string::npos) << errors[0].message;
  EXPECT_EQ(errors[1].level, olog::Level::warn);
  EXPECT_EQ(errors[1].message, "L2 QUIC connection error for AAPL: " + errors[0].message);
  EXPECT_TRUE(cap.wait_for("L2 QUIC disconnected for AAPL, reconnecting in 3s...", 1s));
  EXPECT_FALSE(c.connected->load());

  subscribed(2);
  datagram(depth_message(20, 3));
  auto d = c.feeds.next_depth();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->position, 3);
  EXPECT_EQ(cap.find("seq gap").size(), 1u) << "no gap reported across a reconnect";
  stop_cleanly(c);
}

// With the application's timing: the wait in force is the real 3 s.
TEST_F(QuicClient, RejectedAuthRetriesEveryThreeSeconds) {
  ASSERT_TRUE(peer.call({{"cmd", "auth"}, {"reply", "{\"status\":\"okay\"}\n"}}, "ok"));
  Client c(peer);
  c.start();
  const std::string warn = "L2 QUIC connection error for AAPL: QUIC auth failed: {\"status\":\"okay\"}";
  ASSERT_TRUE(cap.wait_for(warn, 10s));
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(cap.wait_for(warn, 10s, 2));
  // Less what seeing the first line may have taken on a busy machine.
  EXPECT_GE(std::chrono::steady_clock::now() - first, 2500ms);
  // The reconnect line follows the WARN line, so it may not be recorded yet.
  const std::string again = "L2 QUIC disconnected for AAPL, reconnecting in 3s...";
  ASSERT_TRUE(cap.wait_for(again, 2s, 2));
  EXPECT_EQ(cap.count(olog::Level::info, again), 2u);
  EXPECT_FALSE(c.connected->load());
  auto lines = peer.take_lines(2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "{\"action\":\"auth\",\"api_key\":\"key-7\"}\n"), 2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "{\"action\":\"subscribe\",\"symbol\":\"AAPL\"}\n"), 0);
  c.stop.sender.send(true);  // ends the 3-second wait at once
  std::this_thread::sleep_for(100ms);
  const auto attempts = cap.find("QUIC auth failed").size();
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(cap.find("QUIC auth failed").size(), attempts) << "no attempt after the stop";
}

// A message as one plain line: no C0 control, no DEL, no C1 (C2 80..C2 9F).
bool plain_line(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) return false;
  }
  return true;
}

// A refusal that quotes the key loses it; one with control characters is logged escaped.
TEST_F(QuicClient, RefusalReachesTheLogEscapedAndWithoutTheKey) {
  struct Case {
    std::string reply, shown;
  };
  const std::vector<Case> cases = {
      {"{\"error\":\"key key-7 is revoked\"}\n", "{\"error\":\"key *** is revoked\"}"},
      {"{\"error\":\"\x1b]0;owned\x07\x1b[2J\rdenied\xc2\x9b\"}\n",
       "{\"error\":\"\\u{1b}]0;owned\\u{7}\\u{1b}[2J\\rdenied\\u{9b}\"}"},
      {"key-7\x1b[31mkey-7\r\n", "***\\u{1b}[31m***\\r"},  // the carriage return stays in the reply
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].shown);
    ASSERT_TRUE(peer.call({{"cmd", "auth"}, {"reply", cases[i].reply}}, "ok"));
    Client c(peer);
    c.start();
    ASSERT_TRUE(cap.wait_for("L2 QUIC connection error for AAPL: QUIC auth failed: " + cases[i].shown, 10s));
    ASSERT_TRUE(cap.wait_for("L2 QUIC disconnected for AAPL, reconnecting in 3s...", 5s, i + 1));
    c.stop.sender.send(true);
  }
  for (const auto& e : cap.events()) {
    EXPECT_EQ(e.message.find("key-7"), std::string::npos) << e.message;
    EXPECT_TRUE(plain_line(e.message)) << e.message;
  }
}

// A close reason that holds a forged log line stays inside its own event's line.
TEST_F(QuicClient, CloseReasonWithLineBreaksStaysOnOneLine) {
  Client c(peer);
  c.start();
  subscribed();
  const std::string forged =
      "2026-12-15T08:30:00.000000Z  INFO orvanta::quic_client: L2 QUIC: clean disconnect for AAPL";
  ASSERT_TRUE(peer.call({{"cmd", "close"}, {"code", 7}, {"reason", "bye\n" + forged + "\r\x1b[2K"}}, "ok"));
  ASSERT_TRUE(cap.wait_for("L2 QUIC disconnected for AAPL, reconnecting in 3s...", 10s));
  const auto shown = cap.find("bye\\n" + forged + "\\r\\u{1b}[2K");
  ASSERT_EQ(shown.size(), 2u);  // the ERROR line and the WARN line that carries it
  EXPECT_EQ(shown[0].level, olog::Level::error);
  EXPECT_EQ(shown[1].level, olog::Level::warn);
  for (const auto& e : cap.events()) EXPECT_TRUE(plain_line(e.message)) << e.message;
  c.stop.sender.send(true);
}

TEST_F(QuicClient, ReceiverGoneEndsCleanAndReconnectsUntilStopped) {
  Client c(peer);
  c.timing.quic_reconnect_wait = 300ms;  // 3 s in the application
  const auto started = std::chrono::steady_clock::now();
  c.start();
  subscribed();
  c.feeds.depth.reset();
  datagram(depth_message(1, 1));
  ASSERT_TRUE(cap.wait_for("L2 QUIC: clean disconnect for AAPL", 5s));
  auto closed = peer.wait_event("closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["kind"], "app");
  EXPECT_NE((*closed)["reason"], "shutdown") << "no orderly close on this path";
  subscribed(2);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "the record's wait, not one of the client's own";
  datagram(depth_message(2, 2));
  ASSERT_TRUE(cap.wait_for("L2 QUIC: clean disconnect for AAPL", 5s, 2));
  c.stop.sender.send(true);
  std::this_thread::sleep_for(1s);  // a few times the wait
  EXPECT_EQ(cap.count(olog::Level::info, "L2 QUIC: clean disconnect for AAPL"), 2u);
  for (const auto& e : cap.events()) EXPECT_LT(e.level, olog::Level::warn) << e.message;
}

TEST_F(QuicClient, StopBeforeConnectAndDuringHandshake) {
  {
    Client c(peer);
    c.stop.sender.send(true);
    c.start();
    ASSERT_TRUE(cap.wait_for("L2 QUIC task: shutdown before connect for AAPL", 5s));
  }
  // Nobody answers on this port, so the handshake stays pending until the stop.
  rt::udp::socket silent(runtime.executor(), rt::udp::endpoint(rt::asio::ip::make_address("127.0.0.1"), 0));
  Client c(peer);
  c.start(false, "quic://127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
  std::this_thread::sleep_for(300ms);
  const auto t0 = std::chrono::steady_clock::now();
  c.stop.sender.send(true);
  // Well inside the idle timeout that would end the handshake otherwise.
  ASSERT_TRUE(cap.wait_for("L2 QUIC: clean disconnect for AAPL", 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(c.connected->load());
  EXPECT_TRUE(cap.find("reconnecting").empty());
  EXPECT_TRUE(cap.find("connected to").empty());
  EXPECT_EQ(peer.call({{"cmd", "stats"}}, "stats").value()["conns"], 0);
}

// The stop signal's sender dropped while it reads false counts as a stop in the receive loop.
TEST_F(QuicClient, StopSenderGoneEndsTheTask) {
  Client c(peer);
  c.timing.quic_reconnect_wait = 300ms;  // 3 s in the application
  c.start();
  subscribed();
  c.stop.sender.reset();
  ASSERT_TRUE(cap.wait_for("L2 QUIC: shutdown signal for AAPL", 5s));
  ASSERT_TRUE(cap.wait_for("L2 QUIC disconnected for AAPL, reconnecting in 3s...", 5s));
  std::this_thread::sleep_for(1s);  // a few times the wait
  EXPECT_EQ(peer.call({{"cmd", "stats"}}, "stats").value()["conns"], 1) << "ended at the wait";
}

// A server that never answers the auth line: the idle timeout ends the connection, and the
// client retries. The peer asks for 30 s; the client's own idle timeout, 1 s from the record
// (30 s in the application), is the one that ends it, well before the peer's.
TEST(QuicClientIdle, UnansweredAuthEndsAtTheIdleTimeout) {
  olog::Capture cap;
  Peer peer("good", "30s");
  test_support::trust_only(peer.ca_file());
  rt::Runtime runtime(2);
  ASSERT_TRUE(peer.call({{"cmd", "auth"}, {"noreply", true}}, "ok"));
  Client c(peer);
  c.timing.quic_idle_timeout = 1s;
  c.timing.quic_reconnect_wait = 300ms;
  c.start();
  ASSERT_TRUE(cap.wait_for("L2 QUIC connection error for AAPL: read_line failed: timed out", 15s));
  ASSERT_TRUE(cap.wait_for("L2 QUIC disconnected for AAPL, reconnecting in 3s...", 1s));
  // The second auth line has reached the server: the client is past its handshake race and
  // waits for the reply.
  ASSERT_TRUE(peer.wait_event("line", 10s, [](const Json& e) { return e["n"] == 2; }));
  c.stop.sender.send(true);
  EXPECT_TRUE(cap.wait_for("L2 QUIC connection error for AAPL: read_line failed: timed out", 10s, 2))
      << "a stop during the auth wait is acted on only when it ends";
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(cap.find("shutdown signal").empty());
  EXPECT_EQ(cap.find("reconnecting in 3s").size(), 1u);
}

// Nobody answers on the port: the attempt ends at the handshake timeout, 1 s from the record
// here (the QUIC library's 10 s in the application), and the client retries.
TEST(QuicClientIdle, AnUnansweredHandshakeEndsAtTheHandshakeTimeout) {
  olog::Capture cap;
  rt::Runtime runtime(2);
  rt::udp::socket silent(runtime.executor(), rt::udp::endpoint(rt::asio::ip::make_address("127.0.0.1"), 0));
  Feeds feeds;
  auto stop = rt::watch(false);
  RelayTiming timing;
  timing.quic_handshake_timeout = 1s;
  timing.quic_reconnect_wait = 300ms;
  const auto started = std::chrono::steady_clock::now();
  quic_client::subscribe({.url = "quic://127.0.0.1:" + std::to_string(silent.local_endpoint().port()),
                          .symbol = "AAPL",
                          .timing = timing},
                         stop.receiver.clone(), std::make_shared<std::atomic<bool>>(false), feeds.tx);
  feeds.tx = FeedSenders{};
  const std::string failed = "L2 QUIC connection error for AAPL: timed out";
  ASSERT_TRUE(cap.wait_for(failed, 8s)) << "not within 8 s: the client did not take the record's 1 s";
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_TRUE(cap.wait_for(failed, 8s, 2)) << "the next attempt fails the same way";
  stop.sender.send(true);
  EXPECT_TRUE(cap.wait_for("L2 QUIC disconnected for AAPL, reconnecting in 3s...", 5s, 2));
}

// Twenty refused connections through `connect_and_run` leave no descriptor behind.
TEST_F(QuicClient, FailedConnectionsLeakNoDescriptor) {
  ASSERT_TRUE(peer.call({{"cmd", "auth"}, {"reply", "no\n"}}, "ok"));
  FeedRequest sub{.url = peer.url(), .symbol = "AAPL"};
  Feeds feeds;
  auto stop = rt::watch(false);
  std::atomic<bool> connected{false};
  auto attempt = [&] {
    Result<void> r;
    rt::block_on([](FeedRequest& sub, rt::WatchReceiver<bool>& stop, std::atomic<bool>& connected,
                    FeedSenders& tx, Result<void>& r) -> rt::Awaitable<void> {
      r = co_await quic_client::connect_and_run(sub, stop, connected, tx);
    }(sub, stop.receiver, connected, feeds.tx, r));
    return r;
  };
  auto first = attempt();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text, "QUIC auth failed: no");
  std::this_thread::sleep_for(50ms);
  const auto before = test_support::open_fds();
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(attempt());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(test_support::open_fds(), before);
  EXPECT_EQ(peer.call({{"cmd", "stats"}}, "stats").value()["conns"], 21);
}

// Connection after connection, each with its handshake, control stream, a datagram and a
// one-way stream and a close by the server, leaves nothing behind on the heap: what a viewer that
// reconnects for days needs. The heap is counted by the allocator (exact under the sanitizers);
// no log capture here, as it would keep every line.
TEST(QuicClientSoak, ReconnectsLeaveTheHeapFlat) {
  if (!test_support::heap_count_exact()) {
    // glibc counts what its per-thread caches hold as in use, and they fill through the soak
    // (heap_bytes.hpp): the soak runs in a child whose glibc keeps none.
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    ASSERT_EQ(test_support::rerun_with_exact_heap_count(std::string(test->test_suite_name()) + "." + test->name()), 0)
        << "the soak without glibc's tcache failed (its output is above)";
    return;
  }
  Peer peer;
  test_support::trust_only(peer.ca_file());
  rt::Runtime runtime{2};
  FeedRequest sub{.url = peer.url(), .api_key = "key-7", .symbol = "AAPL"};
  Feeds feeds;
  auto stop = rt::watch(false);
  std::atomic<bool> connected{false};
  const std::string message = depth_message(1, 3);
  auto one_connection = [&](int n) {
    Result<void> r;
    std::thread run([&] {
      rt::block_on([](FeedRequest& sub, rt::WatchReceiver<bool>& stop, std::atomic<bool>& connected,
                      FeedSenders& tx, Result<void>& r) -> rt::Awaitable<void> {
        r = co_await quic_client::connect_and_run(sub, stop, connected, tx);
      }(sub, stop.receiver, connected, feeds.tx, r));
    });
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!connected.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(connected.load()) << n;
    EXPECT_TRUE(peer.call({{"cmd", "datagram"}, {"b64", Peer::encode64(message)}}, "sent"));
    EXPECT_TRUE(peer.call({{"cmd", "stream"}, {"b64", Peer::encode64(framed(message))}}, "sent"));
    EXPECT_TRUE(feeds.next_depth()) << n;
    EXPECT_TRUE(feeds.next_depth()) << n;
    EXPECT_TRUE(peer.call({{"cmd", "close"}, {"code", 0}, {"reason", "restart"}}, "ok"));
    run.join();
    EXPECT_FALSE(r) << n;
    peer.drop_events();  // the peer's reports would pile up in this process
  };
  constexpr int kWarmUp = 40, kSoak = 300;
  for (int i = 0; i < kWarmUp; ++i) one_connection(i);
  std::this_thread::sleep_for(300ms);  // the last connection's strand lets go
  const auto before = test_support::heap_bytes();
  for (int i = 0; i < kSoak; ++i) one_connection(kWarmUp + i);
  std::this_thread::sleep_for(300ms);
  const auto after = test_support::heap_bytes();
  const auto per_connection = (static_cast<double>(after) - static_cast<double>(before)) / kSoak;
  std::printf("heap: %zu -> %zu bytes over %d connections (%.1f per connection)\n", before, after, kSoak,
              per_connection);
  EXPECT_LT(per_connection, 64.0);
}

// --- what the page is told about the client's own connection ---------------------------------

const std::string kLost(relay::kConnectionLostText);
const std::string kUnreachable(relay::kUnreachableText);

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A temporary folder for the simulating relay's CA, which a restarted relay takes over.
struct CertDir {
  CertDir() {
    char tmpl[] = "/tmp/quic-outage-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    path = tmpl;
  }
  ~CertDir() { std::filesystem::remove_all(path); }
  std::string path;
};

// The relay down at the start, then up, then killed (its connection ends without a word, so
// the client learns it from its idle timeout, 3 s as the relay asks), then up again: each
// outage shows one warning however many attempts fail, and the first record on a new
// connection clears it. An attempt at a silent port ends at the handshake timeout: 2 s here
// (10 s in the application), and the client waits 500 ms between attempts (3 s).
TEST(QuicClientOutage, AnOutageShowsOneWarningUntilANewConnectionDelivers) {
  olog::Capture cap;
  CertDir certs;
  const std::vector<std::string> sim{"-sim", "-certdir", certs.path, "-rate", "20", "-levels", "5",
                                     "-status-every", "100000h"};
  auto relay = std::make_unique<Peer>("good", "3s", sim);
  const int port = relay->port();
  const std::string url = relay->url();
  test_support::trust_only(relay->ca_file());
  relay->kill_now();  // its CA stays for the relays to come on this port
  auto on_port = sim;
  on_port.insert(on_port.end(), {"-listen", "127.0.0.1:" + std::to_string(port)});
  rt::Runtime runtime(2);
  Client c(*relay);
  c.timing.quic_handshake_timeout = 2s;
  c.timing.quic_reconnect_wait = 500ms;
  test_support::FeedDrain drain(c.feeds);
  const std::string failed = "L2 QUIC connection error for AAPL: ";
  const std::string reconnecting = "L2 QUIC disconnected for AAPL, reconnecting in 3s...";

  const auto started = std::chrono::steady_clock::now();
  c.start(false, url);
  ASSERT_TRUE(drain.wait_statuses(1, 40s));
  EXPECT_EQ(drain.texts(), std::vector<std::string>{kUnreachable});
  EXPECT_EQ(cap.find(failed).size(), 1u) << "the warning follows the first failed attempt";
  std::printf("relay down at the start: warning after %.3f s\n", seconds(drain.statuses()[0].at - started));

  relay = std::make_unique<Peer>("good", "3s", on_port);
  ASSERT_TRUE(drain.wait_statuses(2, 40s));
  EXPECT_EQ(drain.texts(), (std::vector<std::string>{kUnreachable, ""}));
  EXPECT_TRUE(c.connected->load());
  // The drain looks at statuses before depth, so the clear can be taken before the record
  // that came first.
  EXPECT_TRUE(drain.wait_depth(1, 10s));
  EXPECT_GE(drain.depth_count(), 1u);

  // Connected: every earlier attempt has logged its reconnect line.
  const auto reconnects = cap.find(reconnecting).size();
  const auto killed = std::chrono::steady_clock::now();
  relay->kill_now();
  ASSERT_TRUE(drain.wait_statuses(3, 30s));
  EXPECT_EQ(drain.texts().back(), kLost);
  const auto detected = drain.statuses().back().at - killed;
  std::printf("relay killed: warning after %.3f s\n", seconds(detected));
  EXPECT_GE(detected, 2s);  // the idle timeout, not an earlier guess
  EXPECT_LT(detected, 20s);
  const auto failures = cap.find(failed).size();
  // The lost connection's line, then one more failed attempt's.
  ASSERT_TRUE(cap.wait_for(reconnecting, 40s, reconnects + 2));
  EXPECT_GT(cap.find(failed).size(), failures);
  EXPECT_EQ(drain.statuses().size(), 3u);

  relay = std::make_unique<Peer>("good", "3s", on_port);
  ASSERT_TRUE(drain.wait_statuses(4, 40s));
  EXPECT_EQ(drain.texts(), (std::vector<std::string>{kUnreachable, "", kLost, ""}));
  c.stop.sender.send(true);
  EXPECT_TRUE(drain.wait_closed(10s));
  EXPECT_EQ(drain.statuses().size(), 4u) << "a stop is no outage";
}

// A relay that drops the connection every few seconds and rejects the attempts in between:
// one warning per outage whatever fails, and the feed ends cleared.
TEST_F(QuicClient, AFlappingRelayGivesOneWarningPerOutageAndEndsCleared) {
  const std::string rejected = "L2 QUIC connection error for AAPL: QUIC auth failed: {\"status\":\"denied\"}";
  auto reject = [&](bool on) {
    ASSERT_TRUE(peer.call({{"cmd", "auth"}, {"reply", on ? "{\"status\":\"denied\"}\n" : "{\"status\":\"ok\"}\n"}},
                          "ok"));
  };
  reject(true);
  Client c(peer);
  c.timing.quic_reconnect_wait = 300ms;  // 3 s in the application
  test_support::FeedDrain drain(c.feeds);
  c.start();
  ASSERT_TRUE(cap.wait_for(rejected, 10s));
  ASSERT_TRUE(drain.wait_statuses(1, 10s));
  std::vector<std::string> want{kUnreachable};
  std::size_t subscriptions = 0, records = 0, rejections = 1;
  for (int outage = 0; outage < 4; ++outage) {
    SCOPED_TRACE(outage);
    if (outage > 0) {
      reject(true);
      ASSERT_TRUE(peer.call({{"cmd", "close"}, {"code", 7}, {"reason", "restart"}}, "ok"));
      want.push_back(kLost);
      ASSERT_TRUE(cap.wait_for(rejected, 10s, ++rejections));
    }
    reject(false);
    subscribed(++subscriptions);
    datagram(depth_message(1, outage));
    ASSERT_TRUE(drain.wait_depth(++records, 10s));
    want.push_back("");
    ASSERT_TRUE(drain.wait_statuses(want.size(), 10s));
    EXPECT_EQ(drain.texts(), want);
  }
  datagram(depth_message(2, 9));
  ASSERT_TRUE(drain.wait_depth(++records, 10s));
  EXPECT_EQ(drain.texts(), want);
  c.stop.sender.send(true);
  EXPECT_TRUE(drain.wait_closed(10s));
}

// The relay's own status text during a healthy connection is its to clear, never the client's;
// after an outage a relay text that comes first takes the warning's place.
TEST_F(QuicClient, ARelayStatusTextIsNeverClearedByTheClient) {
  Client c(peer);
  c.timing.quic_reconnect_wait = 300ms;  // 3 s in the application
  test_support::FeedDrain drain(c.feeds);
  c.start();
  subscribed();
  datagram(depth_message(1, 1));
  datagram(status_message(2, "Depth from ARCA delayed"));
  datagram(depth_message(3, 2));
  datagram(depth_message(4, 3));
  ASSERT_TRUE(drain.wait_depth(3, 10s));
  EXPECT_EQ(drain.texts(), std::vector<std::string>{"Depth from ARCA delayed"});

  ASSERT_TRUE(peer.call({{"cmd", "close"}, {"code", 7}, {"reason", "restart"}}, "ok"));
  subscribed(2);
  datagram(status_message(1, "Book resynchronising"));
  datagram(depth_message(2, 4));
  datagram(depth_message(3, 5));
  ASSERT_TRUE(drain.wait_depth(5, 10s));
  EXPECT_EQ(drain.texts(), (std::vector<std::string>{"Depth from ARCA delayed", kLost, "Book resynchronising"}));

  // That text was the relay's: the next outage is announced and cleared again.
  ASSERT_TRUE(peer.call({{"cmd", "close"}, {"code", 7}, {"reason", "restart"}}, "ok"));
  subscribed(3);
  datagram(depth_message(1, 6));
  ASSERT_TRUE(drain.wait_statuses(5, 10s));
  EXPECT_EQ(drain.texts(),
            (std::vector<std::string>{"Depth from ARCA delayed", kLost, "Book resynchronising", kLost, ""}));
  stop_cleanly(c);
}

}  // namespace
}  // namespace orvanta
