#include "orvanta/ibkr_client.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "orvanta/rt/runtime.hpp"
#include "orvanta/rt/watch.hpp"
#include "support/ibkr_test_util.hpp"
#include "support/refusing_port.hpp"

namespace ibkr_client = orvanta::ibkr_client;
using namespace test_support;

namespace {

std::optional<ibkr_client::BrokerFeed> subscribe(const orvanta::Args& args, rt::WatchReceiver<bool> stop,
                                                 bool skip_depth = false) {
  std::optional<ibkr_client::BrokerFeed> feed;
  rt::block_on([&]() -> rt::Awaitable<void> {
    auto r = co_await ibkr_client::subscribe("AAPL", args, std::move(stop), skip_depth);
    EXPECT_TRUE(r.has_value());
    if (r) feed.emplace(std::move(*r));
  }());
  return feed;
}

// One feed on its own gateway and run time, with the stop signal the test drives.
struct RunningFeed {
  explicit RunningFeed(json script = feed_script(), bool skip_depth = false) : gw(std::move(script)) {
    feed = subscribe(args_for(gw), stop.receiver.clone(), skip_depth);
  }
  Gateway gw;
  olog::Capture cap;
  rt::Runtime runtime{3};
  rt::Watch<bool> stop = rt::watch(false);
  std::optional<ibkr_client::BrokerFeed> feed;
};

// Ends every task of `feeds` feeds before the run time goes: a stop, then the gateway closes.
void wind_down(Gateway& gw, const olog::Capture& cap, rt::WatchSender<bool>& stop, std::size_t feeds) {
  if (stop) stop.send(true);
  for (std::size_t k = 0; k < feeds; ++k) gw.command({{"close", true}, {"conn", k}});
  EXPECT_TRUE(cap.wait_for("IBKR direct connection released for AAPL", 5000ms, feeds));
  EXPECT_TRUE(cap.wait_for("Trade tick stream ended for AAPL", 5000ms, feeds));
  EXPECT_TRUE(cap.wait_for("RT Volume stream ended for AAPL", 5000ms, feeds));
  std::this_thread::sleep_for(50ms);  // the tasks return after their last line
}

// Each stream task has its request in: a close before that would fail a request instead of
// ending a stream.
void all_streams_active(const RunningFeed& f) {
  EXPECT_TRUE(f.cap.wait_for("Market depth subscription active for AAPL", 5000ms));
  EXPECT_TRUE(f.cap.wait_for("Trade tick subscription active for AAPL", 5000ms));
  EXPECT_TRUE(f.cap.wait_for("RT Volume subscription active for AAPL", 5000ms));
  EXPECT_TRUE(f.gw.wait_for_message("9"));
}

// Every stream delivers, the info channel one item then its end; after the stop the connection
// stays open until the last stream task has ended, and each released request is cancelled first.
TEST(BrokerFeed, FeedsReleaseAndCloseAfterTheLastHandle) {
  RunningFeed f;
  ASSERT_TRUE(f.feed);
  rt::block_on([&]() -> rt::Awaitable<void> {
    auto d = co_await recv_within(f.feed->depth_rx);
    EXPECT_TRUE(d.item && d.item->price == 100.5);
    auto t = co_await recv_within(f.feed->trade_rx);
    EXPECT_TRUE(t.item && t.item->time == "22:13:20");
    auto v = co_await recv_within(f.feed->rtvol_rx);
    EXPECT_TRUE(v.item && v.item->total_volume == 5000.0);
    auto i = co_await recv_within(f.feed->info_rx);
    EXPECT_TRUE(i.item && *i.item && (*i.item)->long_name == "APPLE INC");
    auto end = co_await recv_within(f.feed->info_rx);
    EXPECT_FALSE(end.timed_out || end.item);
  }());
  const auto l = lines(f.cap);
  std::vector<std::string> subscriptions;
  for (const auto& x : l) {
    if (x.starts_with("INFO Subscribing")) subscriptions.push_back(x);
  }
  EXPECT_EQ(subscriptions, (std::vector<std::string>{"INFO Subscribing to market depth for AAPL (10 rows, smart_depth=true)",
                                                     "INFO Subscribing to tick-by-tick trades for AAPL",
                                                     "INFO Subscribing to RT Volume for AAPL"}));
  EXPECT_EQ(lines(f.cap, "orvanta::ibkr_client"), std::vector<std::string>{});

  f.stop.sender.send(false);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.cap.count(olog::Level::info, "IBKR direct connection released for AAPL"), 0u);
  f.stop.sender.send(true);
  EXPECT_TRUE(f.cap.wait_for("IBKR direct connection released for AAPL", 5000ms));
  EXPECT_FALSE(f.feed->depth_active->load());

  // The stream tasks still hold the connection although their receivers are gone.
  f.feed->depth_rx.reset();
  f.feed->trade_rx.reset();
  f.feed->rtvol_rx.reset();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.gw.count("closed"), 0u);
  f.gw.send({"12", "1", "$id:10", "0", "0", "1", "1", "1"});
  f.gw.send({"99", "$id:97", "2", "1700000001", "1", "1", "0", "E", ""});
  EXPECT_TRUE(f.cap.wait_for("Trade tick stream ended for AAPL", 5000ms));
  EXPECT_EQ(f.gw.count("closed"), 0u);  // the RT-volume task still holds it
  f.gw.send({"2", "6", "$id:1", "8", "6000"});
  ASSERT_TRUE(f.gw.wait_for_event("closed"));
  // Every cancel reached the gateway before the close.
  std::vector<std::string> tail;
  for (const auto& e : f.gw.events()) {
    if (e["event"] == "message") tail.push_back(e["fields"][0]);
    if (e["event"] == "closed") tail.push_back("closed");
  }
  ASSERT_GE(tail.size(), 4u);
  EXPECT_EQ(tail.back(), "closed");
  std::vector<std::string> cancels(tail.end() - 4, tail.end() - 1);
  std::sort(cancels.begin(), cancels.end());
  EXPECT_EQ(cancels, (std::vector<std::string>{"11", "2", "98"}));
}

