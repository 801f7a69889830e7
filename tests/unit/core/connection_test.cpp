// Connection control and the whole feed -> event road against the real relay peers.

#include "core/connection.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/runtime_workers.hpp"
#include "orvanta/build_info.hpp"
#include "orvanta/feed.hpp"
#include "orvanta/log/capture.hpp"
#include "orvanta/relay/ws_url.hpp"
#include "support/app_fixture.hpp"
#include "support/quic_peer.hpp"
#include "support/relay_messages.hpp"
#include "support/ws_relay_peer.hpp"

namespace orvanta_gui {
namespace {

using namespace std::chrono_literals;
namespace rt = orvanta::rt;
namespace msg = test_support::relay_msg;
using Json = nlohmann::json;
using test_support::QuicRelayPeer;
using test_support::read;
using test_support::run;
using test_support::write;

// Settle time used after the last expected event, so that any late emission from a task that
// should already have stopped would show up before the counts are compared.
constexpr auto kQuiet = 400ms;

AppSettings settings(std::string remote, std::optional<std::string> key, std::string protocol, std::string quic_url) {
  AppSettings s;
  s.remote = std::move(remote);
  s.api_key = std::move(key);
  s.protocol = std::move(protocol);
  s.quic_url = std::move(quic_url);
  return s;
}

// Gathers the handles of the six per-connection tasks and skips fields that hold none, so an empty
// result means nothing is running. The order is depth, trades, rtvolume, info, status, luld, so
// tasks[0] is always the depth task.
std::vector<rt::TaskHandle> handles(AppState& s) {
  std::vector<rt::TaskHandle> out;
  for (auto* field : {&s.depth_task, &s.trades_task, &s.rtvolume_task, &s.info_task, &s.status_task, &s.luld_task}) {
    if (auto h = read(*field)) out.push_back(*h);
  }
  return out;
}

// Polls every 5 ms until each task reports finished or the deadline passes. The check runs before
// the deadline test, so with within = 0ms it still looks at least once and answers whether all
// tasks are finished right now.
bool all_finished(const std::vector<rt::TaskHandle>& tasks, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (std::ranges::all_of(tasks, [](const auto& t) { return t.is_finished(); })) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// Waits until the process holds `n` descriptors or fewer.
bool fds_back_to(std::size_t n, std::chrono::milliseconds within) {
  // The count is checked repeatedly rather than once, because it may still be falling after
  // disconnect returns. Returns false if it stays above n past the deadline.
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (test_support::open_fds() > n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Builds the expected "connection-status" payload with the same to_json the code under test uses,
// so tests can compare exact strings. A null symbol or protocol pointer becomes an empty optional,
// which shows as JSON null. rows defaults to 7, the ibkr_rows value these tests expect.
std::string status_json(bool connected, const char* symbol, const char* protocol, int rows = 7) {
  return to_json(ConnectionStatusPayload{.connected = connected,
                                         .symbol = symbol ? std::optional<std::string>(symbol) : std::nullopt,
                                         .ibkr_rows = rows,
                                         .protocol = protocol ? std::optional<std::string>(protocol) : std::nullopt});
}

TEST(WsUrl, KeyIsAppendedAndPercentEncoded) {
  struct Case {
    const char* remote;
    std::optional<std::string> key;
    const char* url;
  };
  const Case cases[] = {
      {"wss://relay/api/ws/l2", "Key-7._~", "wss://relay/api/ws/l2?api_key=Key-7._~"},
      {"wss://relay/api/ws/l2?v=2", "abcXYZ019", "wss://relay/api/ws/l2?v=2&api_key=abcXYZ019"},
      {"wss://relay/x", "", "wss://relay/x?api_key="},
      {"wss://relay/x", std::nullopt, "wss://relay/x"},
      {"wss://relay/x", "a b&c#d+e%f/g=h?\xc3\xa9", "wss://relay/x?api_key=a%20b%26c%23d%2Be%25f%2Fg%3Dh%3F%C3%A9"},
      {"ws://h/p?", "k", "ws://h/p?&api_key=k"},
  };
  // Streaming c.remote labels which case failed.
  for (const auto& c : cases) EXPECT_EQ(orvanta::ws_client::url_with_key(c.remote, c.key), c.url) << c.remote;
}

// The connected title is the symbol, a separator and the build stamp; the idle title has only the
// program name and the build stamp.
TEST(WindowTitle, NamesTheSymbolAndTheBuild) {
  EXPECT_EQ(connected_title("ABAT"), "ABAT \xE2\x80\x94 vqL2 v" + std::string(orvanta::build_stamp()));
  EXPECT_EQ(idle_title(), "vqL2 v" + std::string(orvanta::build_stamp()));
}

// The default settings have an empty remote and QUIC URL, so any test that connects must call
// use_settings first. workers lets a subclass choose how many runtime threads run the tasks.
class Connection : public ::testing::Test, protected test_support::AppFixture {
 protected:
  explicit Connection(std::size_t workers = kRuntimeWorkers)
      : AppFixture({.settings = settings("", std::nullopt, "quic", ""), .workers = workers}) {}

  // connect and disconnect run the coroutine to completion, so each returns only after
  // connect_inner or disconnect_inner has finished.
  orvanta::Result<void> connect(std::string symbol) { return run(connect_inner(app, state, std::move(symbol))); }
  void disconnect() { run(disconnect_inner(state)); }
  // Replaces the stored settings whole; the new ones take effect on the next connect.
  void use_settings(AppSettings s) { write(state->settings, std::move(s)); }

  orvanta::log::Capture log;
};

// The six receivers of a connection made by hand, with their senders kept by the test.
struct OwnFeed {
  // Makes six bounded channels of the given capacity. The senders stay with the test, so it can
  // feed or close each channel. The receivers go to finish_connect. The stop watch starts false,
  // and a clone of its receiver is what finish_connect is given.
  explicit OwnFeed(std::size_t capacity) {
    auto d = rt::channel<orvanta::DepthUpdate>(capacity);
    auto t = rt::channel<orvanta::TradeUpdate>(capacity);
    auto v = rt::channel<orvanta::RtVolumeUpdate>(capacity);
    auto i = rt::channel<orvanta::CompanyInfo>(capacity);
    auto s = rt::channel<std::string>(capacity);
    auto l = rt::channel<orvanta::LuldUpdate>(capacity);
    // Listed in the same order as the sender fields used later: depth, trade, rtvol, info, status,
    // luld.
    tx = {std::move(d.sender), std::move(t.sender), std::move(v.sender),
          std::move(i.sender), std::move(s.sender), std::move(l.sender)};
    rx = {std::move(d.receiver), std::move(t.receiver), std::move(v.receiver),
          std::move(i.receiver), std::move(s.receiver), std::move(l.receiver)};
  }
  orvanta::FeedSenders tx;
  FeedReceivers rx;
  rt::Watch<bool> stop = rt::watch(false);
};

// Disconnect with nothing connected resets the connected flag and the volume statistics, but keeps
// the symbol and the company info. It logs the LULD disconnect once and emits no event at all.
TEST_F(Connection, DisconnectWithoutConnectionClearsFlagsAndKeepsTheRest) {
  write(state->symbol, std::optional<std::string>("OLD"));
  write(state->company_info, std::optional<CompanyInfoPayload>(CompanyInfoPayload{"A", "B", "C"}));
  write(state->connected, true);
  write(state->total_volume, 5.0);
  write(state->vwap, 6.0);
  disconnect();
  EXPECT_FALSE(read(state->connected));
  EXPECT_EQ(read(state->total_volume), 0.0);
  EXPECT_EQ(read(state->vwap), 0.0);
  EXPECT_EQ(read(state->symbol), std::optional<std::string>("OLD"));
  EXPECT_TRUE(read(state->company_info).has_value());
  EXPECT_EQ(log.count(orvanta::log::Level::info, "LULD WS disconnected"), 1u);
  EXPECT_EQ(app->size(), 0u);
}

// A feed that ends by itself: one "connection-status" false, protocol null, and nothing else.
TEST_F(Connection, FeedEndingByItselfIsAnnouncedOnce) {
  OwnFeed feed(16);
  write(state->symbol, std::optional<std::string>("ABAT"));
  // finish_connect gets channels the test owns, so no network is involved. "quic-tunnel" is the
  // protocol text that the status payload reports.
  ASSERT_TRUE(run(finish_connect(app, state, "ABAT", "quic-tunnel", feed.stop.receiver.clone(), std::move(feed.rx))));
  EXPECT_TRUE(read(state->connected));
  EXPECT_EQ(app->window().titles(), std::vector<std::string>{connected_title("ABAT")});
  // Dropping only the depth sender closes the depth channel. The depth task sees the end and
  // announces the disconnect, which becomes the second connection-status.
  feed.tx.depth_tx.reset();
  ASSERT_TRUE(app->wait_for("connection-status", 5s, 2));
  // Waiting kQuiet shows that no third status follows; the end is announced only once.
  std::this_thread::sleep_for(kQuiet);
  auto events = app->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload, status_json(true, "ABAT", "quic-tunnel"));
  EXPECT_EQ(events[1].payload, status_json(false, "ABAT", nullptr));
  EXPECT_FALSE(read(state->connected));
  auto tasks = handles(*state);
  EXPECT_EQ(tasks.size(), 6u);
  EXPECT_TRUE(tasks[0].is_finished());
  EXPECT_FALSE(tasks[1].is_finished());  // the others wait for the disconnect
  // Disconnect must stop the remaining five tasks before it returns, so a 0 ms check is enough,
  // and state must hold no handles afterwards.
  disconnect();
  EXPECT_TRUE(all_finished(tasks, 0ms));
  EXPECT_TRUE(handles(*state).empty());
}

// Title and delivery failures do not fail a connect; without the window the title is left.
TEST_F(Connection, FinishConnectSucceedsWhateverTheShellSays) {
  // Variant 0 makes the window and every emit fail; variant 1 has no window at all. A connect must
  // succeed in both cases.
  for (int variant = 0; variant < 2; ++variant) {
    SCOPED_TRACE(variant == 0 ? "failing window and delivery" : "no window");
    // Clears the recorded events so each variant counts its own connection-status.
    app->clear();
    if (variant == 0) {
      app->window().fail_with("no display");
      app->fail_emits(true);
    } else {
      app->remove_window();
      app->fail_emits(false);
    }
    OwnFeed feed(4);
    ASSERT_TRUE(run(finish_connect(app, state, "ABAT", "ws", feed.stop.receiver.clone(), std::move(feed.rx))));
    EXPECT_EQ(handles(*state).size(), 6u);
    // The recording app counts an emission even when it was made to fail, so one entry means the
    // status was attempted exactly once.
    EXPECT_EQ(app->events("connection-status").size(), 1u);
    disconnect();
  }
  // The title attempted in variant 0 is still recorded although it failed. Variant 1 adds none,
  // because without a window no title is set.
  EXPECT_EQ(app->window().titles().size(), 1u);  // tried once, in the first variant
}

// Stop with a thousand items queued on every channel: nothing is emitted once disconnect_inner
// has returned, and every task dropped its receiver.
TEST_F(Connection, NothingEmittedAfterDisconnectReturns) {
  write(state->luld_enabled, true);
  OwnFeed feed(1000);
  // Fills each of the six channels with 1000 items before any task starts. The capacity is 1000,
  // so no send has to wait. Send results are ignored.
  run([](orvanta::FeedSenders& tx) -> rt::Awaitable<void> {
    for (int i = 0; i < 1000; ++i) {
      orvanta::DepthUpdate d{.exchange = "X", .price = 1.0 + i, .size = 1, .position = i};
      (void)co_await tx.depth_tx.send(std::move(d));
      orvanta::TradeUpdate t{.time = "t", .price = 1.0, .size = i, .exchange = "X"};
      (void)co_await tx.trade_tx.send(std::move(t));
      (void)co_await tx.rtvol_tx.send(orvanta::RtVolumeUpdate{1.0 + i, 2.0});
      orvanta::CompanyInfo info(orvanta::CompanyDetails{"n", "i", "c"});
      (void)co_await tx.info_tx.send(std::move(info));
      std::string text = "status";
      (void)co_await tx.status_tx.send(std::move(text));
      (void)co_await tx.luld_tx.send(orvanta::LuldUpdate{2.0, 1.0});
    }
  }(feed.tx));
  // A signal of our own stands for the connection's: disconnect sets the stored one.
  write(state->feed_shutdown, std::optional<ShutdownSignal>(std::move(feed.stop.sender)));
  // disconnect_inner signals the stored feed_shutdown. That sender belongs to the watch whose
  // receiver the tasks get here, so the disconnect reaches the tasks through it.
  ASSERT_TRUE(run(finish_connect(app, state, "ABAT", "ws", feed.stop.receiver.clone(), std::move(feed.rx))));
  // Waits until draining has begun, so the disconnect happens with items still queued on every
  // channel.
  ASSERT_TRUE(app->wait_for("trade-update", 5s));
  disconnect();
  // Records the event count at the moment disconnect returns; after kQuiet it must not have grown.
  const auto at_return = app->size();
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(app->size(), at_return);
  // A sender reports closed once its receiver is gone, so this checks that each task released its
  // channel.
  for (bool closed : {feed.tx.depth_tx.is_closed(), feed.tx.trade_tx.is_closed(), feed.tx.rtvol_tx.is_closed(),
                      feed.tx.info_tx.is_closed(), feed.tx.status_tx.is_closed(), feed.tx.luld_tx.is_closed()})
    EXPECT_TRUE(closed);
}

class QuicConnection : public Connection {
 protected:
  // Trusts the peer's CA file so that the QUIC handshake with the local peer can succeed. The
  // protocol is "quic", so the WebSocket remote here is given only as filler.
  explicit QuicConnection(std::size_t workers = kRuntimeWorkers) : Connection(workers) {
    test_support::trust_only(peer.ca_file());
    use_settings(settings("ws://127.0.0.1:9/unused", "key-7", "quic", peer.url()));
  }
  void send(const std::string& bytes) {
    // The peer sends the bytes as one datagram. They travel base64-encoded inside the control
    // command, and the assertion requires the peer to answer "sent".
    ASSERT_TRUE(peer.call({{"cmd", "datagram"}, {"b64", QuicRelayPeer::encode64(bytes)}}, "sent"));
  }
  /// Waits until connection `n` has sent its auth and subscribe lines (and the LULD one).
  void subscribed(int n, std::size_t lines) {
    // First waits for the peer to report connection n, then collects lines until `lines` have
    // arrived or 10 s have passed. Callers pass 2 without LULD and 3 with it.
    ASSERT_TRUE(peer.wait_event("conn", 10s, [n](const Json& e) { return e["n"] == n; }));
    std::size_t seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (seen < lines && std::chrono::steady_clock::now() < deadline) seen += peer.take_lines(lines - seen, 1s).size();
    ASSERT_EQ(seen, lines);
    std::this_thread::sleep_for(50ms);  // the subscribe line's answer settles at the client
  }
  // Waits for a depth-update whose update_count equals n, the number of depth rows applied since
  // the connect. A snapshot counts each of its rows, so a snapshot with one bid and one ask plus
  // one depth message gives 3.
  std::optional<test_support::RecordedEvent> depth_with_count(std::uint64_t n, std::chrono::milliseconds t = 5s) {
    return app->wait_for(
        [n](const test_support::RecordedEvent& e) {
          return e.name == "depth-update" && e.json()["update_count"] == n;
        },
        t);
  }

  QuicRelayPeer peer;
};

TEST_F(QuicConnection, WholeRoadGivesTheExactEvents) {
  write(state->luld_enabled, true);
  ASSERT_TRUE(connect("ABAT"));
  EXPECT_EQ(log.count(orvanta::log::Level::info, "L2 GUI: connecting via QUIC to " + peer.url() + " for ABAT"), 1u);
  EXPECT_EQ(app->window().titles(), std::vector<std::string>{connected_title("ABAT")});
  // Three lines are expected because luld_enabled is set: auth, subscribe and the LULD line.
  subscribed(1, 3);

  // The snapshot puts bid 10.00x500 and ask 10.02x300 under exchange "SNAP". The depth message
  // then adds bid 9.99x200 at position 1, which brings update_count to 3.
  send(msg::snapshot(1, 10.00, 500, 10.02, 300));
  send(msg::depth(2, 1, "bid", 9.99, 200, "NSDQ", 0));
  send(msg::trade(3, "09:30:00.001", 10.01, 100, "ARCA"));
  send(msg::contract_info(4, "Abat Inc", "Batteries", "Energy"));
  send(msg::depth_status(5, "Depth \"limited\""));
  send(msg::luld(6, 11.0, 9.0));
  send(msg::rt_volume(7, 12345.0, 10.005));
  ASSERT_TRUE(depth_with_count(3));
  ASSERT_TRUE(app->wait_for("luld-update", 5s));
  ASSERT_TRUE(app->wait_for("depth-status", 5s));
  ASSERT_TRUE(app->wait_for("company-info", 5s));
  ASSERT_TRUE(app->wait_for("trade-update", 5s));
  // The volume reaches the page inside the next ladder.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (read(state->vwap) != 10.005 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  const auto before = app->events("depth-update").size();
  // Setting depth_changed makes the depth task emit again even though the book is unchanged. That
  // ladder carries the volume and VWAP the rt_volume message stored.
  state->depth_changed.store(true);
  ASSERT_TRUE(app->wait_for("depth-update", 5s, before + 1));

  auto events = app->events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].name, "connection-status");
  EXPECT_EQ(events[0].payload, status_json(true, "ABAT", "quic"));
  EXPECT_EQ(app->payloads("luld-connection-status"), std::vector<std::string>{R"({"connected":true})"});
  EXPECT_EQ(app->payloads("trade-update"),
            std::vector<std::string>{R"({"time":"09:30:00.001","price":10.01,"size":100,"exchange":"ARCA"})"});
  EXPECT_EQ(app->payloads("company-info"),
            std::vector<std::string>{R"({"long_name":"Abat Inc","industry":"Batteries","category":"Energy"})"});
  EXPECT_EQ(app->payloads("depth-status"), std::vector<std::string>{R"("Depth \"limited\"")"});
  EXPECT_EQ(app->payloads("luld-update"),
            std::vector<std::string>{R"({"symbol":"ABAT","limit_up":11.0,"limit_down":9.0,"indicator":null})"});
  EXPECT_EQ(read(state->company_info), (CompanyInfoPayload{"Abat Inc", "Batteries", "Energy"}));
  // A tick may fall between the snapshot's rows: the ladder holding all three is checked whole,
  // its statistics only when it was the first (they depend on the ladders before it).
  auto ladders = app->payloads("depth-update");
  ASSERT_GE(ladders.size(), 2u);
  auto full = std::ranges::find_if(ladders, [](const std::string& l) { return Json::parse(l)["update_count"] == 3; });
  ASSERT_NE(full, ladders.end());
  // With best bid 10.00 and best ask 10.02, the spread is 0.02.
  const double spread = 10.02 - 10.00;
  // Bids total 500 + 200 = 700 against asks of 300, so the imbalance is (700 - 300) / 1000 = 0.4
  // and the pressure is 700 / 300.
  const double imbalance = (700.0 - 300.0) / 1000.0;
  auto j = nlohmann::ordered_json::parse(*full);
  EXPECT_EQ(j["bids"].dump(), R"([{"price":10.0,"total_size":500,"exchanges":[["SNAP",500]]},)"
                              R"({"price":9.99,"total_size":200,"exchanges":[["NSDQ",200]]}])");
  EXPECT_EQ(j["asks"].dump(), R"([{"price":10.02,"total_size":300,"exchanges":[["SNAP",300]]}])");
  EXPECT_EQ(j["spread"], spread);
  EXPECT_EQ(j["best_bid"], 10.0);
  EXPECT_EQ(j["best_ask"], 10.02);
  EXPECT_EQ(j["pressure"], 700.0 / 300.0);
  // Only the first ladder has all three windows holding one imbalance, so cum100, cum20 and cum5
  // each equal 0.4. Volume and VWAP are copied from the payload itself, because the rt_volume
  // message may or may not have landed yet.
  if (full == ladders.begin()) {
    EXPECT_EQ(*full,
              R"({"bids":[{"price":10.0,"total_size":500,"exchanges":[["SNAP",500]]},)"
              R"({"price":9.99,"total_size":200,"exchanges":[["NSDQ",200]]}],)"
              R"("asks":[{"price":10.02,"total_size":300,"exchanges":[["SNAP",300]]}],)"
              R"("spread":)" + Json(spread).dump() +
                  R"(,"best_bid":10.0,"best_ask":10.02,"update_count":3,"pressure":)" + Json(700.0 / 300.0).dump() +
                  R"(,"pressure_z":null,"cum100":)" + Json(imbalance).dump() + R"(,"cum20":)" +
                  Json(imbalance).dump() + R"(,"cum5":)" + Json(imbalance).dump() +
                  R"(,"upticks":0,"downticks":0,"total_volume":)" + j["total_volume"].dump() + R"(,"vwap":)" +
                  j["vwap"].dump() + "}");
  }
  // The forced ladder has the same book, so its count is still 3. It carries the rt_volume values,
  // and its cum5 has grown by one more 0.4.
  auto second = Json::parse(ladders.back());
  EXPECT_EQ(second["update_count"], 3);
  EXPECT_EQ(second["total_volume"], 12345.0);
  EXPECT_EQ(second["vwap"], 10.005);
  EXPECT_EQ(second["cum5"], j["cum5"].get<double>() + imbalance);

  disconnect();
  EXPECT_TRUE(handles(*state).empty());
  EXPECT_FALSE(read(state->connected));
  EXPECT_FALSE(read(state->luld_connected));
  // The peer reports that the client closed the connection with reason "shutdown".
  auto closed = peer.wait_event("closed", 10s);
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["reason"], "shutdown");
}

// Connect while connected, same symbol: the old tasks are gone, the book and statistics are new,
// and the old connection emits nothing after the new "connection-status".
TEST_F(QuicConnection, ReconnectWithTheSameSymbolStartsAfresh) {
  ASSERT_TRUE(connect("ABAT"));
  // Two lines, because LULD is off in this test.
  subscribed(1, 2);
  send(msg::depth(1, 0, "bid", 10.0, 100, "A"));
  send(msg::depth(2, 1, "bid", 10.1, 100, "A"));
  ASSERT_TRUE(depth_with_count(2));
  auto old_tasks = handles(*state);
  ASSERT_EQ(old_tasks.size(), 6u);

  // A second connect without a disconnect replaces the first. The old tasks must already be
  // finished when it returns, and the LULD disconnect message has now been logged twice.
  ASSERT_TRUE(connect("ABAT"));
  EXPECT_TRUE(all_finished(old_tasks, 0ms));
  EXPECT_EQ(log.count(orvanta::log::Level::info, "LULD WS disconnected"), 2u);
  // The book count and the ratio window start empty again, so nothing carries over from the old
  // connection.
  EXPECT_EQ(read(state->book).update_count, 0u);
  EXPECT_TRUE(read(state->metrics).ratio_window.empty());
  // mark is the event count right after the new connect; the last of those events is the new
  // connection-status.
  const auto mark = app->size();
  subscribed(2, 2);
  send(msg::depth(1, 0, "ask", 10.5, 100, "B"));
  ASSERT_TRUE(depth_with_count(1));
  auto events = app->events();
  ASSERT_GE(events.size(), mark);
  EXPECT_EQ(events[mark - 1].payload, status_json(true, "ABAT", "quic"));
  // Every later event must be a depth-update from the new connection alone: count 1, none of the
  // old bid rows, and pressure_z null because the statistics restarted.
  for (std::size_t i = mark; i < events.size(); ++i) {
    ASSERT_EQ(events[i].name, "depth-update");
    auto j = events[i].json();
    EXPECT_EQ(j["update_count"], 1);
    EXPECT_EQ(j["bids"], Json::array());
    EXPECT_TRUE(j["pressure_z"].is_null());
  }
  disconnect();
}

// Garbage, huge gaps and non-finite numbers: well-formed events, and the tasks run on.
TEST_F(QuicConnection, BadInputKeepsTheEventsWellFormed) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  ASSERT_TRUE(connect("ABAT"));
  subscribed(1, 2);
  // Undecodable datagrams; the tasks must skip them and keep running.
  send("\xff\x00garbage");
  send(std::string("\x81\xa3seq\x01", 6));  // a map without "type"
  send(msg::depth(1, 0, "bid", 10.0, 100, "A"));
  // A jump to a huge sequence number, carrying a NaN price.
  send(msg::depth(5'000'000'000ull, 1, "bid", kNaN, 100, "A"));
  send(msg::depth(3, 2, "ask", kInf, 100, "B"));
  send(msg::depth(4, 3, "ask", -kInf, 50, "C"));
  send(msg::trade(5, "t", kNaN, 1, "X"));
  send(msg::rt_volume(6, kNaN, kInf));
  send(msg::depth(7, 4, "bid", kInf, 1, "D"));
  send(msg::depth(8, 5, "bid", 9.5, 10, "E"));
  // Six depth messages were sent, and all are counted, including those with non-finite prices. The
  // two malformed datagrams are not counted.
  ASSERT_TRUE(depth_with_count(6));
  ASSERT_TRUE(app->wait_for("trade-update", 5s));
  // Every payload must parse as JSON, so non-finite numbers never reach the text as bare NaN or
  // Infinity.
  for (const auto& e : app->events()) EXPECT_TRUE(Json::accept(e.payload)) << e.name << ": " << e.payload;
  EXPECT_EQ(app->payloads("trade-update"),
            std::vector<std::string>{R"({"time":"t","price":null,"size":1,"exchange":"X"})"});
  auto last = Json::parse(app->payloads("depth-update").back());
  EXPECT_TRUE(last["best_bid"].is_null());   // +inf bid
  EXPECT_TRUE(last["best_ask"].is_null());   // -inf ask
  EXPECT_TRUE(last["spread"].is_null());
  // An infinite VWAP is above zero, so it is stored, and shown as null.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (read(state->vwap) != kInf && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  state->depth_changed.store(true);
  const auto ladders = app->events("depth-update").size();
  ASSERT_TRUE(app->wait_for("depth-update", 5s, ladders + 1));
  auto shown = Json::parse(app->payloads("depth-update").back());
  EXPECT_TRUE(shown["vwap"].is_null());
  // The NaN volume leaves total_volume at 0.
  EXPECT_EQ(shown["total_volume"], 0.0);
  // None of the six tasks ended despite the bad input.
  for (const auto& t : handles(*state)) EXPECT_FALSE(t.is_finished());
  disconnect();
}

// Two workers, so that the tasks of concurrent callers also run at the same time and the
// ThreadSanitizer sees what they share.
class QuicConnectionOnTwoWorkers : public QuicConnection {
 protected:
  // Two runtime workers instead of the default count.
  QuicConnectionOnTwoWorkers() : QuicConnection(2) {}
};

// Many connects and disconnects from concurrent callers: connects are serialized, the last one
// wins, no task of an earlier connection survives and every socket is closed.
TEST_F(QuicConnectionOnTwoWorkers, RapidConnectsAndDisconnectsLeaveNothingBehind) {
  // A WebSocket peer as well, so that settings_for can switch between the two transports and both
  // of them reach a live peer.
  test_support::WsRelayPeer ws_peer;
  auto settings_for = [&](bool quic) {
    return settings(ws_peer.url("/api/ws/l2"), "key-7", quic ? "quic" : "ws", peer.url());
  };
  // One round first, so that lazily made descriptors (the reactor's) are in the baseline.
  ASSERT_TRUE(connect("WARM"));
  disconnect();
  use_settings(settings_for(false));
  ASSERT_TRUE(connect("WARM"));
  disconnect();
  std::this_thread::sleep_for(300ms);
  const auto baseline = test_support::open_fds();

  std::mutex seen_mutex;
  std::vector<rt::TaskHandle> seen;
  std::vector<std::thread> callers;
  // Four threads of 25 steps each, each seeded by its index so a run repeats. About one step in
  // three is a disconnect. The other steps sometimes switch transport, then connect with a symbol
  // unique to the step, such as S2_7.
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&, c] {
      std::mt19937 rng(static_cast<unsigned>(c));
      for (int k = 0; k < 25; ++k) {
        if (rng() % 3 == 0) {
          run(disconnect_inner(state));
          continue;
        }
        if (rng() % 2 == 0) write(state->settings, settings_for(rng() % 2 == 0));
        auto r = run(connect_inner(app, state, fmt::format("S{}_{}", c, k)));
        EXPECT_TRUE(r);
        // The handles read right after a connect may belong to another caller's connection. All of
        // them are recorded so that each can later be required to have finished.
        auto now = handles(*state);
        std::lock_guard lock(seen_mutex);
        seen.insert(seen.end(), now.begin(), now.end());
      }
    });
  }
  for (auto& t : callers) t.join();

