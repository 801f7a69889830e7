/*
 * Tests the broker layer against the fake gateway. It covers the pure conversions of broker values
 * and the connect loop, which moves to the next client id when the gateway reports the id in use
 * or ends the handshake early. It also covers the depth, trade, RT volume and company info
 * requests, with what they log and what the gateway records. Most tests script a Gateway, capture
 * the log, start a runtime and run a coroutine through `with_client`, then compare log lines and
 * received messages. A reset receiver is noticed only when its next item arrives, so tests send
 * one more message by hand before checking the cancel and the close.
 */
#include "orvanta/broker/ibkr.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "orvanta/rt/runtime.hpp"
#include "support/ibkr_test_util.hpp"
#include "support/refusing_port.hpp"

namespace ibkr = orvanta::ibkr;
namespace tws = orvanta::tws;
using namespace test_support;
using orvanta::DepthOperation;
using orvanta::DepthUpdate;
using orvanta::Side;

namespace {

// Edge inputs for the size conversion: NaN, both infinities and the int64 limits that out-of-range
// values clamp to.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

TEST(IbkrValues, SizeConversion) {
  // Sizes truncate toward zero, so 12.9 gives 12 and -3.7 gives -3, and NaN gives 0. Values past
  // the int64 range, the infinities included, clamp to its limits: 2^63 gives the maximum, and
  // -2^63 is the minimum itself. 9223372036854774784.0, the largest double below 2^63, still
  // converts exactly.
  const std::vector<std::pair<double, std::int64_t>> cases{
      {12.9, 12}, {-3.7, -3}, {0.4, 0}, {100.0, 100}, {99.99, 99}, {kNaN, 0}, {1e300, kMax}, {-1e300, kMin},
      {kInf, kMax}, {-kInf, kMin}, {9223372036854775808.0, kMax}, {-9223372036854775808.0, kMin},
      {9223372036854774784.0, 9223372036854774784LL}};
  for (auto [in, want] : cases) EXPECT_EQ(ibkr::size_from_broker(in), want) << in;
}

TEST(IbkrValues, TradeTimeIsUtcTimeOfDay) {
  using std::chrono::seconds;
  using std::chrono::sys_seconds;
  const auto midnight = sys_seconds(seconds(1699920000));  // 2023-11-14 00:00:00 UTC
  // Only the UTC time of day is kept: 80000 s after midnight is 22 h (79200 s) plus 800 s, that is
  // 13 min 20 s, giving "22:13:20".
  EXPECT_EQ(ibkr::trade_time_text(midnight + seconds(80000)), "22:13:20");
  EXPECT_EQ(ibkr::trade_time_text(midnight + seconds(80005)), "22:13:25");
  EXPECT_EQ(ibkr::trade_time_text(midnight + seconds(7)), "00:00:07");
  EXPECT_EQ(ibkr::trade_time_text(midnight + seconds(9 * 3600 + 5 * 60 + 7)), "09:05:07");
  // One second before the epoch wraps to the last second of the day before, not to a negative
  // time.
  EXPECT_EQ(ibkr::trade_time_text(sys_seconds(seconds(-1))), "23:59:59");
}

TEST(IbkrValues, RtVolumeVwap) {
  // The VWAP is the fifth ';'-separated field, and the whole field must be a number. An empty
  // field, one led by a blank or one with trailing characters gives none. Fewer than five fields
  // gives none. Later fields are ignored, and ";;;;5" yields 5.
  const std::vector<std::pair<std::string, std::optional<double>>> cases{
      {"185.50;100;1700000000123;12345678;187.4321;true", 187.4321},
      {"1;2;3;4;187.5", 187.5},
      {"1;2;3;4", std::nullopt},
      {"1;2;3;4;;true", std::nullopt},
      {";;;;5", 5.0},
      {"1;2;3;4; 5;x", std::nullopt},
      {"1;2;3;4;5x;x", std::nullopt},
      {"1;2;3;4;-2.5", -2.5},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ibkr::rt_volume_vwap(text), want) << text;
}

TEST(IbkrValues, DepthRowMapping) {
  struct Case {
    int side, op;
    Side want_side;
    DepthOperation want_op;
  };
  // Side 1 is the bid and any other value the ask. Operations 0, 1 and 2 are insert, update and
  // delete, and any other value, -1 or 3 here, becomes an update.
  const std::vector<Case> cases{{1, 0, Side::Bid, DepthOperation::Insert}, {0, 1, Side::Ask, DepthOperation::Update},
                                {2, 2, Side::Ask, DepthOperation::Delete}, {-1, 3, Side::Ask, DepthOperation::Update},
                                {1, -1, Side::Bid, DepthOperation::Update}};
  for (const auto& c : cases) {
    const auto u = ibkr::depth_update(tws::DepthRow{.id = 7, .position = 3, .market_maker = std::nullopt, .operation = c.op,
                                                    .side = c.side, .price = 101.25, .size = 200.0, .smart_depth = false});
    EXPECT_EQ(u.side, c.want_side) << c.side;
    EXPECT_EQ(u.operation, c.want_op) << c.op;
    // With no market maker the exchange is empty; with one, as in the smart-depth row below, it
    // becomes the exchange.
    EXPECT_EQ(u.exchange, "");
    EXPECT_EQ(u.position, 3);
    EXPECT_EQ(u.price, 101.25);
    // The size goes through the same truncation, so 12.9 below becomes 12.
    EXPECT_EQ(u.size, 200);
  }
  const auto l2 = ibkr::depth_update(tws::DepthRow{
      .id = 7, .position = 2, .market_maker = "M", .operation = 0, .side = 1, .price = 5.5, .size = 12.9, .smart_depth = true});
  EXPECT_EQ(l2.exchange, "M");
  EXPECT_EQ(l2.size, 12);
  EXPECT_EQ(l2.position, 2);
}

TEST(IbkrValues, AddressAndInUseTokens) {
  ibkr::ConnectSettings a;
  EXPECT_EQ(ibkr::address_text(a), "127.0.0.1:4001");
  a.host = "::1";
  a.port = 54321;
  EXPECT_EQ(ibkr::address_text(a), "::1:54321");
  // The tokens "326", "already in use" and "early eof" match case-sensitively anywhere in the
  // text; "32 6" with a blank does not.
  for (const char* yes : {"error 326", "client id is already in use", "x early eof y"}) {
    EXPECT_TRUE(ibkr::is_client_id_in_use(yes)) << yes;
  }
  for (const char* no : {"Already in use", "Early EOF", "Connection refused", "32 6"}) {
    EXPECT_FALSE(ibkr::is_client_id_in_use(no)) << no;
  }
  // The gateway's address in the text is not read: a refused connect to port 32612 is no
  // error 326, while the gateway's own word still counts where the address is quoted too.
  const std::string at = "127.0.0.1:32612";
  EXPECT_FALSE(ibkr::is_client_id_in_use("failed to connect to " + at + ": Connection refused", at));
  EXPECT_FALSE(ibkr::is_client_id_in_use("gw326.example:4001 refused", "gw326.example:4001"));
  EXPECT_TRUE(ibkr::is_client_id_in_use("client id 1100 is already in use (TWS error 326: " + at + ")", at));
  EXPECT_TRUE(ibkr::is_client_id_in_use("connection to " + at + " closed by the gateway during the handshake (early eof)", at));
}

TEST(IbkrConnect, RefusedIdsAreRetriedWithTheNextId) {
  // Ids 1100 and 1101 are refused, so the third attempt connects with 1102. Retry lines count
  // attempts out of ten, starting at 2.
  Gateway gw(json{{"refuse_client_ids", {1100, 1101}}});
  olog::Capture cap;
  rt::Runtime runtime(2);
  const auto addr = gw.address();
  with_client(gw, [](ibkr::BrokerClient client) -> rt::Awaitable<void> {
    EXPECT_EQ(client.client_id(), 1102);
    co_return;
  });
  EXPECT_EQ(lines(cap), (std::vector<std::string>{
                            "INFO Connecting to IBKR at " + addr + " (client_id=1100)",
                            "WARN Client ID 1100 in use, trying 1101",
                            "INFO Connecting to IBKR at " + addr + " (client_id=1101, retry 2/10)",
                            "WARN Client ID 1101 in use, trying 1102",
                            "INFO Connecting to IBKR at " + addr + " (client_id=1102, retry 3/10)",
                            "WARN Connected with alternate client_id=1102 (original 1100 was in use)",
                        }));
  // The gateway records what it read on its own time; wait for the last start message.
  EXPECT_TRUE(gw.wait_for_message("71", 3));
  // One start message per attempt; the last carries the accepted id 1102.
  const auto starts = gw.messages("71");
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[2], (std::vector<std::string>{"71", "2", "1102", ""}));
  // Relies on the order the gateway records events in: its third event holds the handshake's
  // version text.
  EXPECT_EQ(gw.events()[2]["version"], "v100..187");
}

