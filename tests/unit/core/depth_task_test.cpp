// The depth task on its own channel: what it applies, when it emits, and how it ends.

#include "core/depth_task.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "orvanta/log/capture.hpp"
#include "orvanta/rt/channel.hpp"
#include "orvanta/rt/watch.hpp"
#include "support/app_fixture.hpp"

namespace orvanta_gui {
namespace {

using namespace std::chrono_literals;
namespace rt = orvanta::rt;
using orvanta::DepthOperation;
using orvanta::DepthUpdate;
using orvanta::Side;
using Ordered = nlohmann::ordered_json;

// Room for several ticks on a loaded machine.
constexpr auto kQuiet = 450ms;

// Builds one depth row; the operation defaults to Update.
DepthUpdate row(Side side, std::int32_t position, double price, std::int64_t size, std::string exchange,
                DepthOperation op = DepthOperation::Update) {
  return DepthUpdate{.exchange = std::move(exchange), .price = price, .size = size, .position = position,
                     .side = side, .operation = op};
}
// A removal sets only the side, position and Delete operation; price, size and exchange keep their
// defaults.
DepthUpdate removal(Side side, std::int32_t position) {
  DepthUpdate u;
  u.position = position;
  u.side = side;
  u.operation = DepthOperation::Delete;
  return u;
}

// Builds an expected level with its keys in payload order. ordered_json keeps insertion order, so
// dumped strings can be compared directly.
Ordered level(double price, std::int64_t total, std::vector<std::pair<std::string, std::int64_t>> exchanges) {
  Ordered j;
  j["price"] = price;
  j["total_size"] = total;
  j["exchanges"] = Ordered::array();
  for (auto& [name, size] : exchanges) j["exchanges"].push_back(Ordered::array({name, size}));
  return j;
}

class DepthTask : public ::testing::Test, protected test_support::AppFixture {
 protected:
  // The symbol is set so that the end-of-stream status names ABAT.
  DepthTask() { test_support::write(state->symbol, std::optional<std::string>("ABAT")); }