  use_settings(settings_for(true));
  // The final connect runs after all callers have joined, so it is the one that must win.
  ASSERT_TRUE(connect("LAST"));
  auto current = handles(*state);
  ASSERT_EQ(current.size(), 6u);
  // Every task seen during the race must end within 5 s, while the tasks of the last connection
  // must still be running.
  EXPECT_TRUE(all_finished(seen, 5s));
  EXPECT_TRUE(std::ranges::none_of(current, [](const auto& t) { return t.is_finished(); }));
  EXPECT_EQ(read(state->symbol), std::optional<std::string>("LAST"));
  EXPECT_TRUE(read(state->connected));
  EXPECT_EQ(app->events("connection-status").back().payload, status_json(true, "LAST", "quic"));

  disconnect();
  EXPECT_TRUE(all_finished(current, 0ms));
  // The descriptor count must return to the baseline, which shows that every socket opened during
  // the race was closed.
  EXPECT_TRUE(fds_back_to(baseline, 15s)) << test_support::open_fds() << " descriptors, " << baseline << " before";
}

class WsConnection : public Connection {
 protected:
  void use(std::string protocol, std::optional<std::string> key, std::string target = "/api/ws/l2") {
    // Points the WebSocket remote at this fixture's peer with the given path and key.
    use_settings(settings(peer.url(target), std::move(key), std::move(protocol), "quic://127.0.0.1:9"));
  }
  /// The path of the n-th upgrade request the peer saw.
  std::string request_path(std::size_t n) {
    auto e = peer.wait_event([](const Json& j) { return j["event"] == "request"; }, 10s, n);
    return e ? (*e)["path"].get<std::string>() : "<none>";
  }
  test_support::WsRelayPeer peer;
};