TEST(IbkrConnect, AllTenIdsRefusedReturnsTheLastError) {
  std::vector<int> all;
  // Ids 1100 through 1109, every id the ten attempts will use.
  for (int id = 1100; id < 1110; ++id) all.push_back(id);
  Gateway gw(json{{"refuse_client_ids", all}});
  olog::Capture cap;
  rt::Runtime runtime(2);
  const auto args = args_for(gw);
  const ibkr::ConnectSettings settings{args.host, args.port, args.client_id};
  rt::block_on([&]() -> rt::Awaitable<void> {
    auto client = co_await ibkr::connect(settings);
    EXPECT_FALSE(client.has_value());
    if (!client) {
      EXPECT_NE(client.error().text.find("326"), std::string::npos) << client.error().text;
      EXPECT_NE(client.error().text.find("already in use"), std::string::npos);
      EXPECT_NE(client.error().text.find("1109"), std::string::npos);
    }
  }());
  const auto l = lines(cap);
  // Nineteen lines: ten connecting lines and nine warnings. The tenth refusal has no next id to
  // try, so the loop ends with that attempt's error.
  ASSERT_EQ(l.size(), 19u);
  EXPECT_EQ(l[18], "INFO Connecting to IBKR at " + gw.address() + " (client_id=1109, retry 10/10)");
  EXPECT_EQ(l[17], "WARN Client ID 1108 in use, trying 1109");
  EXPECT_TRUE(gw.wait_for_message("71", 10));
  EXPECT_EQ(gw.messages("71").size(), 10u);
}

