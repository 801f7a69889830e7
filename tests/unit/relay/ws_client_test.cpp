#include "orvanta/ws_client.hpp"

#include <gtest/gtest.h>
#include <msgpack.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/stream_base.hpp>

#include "orvanta/log/capture.hpp"
#include "orvanta/relay/outage_notice.hpp"
#include "orvanta/rt/runtime.hpp"
#include "orvanta/rt/time.hpp"
#include "support/feed_channels.hpp"
#include "support/feed_drain.hpp"
#include "support/refusing_port.hpp"
#include "support/ws_relay_peer.hpp"

namespace rt = orvanta::rt;
namespace olog = orvanta::log;
namespace ws_client = orvanta::ws_client;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSubscribe = R"({"action":"subscribe","symbol":"AAPL"})";

// One feed task with its channels, stop signal and flag; runs on the test's run time.
struct Client {
  explicit Client(std::size_t depth_capacity = 64) : feeds(16, depth_capacity) {}

  void start(const std::string& url, bool level_one = false, bool with_luld = false,
             const std::string& symbol = "AAPL") {
    const auto& tx = feeds.tx;
    ws_client::subscribe(
        {.url = url, .symbol = symbol, .level_one = level_one, .with_luld = with_luld, .timing = timing},
        stop.receiver.clone(), connected, tx);
    feeds.tx = {};  // the task holds the only senders, so its end closes the channels
  }

  template <class T>
  std::optional<T> recv(rt::Receiver<T>& rx, std::chrono::milliseconds timeout = 10s) {
    std::optional<T> out;
    rt::block_on([](rt::Receiver<T>& rx, std::optional<T>& out, std::chrono::milliseconds t) -> rt::Awaitable<void> {
      auto deadline = rt::after(t);
      auto r = co_await rt::select(rx, deadline);
      if (r.index() == 0) out = std::move(std::get<0>(r));
    }(rx, out, timeout));
    return out;
  }

  /// Starts on `peer`'s "/feed" and waits for the subscribe message of the first connection.
  bool start_subscribed(test_support::WsRelayPeer& peer) {
    start(peer.url("/feed"));
    return peer.wait_texts(1, 1);
  }

  /// True once the task has ended: it dropped its senders, so a channel reports closed.
  bool task_ended(std::chrono::milliseconds timeout = 10s) {
    bool closed = false;
    rt::block_on([](rt::Receiver<orvanta::CompanyInfo>& rx, bool& closed, std::chrono::milliseconds t) -> rt::Awaitable<void> {
      auto deadline = rt::after(t);
      for (;;) {
        auto r = co_await rt::select(rx, deadline);
        if (r.index() == 1) co_return;
        if (!std::get<0>(r)) {
          closed = true;
          co_return;
        }
      }
    }(feeds.info, closed, timeout));
    return closed;
  }

  /// Sets the stop signal and waits for the task's end.
  bool stop_and_wait() {
    stop.sender.send(true);
    return task_ended();
  }