// Every protocol text but "quic" and "quic-tunnel" picks the WebSocket; the key travels
// percent-encoded where it must, byte for byte where it may.
TEST_F(WsConnection, ProtocolTextsAndKeysInTheUrl) {
  struct Case {
    const char* protocol;
    std::optional<std::string> key;
    const char* target;
    const char* path;
  };
  // "QUIC", " quic" and "Quic-Tunnel" all choose the WebSocket, so the match for QUIC is exact.
  // The status payload reports the protocol text exactly as it was configured.
  const Case cases[] = {
      {"ws", "Key-7._~", "/api/ws/l2", "/api/ws/l2?api_key=Key-7._~"},
      {"QUIC", "a b&c#d+e%f", "/api/ws/l2", "/api/ws/l2?api_key=a%20b%26c%23d%2Be%25f"},
      {" quic", "\xc3\xa9", "/api/ws/l2?v=1", "/api/ws/l2?v=1&api_key=%C3%A9"},
      {"", std::nullopt, "/api/ws/l2", "/api/ws/l2"},
      {"Quic-Tunnel", "", "/x", "/x?api_key="},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    use(c.protocol, c.key, c.target);
    // Each connect makes a new upgrade request, and n counts them across the cases.
    ASSERT_TRUE(connect("ABAT"));
    EXPECT_EQ(request_path(++n), c.path);
    EXPECT_EQ(app->events("connection-status").back().payload, status_json(true, "ABAT", c.protocol));
  }
  disconnect();
  // No QUIC connect was logged, and the key never appears in the log.
  EXPECT_TRUE(log.find("connecting via QUIC").empty());
  EXPECT_TRUE(log.find("Key-7").empty());
}