TEST(IbkrConnect, EarlyEofIsRetriedAndOtherFailuresAreNot) {
  olog::Capture cap;
  rt::Runtime runtime(2);
  {
    // The far end closes during the handshake, as the tunnel does when its link fails: at once,
    // and after reading part of our handshake.
    Gateway gw(json{{"close_on_accept", 1}, {"close_after_prefix", 1}});
    // The first attempt closes on accept and the second after part of the handshake. Both are
    // taken as an id in use, so the third connects with 1102.
    with_client(gw, [](ibkr::BrokerClient) -> rt::Awaitable<void> { co_return; });
    EXPECT_EQ(cap.count(olog::Level::warn, "Client ID 1100 in use, trying 1101"), 1u);
    EXPECT_EQ(cap.count(olog::Level::warn, "Client ID 1101 in use, trying 1102"), 1u);
    EXPECT_EQ(cap.count(olog::Level::warn, "Connected with alternate client_id=1102 (original 1100 was in use)"), 1u);
  }
  {
    // A refused TCP connection: one attempt, the error unchanged.
    olog::Capture refused;
    test_support::RefusingPort refusing;
    auto args = orvanta::Args::defaults();
    args.host = "127.0.0.1";
    args.port = refusing.port();
    const ibkr::ConnectSettings settings{args.host, args.port, args.client_id};
    rt::block_on([&]() -> rt::Awaitable<void> {
      auto client = co_await ibkr::connect(settings);
      EXPECT_FALSE(client.has_value());
      if (!client) { EXPECT_NE(client.error().text.find("refused"), std::string::npos) << client.error().text; }
    }());
    // Only the connecting line: a refused connection brings no retry warning.
    EXPECT_EQ(lines(refused).size(), 1u);
  }
  {
    // The token test is case-sensitive; the library's text is passed on unchanged.
    olog::Capture capital;
    int attempts = 0;
    auto args = orvanta::Args::defaults();
    const ibkr::ConnectSettings settings{args.host, args.port, args.client_id};
    rt::block_on([&]() -> rt::Awaitable<void> {
      // `connect_with` takes the function that makes each attempt, so the test sees every address
      // and id tried without any gateway. The capitalised "Already" does not match the lower-case
      // token, so one attempt is made.
      auto r = co_await ibkr::detail::connect_with(settings, [&](std::string addr, std::int32_t id) -> rt::Awaitable<orvanta::Result<ibkr::BrokerClient>> {
        ++attempts;
        EXPECT_EQ(addr, "127.0.0.1:4001");
        EXPECT_EQ(id, 1100);
        co_return orvanta::fail("Client id Already in use");
      });
      EXPECT_FALSE(r.has_value());
      if (!r) { EXPECT_EQ(r.error().text, "Client id Already in use"); }
    }());
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(lines(capital), (std::vector<std::string>{"INFO Connecting to IBKR at 127.0.0.1:4001 (client_id=1100)"}));
  }
}