  bool wait_connected(bool want, std::chrono::milliseconds timeout = 5s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (connected->load() != want) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  test_support::FeedChannels feeds;
  rt::Watch<bool> stop = rt::watch(false);
  std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(false);
  // The defaults unless a test shortens a wait it would otherwise sit out; set before start().
  orvanta::RelayTiming timing{};
};

// What the application runs with: the defaults are the system's values. The tests below that
// shorten a wait show that the client takes it from the record.
static_assert(orvanta::RelayTiming{}.ws_retry_wait == 5s);
static_assert(orvanta::RelayTiming{}.ws_receive_wait == 60s);
static_assert(orvanta::RelayTiming{}.ws_handshake_time == 30s);
static_assert(orvanta::RelayTiming{}.ws_close_linger == 2s);

TEST(WsClientTiming, TheHandshakeTimeIsBeastsSuggestedOne) {
  namespace websocket = boost::beast::websocket;
  const auto suggested = websocket::stream_base::timeout::suggested(boost::beast::role_type::client);
  EXPECT_EQ(suggested.handshake_timeout, orvanta::RelayTiming{}.ws_handshake_time);
  EXPECT_EQ(suggested.idle_timeout, websocket::stream_base::none()) << "silence on an open connection is not bounded";
}

// Sets an environment variable for the life of the object.
struct EnvVar {
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// Trusts only `ca_file` for the test's TLS connections.
struct TrustOnly {
  explicit TrustOnly(const std::string& ca_file) : file("SSL_CERT_FILE", ca_file), dir("SSL_CERT_DIR", "/nonexistent") {}
  EnvVar file, dir;
};

std::string hex(const msgpack::sbuffer& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    const auto c = static_cast<unsigned char>(b.data()[i]);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

using Packer = msgpack::packer<msgpack::sbuffer>;

template <class F>
json binary_frame(std::uint64_t seq, const std::string& type, std::uint32_t fields, F&& pack_fields) {
  msgpack::sbuffer b;
  Packer pk(&b);
  pk.pack_map(3 + fields);
  pk.pack(std::string("seq"));
  pk.pack(seq);
  pk.pack(std::string("type"));
  pk.pack(type);
  pk.pack(std::string("symbol"));
  pk.pack(std::string("AAPL"));
  pack_fields(pk);
  return {{"op", "binary"}, {"hex", hex(b)}};
}

json depth_frame(std::uint64_t seq, std::int64_t size) {
  return binary_frame(seq, "depth", 5, [&](Packer& pk) {
    pk.pack(std::string("position")), pk.pack(3);
    pk.pack(std::string("operation")), pk.pack(1);
    pk.pack(std::string("side")), pk.pack(std::string("bid"));
    pk.pack(std::string("price")), pk.pack(101.25);
    pk.pack(std::string("size")), pk.pack(size);
  });
}

json trade_frame(std::uint64_t seq) {
  return binary_frame(seq, "trade", 4, [](Packer& pk) {
    pk.pack(std::string("time")), pk.pack(std::string("09:30:01"));
    pk.pack(std::string("price")), pk.pack(101.5);
    pk.pack(std::string("size")), pk.pack(7);
    pk.pack(std::string("exchange")), pk.pack(std::string("NSDQ"));
  });
}

json rtvol_frame(std::uint64_t seq) {
  return binary_frame(seq, "rt_volume", 2, [](Packer& pk) {
    pk.pack(std::string("total_volume")), pk.pack(5000.0);
    pk.pack(std::string("vwap")), pk.pack(101.0);
  });
}

json luld_frame(std::uint64_t seq) {
  return binary_frame(seq, "luld", 2, [](Packer& pk) {
    pk.pack(std::string("limit_up")), pk.pack(110.0);
    pk.pack(std::string("limit_down")), pk.pack(90.0);
  });
}

json snapshot_frame(std::uint64_t seq) {
  return binary_frame(seq, "snapshot", 2, [](Packer& pk) {
    pk.pack(std::string("bids"));
    pk.pack_array(2);
    pk.pack_array(4), pk.pack(0), pk.pack(std::string("bid")), pk.pack(100.0), pk.pack(10);
    pk.pack_array(4), pk.pack(1), pk.pack(std::string("bid")), pk.pack(99.0), pk.pack(20);
    pk.pack(std::string("asks"));
    pk.pack_array(0);
  });
}

json status_frame(std::uint64_t seq, const std::string& text) {
  return binary_frame(seq, "depth_status", 1, [&](Packer& pk) { pk.pack(std::string("message")), pk.pack(text); });
}

json text_frame(const std::string& text) { return {{"op", "text"}, {"data", text}}; }

bool is_event(const json& e, const char* kind, int conn) { return e["event"] == kind && e["conn"] == conn; }

std::optional<json> wait_closed(test_support::WsRelayPeer& peer, int conn) {
  return peer.wait_event([conn](const json& e) { return is_event(e, "closed", conn); }, 10s);
}

// The Close frame the client sends itself carries neither code nor reason (1005 on the wire).
void expect_bare_close_frame(const std::optional<json>& closed) {
  ASSERT_TRUE(closed);
  EXPECT_TRUE((*closed)["close_frame"].get<bool>());
  EXPECT_EQ((*closed)["code"], 1005);
}

// Every test captures the log and runs its clients on a run time of its own.
class WsClient : public ::testing::Test {
 protected:
  olog::Capture cap;
  rt::Runtime runtime{2};
};

TEST_F(WsClient, StopSetBeforeTheStartNeverConnects) {
  test_support::WsRelayPeer peer;
  Client c;
  c.stop.sender.send(true);
  c.start(peer.url("/feed"));
  EXPECT_TRUE(c.task_ended());
  EXPECT_EQ(cap.count(olog::Level::info, "L2 WS task: shutdown before connect for AAPL"), 1u);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(peer.events("request").empty());
  EXPECT_FALSE(c.connected->load());
}

TEST_F(WsClient, SubscribesAndAnswersEachKindOfFrame) {
  test_support::WsRelayPeer peer;
  Client c;
  c.start(peer.url("/l2/feed?api_key=K3Y&depth=10"));

  ASSERT_TRUE(peer.wait_texts(1, 1));
  EXPECT_EQ(peer.texts(1), std::vector<std::string>{kSubscribe});
  auto request = peer.events("request").at(0);
  EXPECT_EQ(request["path"], "/l2/feed?api_key=K3Y&depth=10");
  // Only the library's own handshake headers.
  const std::set<std::string> handshake = {"host", "upgrade", "connection", "sec-websocket-key",
                                           "sec-websocket-version", "user-agent"};
  for (const auto& h : request["headers"]) {
    auto name = h[0].get<std::string>();
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(handshake.count(name)) << name;
  }
  ASSERT_TRUE(cap.wait_for("L2 WS connected, subscribed to AAPL", 5s));
  EXPECT_TRUE(c.wait_connected(true));

  const std::vector<std::string> unknown = {R"({"type":"ping"})", "[1,2]", R"({"type":7})", R"({"kind":"Ping"})", "42"};
  peer.run(text_frame(R"({"type":"Ping","t":1})"));
  for (const auto& t : unknown) peer.run(text_frame(t));
  peer.run(text_frame("hello"));
  peer.run(text_frame(R"({"type":"Status","message":"relay ok"})"));
  peer.run({{"op", "binary"}, {"hex", "c1"}});  // never valid MessagePack
  peer.run(depth_frame(1, 500));
  peer.run({{"op", "ping"}, {"hex", "61626364"}});
  peer.run(depth_frame(4, 501));  // two numbers skipped

  // The depth record comes after every earlier frame was handled: the connection stayed.
  auto update = c.recv(c.feeds.depth);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->size, 500);
  EXPECT_EQ(update->side, orvanta::Side::Bid);
  ASSERT_TRUE(c.recv(c.feeds.depth));
  EXPECT_EQ(cap.count(olog::Level::warn, "L2 seq gap: 2 messages missed (last=1, got=4)"), 1u);
  EXPECT_TRUE(peer.wait_event([](const json& e) { return is_event(e, "pong", 1) && e["hex"] == "61626364"; }, 5s));
  EXPECT_EQ(peer.texts(1), (std::vector<std::string>{kSubscribe, R"({"action":"pong"})"}));
  for (const auto& t : unknown) EXPECT_EQ(cap.count(olog::Level::debug, "L2 WS unknown text message: " + t), 1u) << t;
  EXPECT_EQ(cap.count(olog::Level::debug, R"(L2 WS status message: {"type":"Status","message":"relay ok"})"), 1u);
  EXPECT_TRUE(cap.find("hello").empty());
  auto decode_failures = cap.find("Failed to decode msgpack L2 message: ");
  ASSERT_EQ(decode_failures.size(), 1u);
  EXPECT_EQ(decode_failures[0].level, olog::Level::debug);

  c.stop.sender.send(true);
  ASSERT_TRUE(cap.wait_for("L2 WS task: shutdown signal for AAPL, closing", 5s));
  expect_bare_close_frame(wait_closed(peer, 1));
  EXPECT_TRUE(c.task_ended());
  EXPECT_FALSE(c.connected->load());
  EXPECT_TRUE(cap.find("reconnecting").empty());
  for (const auto& e : cap.events()) EXPECT_EQ(e.target, "orvanta::ws_client") << e.message;
}

// A message takes several reads when it is longer than one or comes in fragments: each is
// decoded once, whole, and in its place.
TEST_F(WsClient, AMessageLongerThanAReadOrInFragmentsArrivesWhole) {
  constexpr int kRows = 3000;  // ~50 KB: many reads of the socket and of Beast's frame buffer
  test_support::WsRelayPeer peer;
  Client c;
  c.start(peer.url("/l2"));
  ASSERT_TRUE(c.wait_connected(true));

  auto snapshot = binary_frame(1, "snapshot", 2, [](Packer& pk) {
    pk.pack(std::string("bids"));
    pk.pack_array(kRows);
    for (int i = 0; i < kRows; ++i)
      pk.pack_array(4), pk.pack(i), pk.pack(std::string("bid")), pk.pack(100.25), pk.pack(i + 1);
    pk.pack(std::string("asks"));
    pk.pack_array(0);
  });
  auto fragmented = depth_frame(2, 77);
  fragmented["fragments"] = 3;
  auto long_fragmented = snapshot;
  long_fragmented["fragments"] = 7;
  peer.run(snapshot);
  peer.run(fragmented);
  peer.run(long_fragmented);

  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kRows; ++i) {
      auto row = c.recv(c.feeds.depth);
      ASSERT_TRUE(row) << "round " << round << ", row " << i;
      ASSERT_EQ(row->size, i + 1) << "round " << round;
      ASSERT_EQ(row->position, i);
    }
    if (round == 0) {
      auto depth = c.recv(c.feeds.depth);
      ASSERT_TRUE(depth);
      EXPECT_EQ(depth->size, 77);
    }
  }
  EXPECT_TRUE(cap.find("Failed to decode").empty());
  EXPECT_TRUE(cap.find("L2 WS error").empty());
}