  /// Queues updates; the channel has room for the 1000 that one test queues before the start.
  void queue(std::vector<DepthUpdate> updates) {
    // Sends the updates in order and stops at the first send that fails, which happens once the
    // channel is closed.
    test_support::run([](rt::Sender<DepthUpdate>& tx, std::vector<DepthUpdate> u) -> rt::Awaitable<void> {
      for (auto& d : u) {
        auto sent = co_await tx.send(std::move(d));
        if (!sent) co_return;
      }
    }(channel.sender, std::move(updates)));
  }
  // The receiver is moved into the task, so start works once per test; OneSidedCrossedAndOddPrices
  // guards its call with `if (!task)`.
  void start() { task = rt::spawn(ws_depth_background(app, state, std::move(channel.receiver), stop.receiver.clone())); }
  bool ends_within(std::chrono::milliseconds t) {
    const auto deadline = std::chrono::steady_clock::now() + t;
    while (!task.is_finished()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  std::vector<std::string> depth_updates() const { return app->payloads("depth-update"); }
  std::optional<test_support::RecordedEvent> wait_depth(std::size_t n) { return app->wait_for("depth-update", 5s, n); }

  // Every test must leave no running task: stop is signalled, and the task has 5 s to end.
  void TearDown() override {
    stop.sender.send(true);
    EXPECT_TRUE(ends_within(5s));
  }

  // A capacity of 1000 matches the largest queue made before start, so queue never waits on the
  // task.
  rt::Channel<DepthUpdate> channel = rt::channel<DepthUpdate>(1000);
  rt::Watch<bool> stop = rt::watch(false);
  rt::TaskHandle task;
  orvanta::log::Capture log;
};

// A thousand updates queued before the first tick give one emission that counts them all, and
// the payload is the exact ledger; then display-depth changes alone emit, once per change, with
// the statistics advanced each time.
TEST_F(DepthTask, LedgerAndDepthChanges) {
  std::vector<DepthUpdate> u;
  // 990 inserts at bid position 0 with sizes 1 to 990. The expected ledger holds a single ARCA
  // entry of 990 at 10.00.
  for (int i = 0; i < 990; ++i) u.push_back(row(Side::Bid, 0, 10.00, i + 1, "ARCA", DepthOperation::Insert));
  u.push_back(row(Side::Bid, 1, 10.00, 200, "NSDQ"));
  u.push_back(row(Side::Bid, 2, 9.99, 300, "BATS"));
  u.push_back(row(Side::Ask, 0, 10.02, 400, "ARCA"));
  u.push_back(row(Side::Ask, 1, 10.05, 100, "EDGX"));
  u.push_back(removal(Side::Ask, 7));                     // absent: counted, changes nothing
  u.push_back(row(Side::Bid, 3, 9.50, 50, "X"));
  u.push_back(removal(Side::Bid, 3));
  u.push_back(row(Side::Ask, 2, 10.10, 0, "Z"));          // size 0 removes (nothing there)
  u.push_back(row(Side::Bid, 4, 9.98, 10, "Y", DepthOperation::Insert));
  // An Insert and then an Update at position 4 leave Y at 20.
  u.push_back(row(Side::Bid, 4, 9.98, 20, "Y"));
  ASSERT_EQ(u.size(), 1000u);
  queue(std::move(u));
  // Volume and VWAP stored before start are copied into the payload as they are.
  test_support::write(state->total_volume, 1500.5);
  test_support::write(state->vwap, 12.25);
  start();

  ASSERT_TRUE(wait_depth(1));
  std::this_thread::sleep_for(kQuiet);
  // All 1000 updates were queued before the first tick, so they produce exactly one emission.
  ASSERT_EQ(depth_updates().size(), 1u);

  // Bids total 1190 + 300 + 20 = 1510 and asks 400 + 100 = 500, so the imbalance is 1010 / 2010
  // and the pressure is 1510 / 500.
  const double imbalance = (1510.0 - 500.0) / 2010.0;
  Ordered first;
  first["bids"] = Ordered::array({level(10.00, 1190, {{"ARCA", 990}, {"NSDQ", 200}}),
                                  level(9.99, 300, {{"BATS", 300}}), level(9.98, 20, {{"Y", 20}})});
  first["asks"] = Ordered::array({level(10.02, 400, {{"ARCA", 400}}), level(10.05, 100, {{"EDGX", 100}})});
  first["spread"] = 10.02 - 10.00;
  first["best_bid"] = 10.00;
  first["best_ask"] = 10.02;
  first["update_count"] = 1000;
  first["pressure"] = 1510.0 / 500.0;
  first["pressure_z"] = nullptr;
  first["cum100"] = imbalance;
  first["cum20"] = imbalance;
  first["cum5"] = imbalance;
  first["upticks"] = 0;
  first["downticks"] = 0;
  first["total_volume"] = 1500.5;
  first["vwap"] = 12.25;
  EXPECT_EQ(depth_updates()[0], first.dump());

  // Depth 1: levels cut, best prices and spread from the whole book.
  test_support::write(state->depth, std::uint64_t{1});
  // At depth 1 only the top level of each side is shown, so pressure is 1190 / 400. cum5 adds the
  // imbalance (1190 - 400) / 1590, while best prices and spread still come from the whole book.
  state->depth_changed.store(true);
  ASSERT_TRUE(wait_depth(2));
  auto second = Ordered::parse(depth_updates()[1]);
  EXPECT_EQ(second["bids"].size(), 1u);
  EXPECT_EQ(second["asks"].size(), 1u);
  EXPECT_EQ(second["best_bid"], 10.00);
  EXPECT_EQ(second["spread"], 10.02 - 10.00);
  EXPECT_EQ(second["update_count"], 1000);
  EXPECT_EQ(second["pressure"], 1190.0 / 400.0);
  EXPECT_EQ(second["cum5"], imbalance + (1190.0 - 400.0) / 1590.0);

  // Depth 0: no levels, so pressure 1.0 and the imbalance windows stand still.
  test_support::write(state->depth, std::uint64_t{0});
  // At depth 0 no levels are shown. Pressure falls back to 1.0 and cum5 does not move, but
  // best_ask still comes from the full book.
  state->depth_changed.store(true);
  ASSERT_TRUE(wait_depth(3));
  auto third = Ordered::parse(depth_updates()[2]);
  EXPECT_EQ(third["bids"], Ordered::array());
  EXPECT_EQ(third["asks"], Ordered::array());
  EXPECT_EQ(third["best_ask"], 10.02);
  EXPECT_EQ(third["pressure"], 1.0);
  EXPECT_EQ(third["cum5"], second["cum5"]);
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(depth_updates().size(), 3u);
  // The task clears depth_changed after emitting, so no further ladder follows.
  EXPECT_FALSE(state->depth_changed.load());
}

TEST_F(DepthTask, NothingChangedNothingEmitted) {
  // With no updates and no depth change, not a single event is emitted.
  start();
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(app->size(), 0u);
  // A removal of an absent row still counts as a change.
  queue({removal(Side::Bid, 3)});
  auto e = wait_depth(1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->payload,
            R"({"bids":[],"asks":[],"spread":null,"best_bid":null,"best_ask":null,"update_count":1,)"
            R"("pressure":1.0,"pressure_z":null,"cum100":0.0,"cum20":0.0,"cum5":0.0,"upticks":0,)"
            R"("downticks":0,"total_volume":0.0,"vwap":0.0})");
}

// Expected values of one case, compared as dumped JSON text. Pressure is compared as a double.
struct BookCase {
  const char* what;
  std::vector<DepthUpdate> updates;
  const char* bids;
  const char* spread;
  const char* best_bid;
  double pressure;
};

TEST_F(DepthTask, OneSidedCrossedAndOddPrices) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Asks only gives pressure 0.0 (0 / 100). Crossed gives the negative spread 10.00 - 10.05, with
  // its floating error visible in the text. A NaN price deletes the row. An infinite bid is shown
  // as null, leaves best_bid and spread null, and gives pressure 100 / 50 = 2.0.
  const BookCase cases[] = {
      {"asks only", {row(Side::Ask, 0, 5.0, 100, "A")}, "[]", "null", "null", 0.0},
      {"crossed", {row(Side::Bid, 0, 10.05, 100, "A"), row(Side::Ask, 0, 10.00, 100, "B")},
       R"([{"price":10.05,"total_size":100,"exchanges":[["A",100]]}])", "-0.05000000000000071", "10.05", 1.0},
      {"NaN price removes the row",
       {row(Side::Bid, 0, 10.0, 100, "A"), row(Side::Bid, 0, std::numeric_limits<double>::quiet_NaN(), 100, "A")},
       "[]", "null", "null", 1.0},
      {"infinite bid",
       {row(Side::Bid, 0, kInf, 100, "A"), row(Side::Ask, 0, 10.0, 50, "B")},
       R"([{"price":null,"total_size":100,"exchanges":[["A",100]]}])", "null", "null", 2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    app->clear();
    // The book is reset for each case while the same task keeps running.
    test_support::write(state->book, orvanta::L2Book("ABAT"));
    queue(c.updates);
    if (!task) start();
    auto e = app->wait_for("depth-update", 5s);
    ASSERT_TRUE(e);
    // Updates sent from this thread may straddle a tick: the last emission holds them all.
    const auto want = c.updates.size();
    auto j = Ordered::parse(e->payload);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (j["update_count"].get<std::size_t>() < want && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      j = Ordered::parse(depth_updates().back());
    }
    EXPECT_EQ(j["update_count"].get<std::size_t>(), want);
    EXPECT_EQ(j["bids"].dump(), c.bids);
    EXPECT_EQ(j["spread"].dump(), c.spread);
    EXPECT_EQ(j["best_bid"].dump(), c.best_bid);
    EXPECT_EQ(j["pressure"].get<double>(), c.pressure);
  }
}

TEST_F(DepthTask, ClosedChannelAnnouncesTheEndOnce) {
  // connected starts true, so the test can check that the end of the stream clears it.
  test_support::write(state->connected, true);
  start();
  queue({row(Side::Bid, 0, 1.0, 1, "A")});
  ASSERT_TRUE(wait_depth(1));
  // Dropping the only sender closes the channel, which ends the task.
  channel.sender.reset();
  ASSERT_TRUE(ends_within(5s));
  std::this_thread::sleep_for(kQuiet);
  auto events = app->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].name, "connection-status");
  // The end is announced once, as a status with connected false and protocol null.
  EXPECT_EQ(events[1].payload, R"({"connected":false,"symbol":"ABAT","ibkr_rows":7,"protocol":null})");
  EXPECT_FALSE(test_support::read(state->connected));
  EXPECT_EQ(log.count(orvanta::log::Level::info, "WS depth stream ended"), 1u);
}

// Stop first: with a thousand updates queued and the signal already true, none is applied.
TEST_F(DepthTask, StopWinsOverQueuedUpdatesAndEmitsNothing) {
  std::vector<DepthUpdate> u(1000, row(Side::Bid, 0, 1.0, 1, "A"));
  queue(std::move(u));
  // Stop is already true before start, so the task must end without applying any of the 1000
  // queued updates.
  stop.sender.send(true);
  start();
  ASSERT_TRUE(ends_within(5s));
  EXPECT_EQ(test_support::read(state->book).update_count, 0u);
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(app->size(), 0u);
  EXPECT_TRUE(channel.sender.is_closed());  // the task dropped its receiver
  EXPECT_EQ(log.count(orvanta::log::Level::info, "WS depth background task shutting down"), 1u);
}

TEST_F(DepthTask, SignalChangedToFalseKeepsRunningAndAGoneSenderStops) {
  start();
  // Setting the signal to false does not stop the task.
  stop.sender.send(false);
  queue({row(Side::Ask, 0, 2.0, 5, "A")});
  ASSERT_TRUE(wait_depth(1));
  EXPECT_FALSE(task.is_finished());
  // Dropping the stop sender ends the task without announcing a disconnect.
  stop.sender.reset();
  ASSERT_TRUE(ends_within(5s));
  EXPECT_EQ(app->events("connection-status").size(), 0u);
  stop = rt::watch(false);  // for TearDown
}

// A failed delivery still clears the change: the same state is not sent again every tick.
TEST_F(DepthTask, FailedEmissionIsNotRetried) {
  // Every emit fails, yet the change is cleared, so the count stays at one attempt.
  app->fail_emits(true);
  start();
  queue({row(Side::Ask, 0, 2.0, 5, "A")});
  ASSERT_TRUE(wait_depth(1));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(depth_updates().size(), 1u);
}

}  // namespace
}  // namespace orvanta_gui