// A gateway may send other messages before its two-field version answer; they are skipped. One
// that closes without ever answering ends as an early end (retried), and the skipping is bounded.
TEST(IbkrConnect, MessagesBeforeTheServerVersionAreSkipped) {
  // Three messages sent before the version answer; the client skips them and still reads version
  // 187.
  const json early = json::array({json::array({"14", "1", "7", "1", "Exchange is available for trading", "NYSE"}),
                                  json::array({"4", "2", "-1", "2104", "Market data farm connection is OK:usfarm", ""}),
                                  json::array({"15"})});
  olog::Capture cap;
  rt::Runtime runtime(2);
  {
    Gateway gw(json{{"before_version", early}});
    with_client(gw, [](ibkr::BrokerClient client) -> rt::Awaitable<void> {
      EXPECT_EQ(client.server_version(), 187);
      EXPECT_EQ(client.client_id(), 1100);
      co_return;
    });
    EXPECT_EQ(lines(cap), (std::vector<std::string>{"INFO Connecting to IBKR at " + gw.address() + " (client_id=1100)",
                                                    "INFO Connected to IBKR at " + gw.address()}));
  }
  {
    olog::Capture withheld;
    // With the version withheld, the first connection ends without an answer. That counts as an
    // early end and is retried with id 1101.
    Gateway gw(json{{"before_version", early}, {"withhold_version", 1}});
    with_client(gw, [](ibkr::BrokerClient client) -> rt::Awaitable<void> {
      EXPECT_EQ(client.client_id(), 1101);
      co_return;
    });
    EXPECT_EQ(withheld.count(olog::Level::warn, "Client ID 1100 in use, trying 1101"), 1u);
  }
  {
    olog::Capture flooded;
    json many = json::array();
    // 101 messages is one more than the 100 the handshake reads while looking for the version, so
    // the attempt fails.
    for (int i = 0; i < 101; ++i) many.push_back(json::array({"4", "2", "-1", "2104", "farm " + std::to_string(i), ""}));
    Gateway gw(json{{"before_version", many}});
    const auto args = args_for(gw);
    const ibkr::ConnectSettings settings{args.host, args.port, args.client_id};
    rt::block_on([&]() -> rt::Awaitable<void> {
      auto client = co_await ibkr::connect(settings);
      EXPECT_FALSE(client.has_value());
      if (!client) {
        EXPECT_EQ(client.error().text,
                  "handshake with " + gw.address() + " failed: no server version in the first 100 messages");
      }
    }());
    EXPECT_EQ(lines(flooded).size(), 1u);  // not taken for a refused id
  }
}