TEST_F(WsClient, LevelOneWithLuldOverTlsAndAGoneLuldReceiverKeepsTheConnection) {
  test_support::WsRelayPeer peer({.tls = true});
  TrustOnly trust(peer.ca_file());
  Client c;
  c.start(peer.url("/feed", "localhost"), /*level_one=*/true, /*with_luld=*/true);

  // Both subscriptions arrive before the server has sent anything.
  ASSERT_TRUE(peer.wait_texts(1, 2));
  EXPECT_EQ(peer.texts(1), (std::vector<std::string>{R"({"action":"subscribe_l1","symbol":"AAPL"})",
                                                     R"({"action":"subscribe_luld","symbol":"AAPL"})"}));
  ASSERT_TRUE(cap.wait_for("L1 WS connected, subscribed to AAPL (with LULD)", 5s));

  peer.run(luld_frame(1));
  auto band = c.recv(c.feeds.luld);
  ASSERT_TRUE(band);
  EXPECT_EQ(band->limit_up, 110.0);
  EXPECT_EQ(band->limit_down, 90.0);

  c.feeds.luld.reset();
  peer.run(luld_frame(2));
  peer.run(luld_frame(3));
  peer.run(depth_frame(4, 9));
  auto update = c.recv(c.feeds.depth);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->size, 9);
  EXPECT_TRUE(peer.events("closed").empty());
  EXPECT_TRUE(c.connected->load());

  c.stop.sender.reset();  // a gone stop sender counts as a stop
  expect_bare_close_frame(wait_closed(peer, 1));
  EXPECT_TRUE(c.task_ended());
}