TEST(BrokerFeed, ClosedSignalReleasesAndEarlyStopIsSeen) {
  Gateway gw(feed_script());
  olog::Capture cap;
  rt::Runtime runtime(3);
  {
    auto [stop_tx, stop_rx] = rt::watch(false);
    auto feed = subscribe(args_for(gw), stop_rx.clone());
    ASSERT_TRUE(feed);
    stop_tx.reset();
    EXPECT_TRUE(cap.wait_for("IBKR direct connection released for AAPL", 5000ms));
  }
  {
    // Set before the feed exists: seen as soon as the release task starts.
    auto [stop_tx, stop_rx] = rt::watch(false);
    auto rx = stop_rx.clone();
    stop_tx.send(true);
    auto feed = subscribe(args_for(gw), std::move(rx));
    ASSERT_TRUE(feed);
    EXPECT_TRUE(cap.wait_for("IBKR direct connection released for AAPL", 5000ms, 2));
    EXPECT_FALSE(feed->depth_active->load());
  }
  EXPECT_EQ(cap.count(olog::Level::info, "IBKR direct connection released for AAPL"), 2u);
  rt::WatchSender<bool> none;
  wind_down(gw, cap, none, 2);
}

TEST(BrokerFeed, SkipDepthMakesNoDepthRequest) {
  RunningFeed f(feed_script(), /*skip_depth=*/true);
  ASSERT_TRUE(f.feed);
  rt::block_on([&]() -> rt::Awaitable<void> {
    auto d = co_await recv_within(f.feed->depth_rx, 1s);
    EXPECT_FALSE(d.timed_out || d.item);  // closed at once
    auto t = co_await recv_within(f.feed->trade_rx);
    EXPECT_TRUE(t.item.has_value());
    auto i = co_await recv_within(f.feed->info_rx);
    EXPECT_TRUE(i.item && *i.item);
  }());
  EXPECT_TRUE(f.gw.messages("10").empty());
  EXPECT_TRUE(f.cap.find("market depth").empty());
  wind_down(f.gw, f.cap, f.stop.sender, 1);
}

TEST(BrokerFeed, GatewayClosingEndsEveryStream) {
  RunningFeed f;
  ASSERT_TRUE(f.feed);
  all_streams_active(f);
  f.gw.command({{"close", true}});
  EXPECT_TRUE(f.cap.wait_for("Market depth stream ended for AAPL", 5000ms));
  EXPECT_TRUE(f.cap.wait_for("Trade tick stream ended for AAPL", 5000ms));
  EXPECT_TRUE(f.cap.wait_for("RT Volume stream ended for AAPL", 5000ms));
  // The depth task clears the flag just after its line: seeing the line does not mean it ran.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (f.feed->depth_active->load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(f.feed->depth_active->load());
  wind_down(f.gw, f.cap, f.stop.sender, 1);
}

TEST(BrokerFeed, OversizedMessageClosesTheConnection) {
  RunningFeed f(json::object());
  ASSERT_TRUE(f.feed);
  all_streams_active(f);
  f.gw.command({{"raw_hex", "01000000"}});
  EXPECT_TRUE(f.cap.wait_for("Market depth stream ended for AAPL", 5000ms));
  EXPECT_TRUE(f.cap.wait_for("RT Volume stream ended for AAPL", 5000ms));
  EXPECT_EQ(f.cap.find("message length 16777216 exceeds").size(), 1u);
  wind_down(f.gw, f.cap, f.stop.sender, 1);
}

// A message of more fields than any real one (here the largest payload, all NULs) is refused
// the same way, before its fields are split out.
TEST(BrokerFeed, MessageOfTooManyFieldsClosesTheConnection) {
  RunningFeed f(json::object());
  ASSERT_TRUE(f.feed);
  all_streams_active(f);
  f.gw.command({{"nul_frame", 0xFFFFFF}});
  EXPECT_TRUE(f.cap.wait_for("Market depth stream ended for AAPL", 5000ms));
  EXPECT_TRUE(f.cap.wait_for("RT Volume stream ended for AAPL", 5000ms));
  EXPECT_EQ(f.cap.count(olog::Level::warn,
                        "closing the gateway connection: message of 16777215 fields exceeds the limit of 65536 fields"),
            1u);
  wind_down(f.gw, f.cap, f.stop.sender, 1);
}

TEST(BrokerFeed, FailedConnectStartsNothing) {
  olog::Capture cap;
  rt::Runtime runtime(2);
  test_support::RefusingPort refusing;
  auto args = orvanta::Args::defaults();
  args.host = "127.0.0.1";
  args.port = refusing.port();
  auto [stop_tx, stop_rx] = rt::watch(false);
  rt::block_on([&]() -> rt::Awaitable<void> {
    auto r = co_await ibkr_client::subscribe("AAPL", args, stop_rx.clone(), false);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().text.find("failed to connect to 127.0.0.1:"), 0u) << r.error().text;
    }
  }());
  EXPECT_EQ(lines(cap).size(), 1u);  // the connecting line alone
}

}  // namespace