// Replies to the depth request, message 10 as the test reads it. They are a bid insert at position
// 3, a notice, a row from market maker "M", error 317, a row whose price field is "bad", and a
// delete row with an empty size.
json depth_script() {
  return json{{"replies",
               {{"10",
                 {reply({"12", "1", "$id", "3", "0", "1", "101.25", "200"}),
                  reply({"4", "2", "$id", "2152", "Exchanges - Depth: IEX; Top: BYX", ""}),
                  reply({"13", "1", "$id", "1", "M", "1", "0", "101.5", "12.9", "1"}),
                  reply({"4", "2", "$id", "317", "Market depth data has been RESET", ""}),
                  reply({"12", "1", "$id", "0", "0", "1", "bad", "1"}),
                  reply({"12", "1", "$id", "0", "2", "0", "101.75", ""})}}}}};
}

TEST(IbkrDepth, RowsNoticesAndErrorsThenReceiverDropped) {
  Gateway gw(depth_script());
  olog::Capture cap;
  rt::Runtime runtime(3);
  ibkr::DepthStream stream;
  with_client(gw, [&](ibkr::BrokerClient client) -> rt::Awaitable<void> {
    stream = co_await ibkr::subscribe_depth(client, "AAPL", 10);
    // client goes here: the task's copy alone keeps the connection
    const auto got = co_await recv_n(stream.depth_rx, 3);
    EXPECT_EQ(got.size(), 3u);
    if (got.size() != 3) co_return;
    EXPECT_EQ(got[0].exchange, "");
    EXPECT_EQ(got[0].position, 3);
    EXPECT_EQ(got[0].side, Side::Bid);
    EXPECT_EQ(got[0].operation, DepthOperation::Insert);
    EXPECT_EQ(got[0].size, 200);
    EXPECT_EQ(got[1].exchange, "M");
    EXPECT_EQ(got[1].size, 12);
    EXPECT_EQ(got[1].operation, DepthOperation::Update);
    EXPECT_EQ(got[2].operation, DepthOperation::Delete);
    EXPECT_EQ(got[2].side, Side::Ask);
    EXPECT_EQ(got[2].size, 0);  // unset size
  });
  // Still set after the coroutine ends, since the stream task keeps running with its own copy of
  // the client.
  ASSERT_TRUE(stream.depth_active);
  EXPECT_TRUE(stream.depth_active->load());
  // The stream task notices the reset only when it next tries to deliver, which the row sent below
  // makes happen.
  stream.depth_rx.reset();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(cap.count(olog::Level::debug, "Depth receiver dropped for AAPL"), 0u);  // not before the next row
  EXPECT_EQ(gw.count("closed"), 0u);
  gw.send({"12", "1", "$id:10", "0", "0", "1", "1.0", "1"});
  EXPECT_TRUE(cap.wait_for("Market depth stream ended for AAPL", 5000ms));
  ASSERT_TRUE(gw.wait_for_event("closed"));
  // Cleared once the stream has ended.
  EXPECT_FALSE(stream.depth_active->load());
  EXPECT_EQ(lines(cap).back(), "WARN Market depth stream ended for AAPL");
  // "field 6" counts from 0: in {"12","1","$id","0","0","1","bad","1"} the entry "bad" is at index
  // 6.
  EXPECT_EQ(last_lines(cap, 7), (std::vector<std::string>{
                      "INFO Subscribing to market depth for AAPL (10 rows, smart_depth=true)",
                      "INFO Market depth subscription active for AAPL",
                      "WARN Depth notice for AAPL: Exchanges - Depth: IEX; Top: BYX",
                      "WARN Depth error for AAPL: TWS error 317: Market depth data has been RESET",
                      "WARN Depth error for AAPL: market depth: field 6 is not a number",
                      "DEBUG Depth receiver dropped for AAPL",
                      "WARN Market depth stream ended for AAPL",
                  }));
  // The request as sent, the cancel on release, then the close once the last copy was gone.
  const auto req = gw.messages("10").at(0);
  // The request id at index 2 is chosen by the client, so it is read back from the message itself;
  // the cancel below carries the same id.
  EXPECT_EQ(req, (std::vector<std::string>{"10", "5", req[2], "0", "AAPL", "STK", "", "0.0", "", "", "SMART", "", "USD",
                                           "", "", "10", "1", ""}));
  EXPECT_EQ(gw.messages("11"), (std::vector<std::vector<std::string>>{{"11", "1", req[2], "1"}}));
}