// The retry wait is cut to 500 ms (the application's 5 s is the one RefusedConnectRetries...
// waits out): a reconnect well inside 5 s shows the client takes the wait from the record.
TEST_F(WsClient, ServerCloseOrResetReconnectsAfterTheRetryWaitAndStartsTheSequenceAfresh) {
  test_support::WsRelayPeer peer;
  Client c;
  c.timing.ws_retry_wait = 500ms;
  const std::string disconnected = "L2 WS disconnected for AAPL, reconnecting in 5s...";
  ASSERT_TRUE(c.start_subscribed(peer));
  peer.run(depth_frame(10, 1));
  peer.run(depth_frame(11, 2));
  ASSERT_TRUE(c.recv(c.feeds.depth));
  ASSERT_TRUE(c.recv(c.feeds.depth));

  peer.run({{"op", "close"}});
  ASSERT_TRUE(cap.wait_for(disconnected, 5s));
  const auto first_down = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.wait_connected(false));
  EXPECT_TRUE(cap.find("L2 WS error").empty());  // a Close frame is no error

  ASSERT_TRUE(peer.wait_texts(2, 1, 4s)) << "not within 4 s: the client did not take the record's 500 ms";
  EXPECT_GE(std::chrono::steady_clock::now() - first_down, 400ms);
  EXPECT_EQ(peer.texts(2), std::vector<std::string>{kSubscribe});
  EXPECT_TRUE(c.wait_connected(true));
  peer.run(depth_frame(100, 3));  // far from 11, but the first on a new connection
  auto update = c.recv(c.feeds.depth);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->size, 3);

  peer.run({{"op", "abort"}});  // TCP goes without a Close frame
  ASSERT_TRUE(cap.wait_for(disconnected, 5s, 2));
  auto errors = cap.find("L2 WS error: ");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, olog::Level::error);
  ASSERT_TRUE(peer.wait_texts(3, 1, 4s));
  peer.run(depth_frame(5, 4));
  ASSERT_TRUE(c.recv(c.feeds.depth));
  EXPECT_TRUE(cap.find("seq gap").empty());

  c.stop.sender.send(true);
  expect_bare_close_frame(wait_closed(peer, 3));
  EXPECT_TRUE(c.task_ended());
}

// The receive loop's wait only starts its next pass: a quiet relay keeps its connection, and
// the client sends nothing of its own meanwhile. The wait (60 s in the application) is cut to
// 200 ms here, so the silence outlasts it several times over.
TEST_F(WsClient, SilenceBeyondTheReceiveWaitKeepsTheConnection) {
  test_support::WsRelayPeer peer;
  Client c;
  c.timing.ws_receive_wait = 200ms;
  ASSERT_TRUE(c.start_subscribed(peer));
  ASSERT_TRUE(cap.wait_for("L2 WS connected, subscribed to AAPL", 5s));
  const auto lines = cap.events().size();

  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(c.connected->load());
  EXPECT_EQ(cap.events().size(), lines);  // not a line
  peer.run(depth_frame(1, 42));
  auto update = c.recv(c.feeds.depth);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->size, 42);

  EXPECT_EQ(peer.events("connected").size(), 1u);
  EXPECT_TRUE(peer.events("closed").empty());
  EXPECT_EQ(peer.texts(1), std::vector<std::string>{kSubscribe});
  EXPECT_TRUE(cap.find("reconnecting").empty());
  EXPECT_TRUE(c.stop_and_wait());
}