TEST_F(WsConnection, WholeRoadOverTheWebSocket) {
  use("ws", "k");
  ASSERT_TRUE(connect("ABAT"));
  ASSERT_TRUE(peer.wait_texts(1, 1));
  // Binary frames are passed to the peer's control command as hex: each byte becomes two lowercase
  // digits, high nibble first.
  auto binary = [&](const std::string& bytes) {
    static const char* hex = "0123456789abcdef";
    std::string h;
    for (unsigned char ch : bytes) h += {hex[ch >> 4], hex[ch & 15]};
    peer.run({{"op", "binary"}, {"hex", h}});
  };
  binary(msg::depth(1, 0, "ask", 20.5, 300, "ARCA", 0));
  binary(msg::trade(2, "10:00:00", 20.5, 10, "ARCA"));
  // An empty depth-status text is still emitted, as the JSON string "".
  binary(msg::depth_status(3, ""));
  ASSERT_TRUE(app->wait_for("depth-update", 5s));
  ASSERT_TRUE(app->wait_for("trade-update", 5s));
  ASSERT_TRUE(app->wait_for("depth-status", 5s));
  auto ladder = app->events("depth-update").back().json();
  EXPECT_EQ(ladder["asks"], Json::parse(R"([{"price":20.5,"total_size":300,"exchanges":[["ARCA",300]]}])"));
  EXPECT_EQ(ladder["best_ask"], 20.5);
  EXPECT_EQ(app->payloads("trade-update"),
            std::vector<std::string>{R"({"time":"10:00:00","price":20.5,"size":10,"exchange":"ARCA"})"});
  EXPECT_EQ(app->payloads("depth-status"), std::vector<std::string>{R"("")"});
  disconnect();
  // After the disconnect, the peer must report that the connection closed.
  EXPECT_TRUE(peer.wait_event([](const Json& e) { return e["event"] == "closed"; }, 10s));
}

}  // namespace
}  // namespace orvanta_gui