TEST(IbkrStreams, RequestsTheGatewayCannotServeFail) {
  // Version 130 has neither smart depth (146) nor tick-by-tick data (137).
  Gateway gw(json{{"server_version", 130}});
  olog::Capture cap;
  rt::Runtime runtime(2);
  with_client(gw, [&](ibkr::BrokerClient client) -> rt::Awaitable<void> {
    auto depth = co_await ibkr::subscribe_depth(client, "AAPL", 10);
    auto trades = co_await ibkr::subscribe_trades(client, "AAPL");
    auto d = co_await recv_within(depth.depth_rx);
    auto t = co_await recv_within(trades);
    EXPECT_FALSE(d.timed_out || d.item);
    EXPECT_FALSE(t.timed_out || t.item);
    EXPECT_FALSE(depth.depth_active->load());
  });
  // Each failure is logged once; no stream started, so no "stream ended" line follows and no depth
  // request is sent.
  EXPECT_EQ(cap.find("Failed to subscribe to market depth for AAPL: ").size(), 1u);
  EXPECT_EQ(cap.find("Failed to subscribe to trades for AAPL: ").size(), 1u);
  EXPECT_TRUE(cap.find("stream ended").empty());
  EXPECT_TRUE(gw.messages("10").empty());
}

TEST(IbkrTrades, TradesErrorsAndReceiverDropped) {
  // Replies to the trade request: three trades and one broker notice. Their sizes 100, 99.99 and
  // "nan" come out as 100, 99 and 0.
  Gateway gw(json{{"replies",
                   {{"97",
                     {reply({"99", "$id", "2", "1700000000", "187.5", "100", "0", "E", ""}),
                      reply({"4", "2", "$id", "2106", "HMDS data farm connection is OK", ""}),
                      reply({"99", "$id", "2", "1700000005", "187.25", "99.99", "2", "NASDAQ", " I"}),
                      reply({"99", "$id", "1", "1699920030", "1", "nan", "0", "", ""})}}}}});
  olog::Capture cap;
  rt::Runtime runtime(3);
  with_client(gw, [&](ibkr::BrokerClient client) -> rt::Awaitable<void> {
    auto rx = co_await ibkr::subscribe_trades(client, "AAPL");
    const auto got = co_await recv_n(rx, 3);
    EXPECT_EQ(got.size(), 3u);
    if (got.size() != 3) co_return;
    EXPECT_EQ(got[0].time, "22:13:20");
    EXPECT_EQ(got[0].price, 187.5);
    EXPECT_EQ(got[0].size, 100);
    EXPECT_EQ(got[0].exchange, "E");
    EXPECT_EQ(got[1].time, "22:13:25");
    EXPECT_EQ(got[1].size, 99);
    // 1699920030 is 30 s past the midnight used in the time test, so the text starts "00:00:".
    EXPECT_EQ(got[2].time.substr(0, 6), "00:00:");
    EXPECT_EQ(got[2].size, 0);
    rx.reset();
  });
  // Sent after the reset, this trade makes the task log the dropped receiver, cancel with message
  // 98 and end.
  gw.send({"99", "$id:97", "2", "1700000010", "1", "1", "0", "E", ""});
  EXPECT_TRUE(cap.wait_for("Trade tick stream ended for AAPL", 5000ms));
  EXPECT_EQ(last_lines(cap, 5), (std::vector<std::string>{"INFO Subscribing to tick-by-tick trades for AAPL",
                                            "INFO Trade tick subscription active for AAPL",
                                            "WARN Trade tick error for AAPL: TWS error 2106: HMDS data farm connection is OK",
                                            "DEBUG Trade receiver dropped for AAPL",
                                            "WARN Trade tick stream ended for AAPL"}));
  ASSERT_TRUE(gw.wait_for_message("98"));
  const auto req = gw.messages("97").at(0);
  EXPECT_EQ(req, (std::vector<std::string>{"97", req[1], "0", "AAPL", "STK", "", "0.0", "", "", "SMART", "", "USD", "",
                                           "", "AllLast", "0", "0"}));
  EXPECT_EQ(gw.messages("98").at(0), (std::vector<std::string>{"98", req[1]}));
}