// The peer answers the upgrade and resets the connection at once, so the subscribe write fails
// (should the client ever write before the reset lands, that attempt takes the ordinary
// disconnect path and the next one, 5 s later, tries again).
TEST_F(WsClient, AFailedSubscribeSendWaitsTheRetryWaitWithoutTheReconnectLine) {
  const std::string failed = "L2 WS subscribe send failed: ";
  test_support::WsRelayPeer peer;
  peer.run({{"op", "handshake"}, {"mode", "reset"}});
  Client c;
  c.timing.ws_retry_wait = 1s;  // 5 s in the application
  c.start(peer.url("/feed"));
  for (int i = 0; i < 400 && cap.find(failed).empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(cap.find(failed).empty());
  const auto warned = std::chrono::steady_clock::now();
  const auto warning = cap.find(failed).at(0);
  EXPECT_EQ(warning.level, olog::Level::warn);
  EXPECT_GT(warning.message.size(), failed.size());  // the error text follows
  EXPECT_FALSE(c.connected->load());
  std::this_thread::sleep_for(200ms);
  const auto resets = peer.events("reset").size();

  // The next connect comes after the retry wait; the line after the warning, if the next
  // attempt has logged one yet, is that attempt's own.
  ASSERT_TRUE(peer.wait_event([](const json& e) { return e["event"] == "reset"; }, 10s, resets + 1));
  EXPECT_GE(std::chrono::steady_clock::now() - warned, 800ms);
  const auto events = cap.events();
  std::size_t at = 0;
  while (at < events.size() && events[at].message != warning.message) ++at;
  ASSERT_LT(at, events.size());
  if (at + 1 < events.size()) {
    EXPECT_NE(events[at + 1].message, "L2 WS disconnected for AAPL, reconnecting in 5s...");
  }

  EXPECT_TRUE(c.stop_and_wait());
}

// Every recorded line, for a failure's message.
std::string logged(const olog::Capture& cap) {
  std::string out = "logged:";
  for (const auto& e : cap.events()) out += "\n  " + e.target + ": " + e.message;
  return out;
}

// With the application's timing: the retry wait in force is the real 5 s.
TEST_F(WsClient, RefusedConnectRetriesEvery5sAndTheKeyNeverReachesALogLine) {
  test_support::RefusingPort refusing;
  Client c;
  const auto port = std::to_string(refusing.port());
  c.start("ws://127.0.0.1:" + port + "/feed?api_key=S3CRET-KEY&depth=10");
  const std::string warn = "L2 WS connect failed (ws://127.0.0.1:" + port +
                           "/feed?api_key=&depth=10): connect: Connection refused";
  ASSERT_TRUE(cap.wait_for(warn, 5s));
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(cap.wait_for(warn, 10s, 2)) << logged(cap);
  EXPECT_GE(std::chrono::steady_clock::now() - first, 4500ms);
  EXPECT_EQ(cap.count(olog::Level::warn, warn), 2u);
  // The reconnect line follows the WARN line, so it may not be recorded yet.
  EXPECT_TRUE(cap.wait_for("L2 WS disconnected for AAPL, reconnecting in 5s...", 2s, 2));
  EXPECT_FALSE(c.connected->load());

  c.stop.sender.send(true);  // during the 5 s wait: ends without a further line
  EXPECT_TRUE(c.task_ended());
  const auto lines = cap.events().size();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(cap.events().size(), lines);
  for (const auto& e : cap.events()) EXPECT_EQ(e.message.find("S3CRET"), std::string::npos) << e.message;
}

TEST_F(WsClient, OtherSchemesAndARefusedUpgradeFailTheConnect) {
  test_support::WsRelayPeer peer;
  peer.run({{"op", "handshake"}, {"mode", "refuse"}});
  Client quic, refused;
  quic.start("quic://127.0.0.1:4433/feed?api_key=abc", false, false, "QUIC");
  refused.start(peer.url("/feed"), false, false, "REFUSED");
  ASSERT_TRUE(cap.wait_for(
      "L2 WS connect failed (quic://127.0.0.1:4433/feed?api_key=): unsupported URL scheme (expected ws or wss)", 5s));
  ASSERT_TRUE(cap.wait_for("L2 WS disconnected for REFUSED, reconnecting in 5s...", 5s));
  auto warned = cap.find("L2 WS connect failed (" + peer.url("/feed") + "): WebSocket handshake: ");
  EXPECT_EQ(warned.size(), 1u);
  EXPECT_TRUE(peer.events("connected").empty());
  EXPECT_TRUE(quic.stop_and_wait());
  EXPECT_TRUE(refused.stop_and_wait());
}

TEST_F(WsClient, ACertificateThatFailsVerificationGetsNoRequest) {
  test_support::WsRelayPeer unknown_ca({.tls = true});
  test_support::WsRelayPeer wrong_name({.tls = true, .cert = "wrong-name"});
  TrustOnly trust(wrong_name.ca_file());  // unknown_ca's certificate chains to another CA
  Client a, b;
  a.start(unknown_ca.url("/feed", "localhost"), false, false, "UNKNOWNCA");
  b.start(wrong_name.url("/feed"), false, false, "WRONGNAME");
  ASSERT_TRUE(cap.wait_for("L2 WS disconnected for UNKNOWNCA, reconnecting in 5s...", 5s));
  ASSERT_TRUE(cap.wait_for("L2 WS disconnected for WRONGNAME, reconnecting in 5s...", 5s));
  auto fa = cap.find("L2 WS connect failed (" + unknown_ca.url("/feed", "localhost") + "): TLS handshake: ");
  auto fb = cap.find("L2 WS connect failed (" + wrong_name.url("/feed") + "): TLS handshake: ");
  ASSERT_EQ(fa.size(), 1u);
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_NE(fa[0].message.find("certificate verify failed"), std::string::npos) << fa[0].message;
  EXPECT_NE(fb[0].message.find("certificate verify failed"), std::string::npos) << fb[0].message;
  EXPECT_TRUE(unknown_ca.events("request").empty());
  EXPECT_TRUE(wrong_name.events("request").empty());
  EXPECT_TRUE(a.stop_and_wait());
  EXPECT_TRUE(b.stop_and_wait());
}

TEST_F(WsClient, StopDuringAConnectThatNeverCompletes) {
  test_support::WsRelayPeer peer;
  peer.run({{"op", "handshake"}, {"mode", "hang"}});
  Client c;
  c.start(peer.url("/feed"));
  ASSERT_TRUE(peer.wait_event([](const json& e) { return e["event"] == "request"; }, 10s));
  c.stop.sender.send(true);
  EXPECT_TRUE(cap.wait_for("L2 WS task: shutdown during connect for AAPL", 5s));
  EXPECT_TRUE(c.task_ended());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(peer.events("request").size(), 1u);
  EXPECT_TRUE(cap.find("connect failed").empty());
}

// A server that never answers the upgrade holds the client for the handshake time (30 s in the
// application, 1 s here), then the attempt fails on the usual reconnect path. Ending well
// before 30 s shows the client keeps the record's time, not Beast's suggested one.
TEST_F(WsClient, AnUnansweredUpgradeEndsAtTheHandshakeTime) {
  test_support::WsRelayPeer mute;
  mute.run({{"op", "handshake"}, {"mode", "hang"}});
  Client upgrading;
  upgrading.timing.ws_handshake_time = 1s;
  upgrading.timing.ws_retry_wait = 200ms;
  const auto started = std::chrono::steady_clock::now();
  upgrading.start(mute.url("/feed"), false, false, "MSFT");
  ASSERT_TRUE(mute.wait_event([](const json& e) { return e["event"] == "request"; }, 10s));

  ASSERT_TRUE(cap.wait_for("L2 WS disconnected for MSFT, reconnecting in 5s...", 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  const auto failed = cap.find("L2 WS connect failed (" + mute.url("/feed") + "): ");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, olog::Level::warn);
  EXPECT_NE(failed[0].message.find("timeout"), std::string::npos) << failed[0].message;
  EXPECT_TRUE(mute.wait_event([](const json& e) { return e["event"] == "request"; }, 15s, 2));
  EXPECT_TRUE(upgrading.stop_and_wait());
}

// A server that sends a Close frame and then keeps TCP open: the client answers the Close,
// closes TCP itself and reconnects after the retry wait (500 ms here), not after the 30 s
// closing time.
TEST_F(WsClient, AServerCloseEndsTheConnectionOnceAnsweredThoughTcpStaysOpen) {
  test_support::WsRelayPeer lingering;
  Client closed;
  closed.timing.ws_retry_wait = 500ms;
  ASSERT_TRUE(closed.start_subscribed(lingering));
  ASSERT_TRUE(closed.wait_connected(true));
  const auto sent = std::chrono::steady_clock::now();
  lingering.run({{"op", "close_keep_open"}});

  // What the client sent after the server's Close, up to its end of TCP: its own Close frame.
  auto tcp_end = lingering.wait_event([](const json& e) { return e["event"] == "tcp_end"; }, 20s);
  ASSERT_TRUE(tcp_end);
  const auto bytes = (*tcp_end)["hex"].get<std::string>();
  EXPECT_EQ(bytes.substr(0, 2), "88") << "a Close frame first: " << bytes;
  ASSERT_TRUE(cap.wait_for("L2 WS disconnected for AAPL, reconnecting in 5s...", 10s));
  EXPECT_FALSE(closed.connected->load());
  EXPECT_TRUE(cap.find("L2 WS error").empty());  // a Close frame is no error

  ASSERT_TRUE(lingering.wait_texts(2, 1, 30s));
  const auto took = std::chrono::steady_clock::now() - sent;
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 20s) << "the closing time would make it 30.5 s";
  EXPECT_TRUE(closed.stop_and_wait());
}

TEST_F(WsClient, AGoneDepthReceiverClosesTheConnectionAndEndsTheTaskForGood) {
  test_support::WsRelayPeer peer;
  Client c;
  ASSERT_TRUE(c.start_subscribed(peer));
  c.feeds.depth.reset();

  peer.run(snapshot_frame(1));  // only its own replay stops
  peer.run(trade_frame(2));
  peer.run(rtvol_frame(3));
  auto trade = c.recv(c.feeds.trade);
  ASSERT_TRUE(trade);
  EXPECT_EQ(trade->exchange, "NSDQ");
  ASSERT_TRUE(c.recv(c.feeds.rtvol));
  EXPECT_TRUE(peer.events("closed").empty());

  peer.run(depth_frame(4, 1));
  EXPECT_TRUE(cap.wait_for("Receiver dropped, closing WS", 5s));
  expect_bare_close_frame(wait_closed(peer, 1));
  EXPECT_TRUE(c.task_ended());
  EXPECT_FALSE(c.connected->load());
  EXPECT_TRUE(cap.find("reconnecting").empty());
}

TEST_F(WsClient, AFullDepthChannelHoldsTheReaderAndLosesNothing) {
  constexpr int kCount = 100'000;
  test_support::WsRelayPeer peer;
  Client c(/*depth_capacity=*/16);
  ASSERT_TRUE(c.start_subscribed(peer));

  std::thread sender([&] { peer.run({{"op", "depth"}, {"count", kCount}, {"start_seq", 1}}); });
  std::this_thread::sleep_for(300ms);  // let the channel fill and the reader stall
  int in_order = 0;
  // One consumer task for the whole run, on the client's run time: a hand-off to the test
  // thread per record cost more than the client itself.
  rt::block_on([](rt::Receiver<orvanta::DepthUpdate>& rx, int& in_order) -> rt::Awaitable<void> {
    for (int i = 0; i < kCount; ++i) {
      auto deadline = rt::after(10s);
      auto r = co_await rt::select(rx, deadline);
      if (r.index() == 1 || !std::get<0>(r)) co_return;
      const auto& u = *std::get<0>(r);
      if (u.size == i && u.position == i % 10) ++in_order;
      if (i % 20'000 == 0) co_await rt::sleep(50ms);  // a consumer that falls behind now and then
    }
  }(c.feeds.depth, in_order));
  sender.join();
  EXPECT_EQ(in_order, kCount);
  EXPECT_TRUE(cap.find("seq gap").empty());
  EXPECT_TRUE(c.stop_and_wait());
}

// --- what the page is told about the client's own connection ---------------------------------

const std::string kLost(orvanta::relay::kConnectionLostText);
const std::string kUnreachable(orvanta::relay::kUnreachableText);

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Started with the relay down, then the relay killed: each outage shows one warning however many
// attempts fail, and the first record on a new connection clears it. A killed relay's TCP
// connection ends at once (the kernel closes it), so the client knows within a read.
TEST_F(WsClient, AnOutageShowsOneWarningUntilANewConnectionDelivers) {
  const int port = test_support::WsRelayPeer().port();  // a port free again once that peer has gone
  const std::string connect_failed =
      "L2 WS connect failed (ws://127.0.0.1:" + std::to_string(port) + "/feed): connect: Connection refused";
  Client c;
  c.timing.ws_retry_wait = 500ms;
  test_support::FeedDrain drain(c.feeds);
  const auto started = std::chrono::steady_clock::now();
  c.start("ws://127.0.0.1:" + std::to_string(port) + "/feed");
  ASSERT_TRUE(drain.wait_statuses(1, 10s));
  EXPECT_EQ(drain.texts(), std::vector<std::string>{kUnreachable});
  std::printf("relay down at the start: warning after %.3f s\n", seconds(drain.statuses()[0].at - started));
  ASSERT_TRUE(cap.wait_for(connect_failed, 15s, 2));  // a second refused attempt: no second warning

  auto relay = std::make_unique<test_support::WsRelayPeer>(test_support::WsRelayOptions{.port = port});
  ASSERT_TRUE(relay->wait_texts(1, 1, 15s));
  relay->run(depth_frame(1, 5));
  ASSERT_TRUE(drain.wait_statuses(2, 10s));
  EXPECT_EQ(drain.texts(), (std::vector<std::string>{kUnreachable, ""}));
  // The drain looks at statuses before depth, so the clear can be taken before the record
  // that came first.
  EXPECT_TRUE(drain.wait_depth(1, 10s));
  EXPECT_EQ(drain.depth_count(), 1u);

  const auto killed = std::chrono::steady_clock::now();
  relay->kill_now();
  ASSERT_TRUE(drain.wait_statuses(3, 10s));
  EXPECT_EQ(drain.texts().back(), kLost);
  const auto detected = drain.statuses().back().at - killed;
  std::printf("relay killed: warning after %.3f s\n", seconds(detected));
  EXPECT_LT(detected, 5s);
  EXPECT_FALSE(c.connected->load());

  relay = std::make_unique<test_support::WsRelayPeer>(test_support::WsRelayOptions{.port = port});
  ASSERT_TRUE(relay->wait_texts(1, 1, 15s));
  EXPECT_TRUE(c.wait_connected(true));
  EXPECT_EQ(drain.statuses().size(), 3u) << "connected, but nothing delivered yet";
  relay->run(depth_frame(1, 6));
  ASSERT_TRUE(drain.wait_statuses(4, 10s));
  EXPECT_EQ(drain.texts(), (std::vector<std::string>{kUnreachable, "", kLost, ""}));

  c.stop.sender.send(true);
  EXPECT_TRUE(drain.wait_closed(10s));
  EXPECT_EQ(drain.statuses().size(), 4u) << "a stop is no outage";
}

// A relay that goes away every few seconds, each time another way (Close frame, reset, killed):
// one warning per outage, and the feed ends cleared.
TEST_F(WsClient, AFlappingRelayGivesOneWarningPerOutageAndEndsCleared) {
  auto relay = std::make_unique<test_support::WsRelayPeer>();
  const int port = relay->port();
  Client c;
  c.timing.ws_retry_wait = 500ms;
  test_support::FeedDrain drain(c.feeds);
  c.start(relay->url("/feed"));
  int conn = 1;
  std::size_t records = 0;
  std::vector<std::string> want;
  auto deliver = [&] {
    ASSERT_TRUE(relay->wait_texts(conn, 1, 15s));
    relay->run(depth_frame(1, conn));
    if (!want.empty()) want.push_back("");
    ASSERT_TRUE(drain.wait_depth(++records, 10s));
  };
  ASSERT_NO_FATAL_FAILURE(deliver());
  for (const char* outage : {"close", "abort", "kill"}) {
    SCOPED_TRACE(outage);
    if (std::string(outage) == "kill") {
      relay->kill_now();
      relay = std::make_unique<test_support::WsRelayPeer>(test_support::WsRelayOptions{.port = port});
      conn = 1;
    } else {
      relay->run({{"op", outage}});
      ++conn;
    }
    want.push_back(kLost);
    ASSERT_TRUE(drain.wait_statuses(want.size(), 10s));
    ASSERT_NO_FATAL_FAILURE(deliver());
    ASSERT_TRUE(drain.wait_statuses(want.size(), 10s));
    EXPECT_EQ(drain.texts(), want);
  }
  relay->run(depth_frame(2, 9));
  ASSERT_TRUE(drain.wait_depth(++records, 10s));
  EXPECT_EQ(drain.texts(), want);
  EXPECT_EQ(drain.texts().back(), "");
  c.stop.sender.send(true);
  EXPECT_TRUE(drain.wait_closed(10s));
}

// The relay's own status text during a healthy connection is its to clear, never the client's;
// after an outage a relay text that comes first takes the warning's place.
TEST_F(WsClient, ARelayStatusTextIsNeverClearedByTheClient) {
  test_support::WsRelayPeer relay;
  Client c;
  c.timing.ws_retry_wait = 500ms;
  test_support::FeedDrain drain(c.feeds);
  ASSERT_TRUE(c.start_subscribed(relay));
  relay.run(depth_frame(1, 1));
  relay.run(status_frame(2, "Depth from ARCA delayed"));
  relay.run(depth_frame(3, 2));
  relay.run(depth_frame(4, 3));
  ASSERT_TRUE(drain.wait_depth(3, 10s));
  EXPECT_EQ(drain.texts(), std::vector<std::string>{"Depth from ARCA delayed"});

  relay.run({{"op", "close"}});
  ASSERT_TRUE(relay.wait_texts(2, 1, 15s));
  relay.run(status_frame(1, "Book resynchronising"));
  relay.run(depth_frame(2, 4));
  relay.run(depth_frame(3, 5));
  ASSERT_TRUE(drain.wait_depth(5, 10s));
  EXPECT_EQ(drain.texts(), (std::vector<std::string>{"Depth from ARCA delayed", kLost, "Book resynchronising"}));

  // That text was the relay's: the next outage is announced and cleared again.
  relay.run({{"op", "abort"}});
  ASSERT_TRUE(relay.wait_texts(3, 1, 15s));
  relay.run(depth_frame(1, 6));
  ASSERT_TRUE(drain.wait_statuses(5, 10s));
  EXPECT_EQ(drain.texts(),
            (std::vector<std::string>{"Depth from ARCA delayed", kLost, "Book resynchronising", kLost, ""}));
  c.stop.sender.send(true);
  EXPECT_TRUE(drain.wait_closed(10s));
}

}  // namespace