TEST(IbkrRtVolume, VolumeAndVwapTicksOthersIgnored) {
  // Only the size tick of type 8 and the type-48 string ticks with a readable fifth field become
  // updates. The size tick of type 0, the type-45 tick and the short VWAP texts give none. The
  // tick whose type is "x" is logged as an error.
  Gateway gw(json{{"replies",
                   {{"1",
                     {reply({"58", "1", "$id", "1"}), reply({"81", "$id", "0.01", "9c0001", "3"}),
                      reply({"1", "6", "$id", "4", "187.5", "100", "0"}), reply({"2", "6", "$id", "8", "1234567"}),
                      reply({"2", "6", "$id", "0", "300"}),
                      reply({"4", "2", "$id", "10167", "Displaying delayed market data", ""}),
                      reply({"46", "6", "$id", "48", "185.50;100;1700000000123;12345678;187.4321;true"}),
                      reply({"46", "6", "$id", "48", "1;2;3;4"}), reply({"46", "6", "$id", "48", "1;2;3;4;;true"}),
                      reply({"46", "6", "$id", "45", "1700000000"}), reply({"46", "6", "$id", "48", "1;2;3;4;187.5"}),
                      reply({"2", "6", "$id", "x", "1"})}}}}});
  olog::Capture cap;
  rt::Runtime runtime(3);
  with_client(gw, [&](ibkr::BrokerClient client) -> rt::Awaitable<void> {
    auto rx = co_await ibkr::subscribe_rtvolume(client, "AAPL");
    std::vector<std::pair<double, double>> got;
    const auto updates = co_await recv_n(rx, 3);
    for (const auto& u : updates) got.emplace_back(u.total_volume, u.vwap);
    // Each update fills one of the two values and leaves the other at 0.0.
    EXPECT_EQ(got, (std::vector<std::pair<double, double>>{{1234567.0, 0.0}, {0.0, 187.4321}, {0.0, 187.5}}));
    rx.reset();
  });
  EXPECT_TRUE(cap.wait_for("RT Volume tick error for AAPL: tick size: field 3 is not a number", 5000ms));
  // Sent after the reset, this size tick makes the task see the dropped receiver and send the
  // cancel, message 2.
  gw.send({"2", "6", "$id:1", "8", "2000000"});
  EXPECT_TRUE(cap.wait_for("RT Volume stream ended for AAPL", 5000ms));
  EXPECT_EQ(last_lines(cap, 5), (std::vector<std::string>{"INFO Subscribing to RT Volume for AAPL",
                                            "INFO RT Volume subscription active for AAPL",
                                            "WARN RT Volume tick error for AAPL: tick size: field 3 is not a number",
                                            "DEBUG Volume receiver dropped for AAPL",
                                            "WARN RT Volume stream ended for AAPL"}));
  ASSERT_TRUE(gw.wait_for_message("2"));
  const auto req = gw.messages("1").at(0);
  EXPECT_EQ(req, (std::vector<std::string>{"1", "11", req[2], "0", "AAPL", "STK", "", "0.0", "", "", "SMART", "", "USD",
                                           "", "", "0", "233", "0", "0", ""}));
  EXPECT_EQ(gw.messages("2").at(0), (std::vector<std::string>{"2", "2", req[2]}));
}

TEST(IbkrRtVolume, VwapReceiverDroppedHasItsOwnLine) {
  Gateway gw(json::object());
  olog::Capture cap;
  rt::Runtime runtime(3);
  with_client(gw, [&](ibkr::BrokerClient client) -> rt::Awaitable<void> {
    auto rx = co_await ibkr::subscribe_rtvolume(client, "AAPL");
    rx.reset();
  });
  EXPECT_TRUE(gw.wait_for_message("1"));
  EXPECT_TRUE(cap.wait_for("RT Volume subscription active for AAPL", 5000ms));
  // A string tick with a readable VWAP (5 here) is what meets the dropped receiver, so the drop is
  // logged by the VWAP path under its own text.
  gw.send({"46", "6", "$id:1", "48", "1;2;3;4;5;x"});
  EXPECT_TRUE(cap.wait_for("RT Volume stream ended for AAPL", 5000ms));
  EXPECT_EQ(cap.count(olog::Level::debug, "RtVolume receiver dropped for AAPL"), 1u);
}

// One contract record in answer to message 9; only the long name, industry and category vary, at
// the positions the lookup reads.
json contract_record(std::string long_name, std::string industry, std::string category) {
  return reply({"10", "$id", "AAPL", "STK", "", "", "0", "", "SMART", "USD", "AAPL", "NMS", "NMS", "265598", "0.01", "",
                "LMT", "SMART", "1", "0", long_name, "NASDAQ", "", industry, category, "Computers", "US/Eastern", "",
                "", "", "", "0", "1", "", "", "", "", "COMMON", "0.0001", "0.0001", "100", "0"});
}

TEST(IbkrCompanyInfo, RecordsEmptyAnswerAndErrors) {
  struct Case {
    std::string name;
    json replies;
    orvanta::CompanyInfo want;
    std::string line;
  };
  const json end = reply({"52", "1", "$id"});
  // With two records, the first record's values are used. An end with no record gives no info and
  // a warning. A broker error, or a close before the end message, also gives none, with the cause
  // in the warning.
  const std::vector<Case> cases{
      {"two records", json{contract_record("APPLE INC", "Technology", "Computers"), contract_record("B", "C", "D"), end},
       orvanta::CompanyDetails{"APPLE INC", "Technology", "Computers"}, "INFO AAPL: APPLE INC | Technology / Computers"},
      {"empty texts", json{contract_record("", "", ""), end}, orvanta::CompanyDetails{"", "", ""}, "INFO AAPL:  |  / "},
      {"no records", json{end}, std::nullopt, "WARN No contract details found for AAPL"},
      {"broker error",
       json{reply({"4", "2", "$id", "200", "No security definition has been found for the request", ""})},
       std::nullopt,
       "WARN Failed to fetch contract details for AAPL: TWS error 200: No security definition has been found for the "
       "request"},
      {"broken off", json{contract_record("A", "B", "C"), json{{"close", true}}}, std::nullopt,
       "WARN Failed to fetch contract details for AAPL: connection to the gateway closed before the end of the "
       "contract details"},
  };
  for (const auto& c : cases) {
    Gateway gw(json{{"replies", {{"9", c.replies}}}});
    olog::Capture cap;
    rt::Runtime runtime(2);
    with_client(gw, [&](ibkr::BrokerClient client) -> rt::Awaitable<void> {
      auto info = co_await ibkr::fetch_company_info(client, "AAPL");
      EXPECT_EQ(info.has_value(), c.want.has_value()) << c.name;
      if (info && c.want) {
        EXPECT_EQ(info->long_name, c.want->long_name) << c.name;
        EXPECT_EQ(info->industry, c.want->industry) << c.name;
        EXPECT_EQ(info->category, c.want->category) << c.name;
      }
    });
    const auto l = lines(cap);
    EXPECT_EQ(l.back(), c.line) << c.name;
    EXPECT_EQ(l.size(), 3u) << c.name;  // two connect lines and the lookup's
  }
}

}  // namespace
