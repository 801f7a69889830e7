// The trade, RT-volume, company, status and LULD tasks on their own channels.

#include "core/feed_tasks.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "orvanta/rt/channel.hpp"
#include "orvanta/rt/watch.hpp"
#include "support/app_fixture.hpp"

namespace orvanta_gui {
namespace {

using namespace std::chrono_literals;
namespace rt = orvanta::rt;
using test_support::read;
using test_support::run;
using test_support::write;

// This is how long the test waits after a task ends before it checks that no late event came; it
// shows absence only within this window.
constexpr auto kQuiet = 300ms;

// The items go to run as one coroutine that awaits each send in turn and stops at the first
// refused send, so items after a closed channel are dropped without error.
template <class T>
void queue(rt::Sender<T>& tx, std::vector<T> items) {
  run([](rt::Sender<T>& s, std::vector<T> v) -> rt::Awaitable<void> {
    for (auto& item : v) {
      auto sent = co_await s.send(std::move(item));
      if (!sent) co_return;
    }
  }(tx, std::move(items)));
}

// Polls every 5 ms until the task reports finished or the deadline passes; with t = 5s that is at
// most about a thousand checks. False means the task was still running.
bool ends_within(const rt::TaskHandle& task, std::chrono::milliseconds t) {
  const auto deadline = std::chrono::steady_clock::now() + t;
  while (!task.is_finished()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The stop watch starts false, and each task gets its own receiver clone, so one send on stop
// reaches every task spawned from it.
class FeedTasks : public ::testing::Test, protected test_support::AppFixture {
 protected:
  rt::Watch<bool> stop = rt::watch(false);
};

// Each case starts from total_volume 100 and vwap 10, so a figure that was ignored shows as that
// starting value. For example, {1500, 0} stores volume 1500 but keeps vwap 10, while NaN and -1
// are ignored.
TEST_F(FeedTasks, RtVolumeStoresOnlyFiguresAboveZero) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    orvanta::RtVolumeUpdate update;
    double volume, vwap;
  };
  const Case cases[] = {
      {{0.0, 12.5}, 100.0, 12.5}, {{-1.0, -1.0}, 100.0, 10.0}, {{kNaN, 5.0}, 100.0, 5.0},
      {{1500.0, 0.0}, 1500.0, 10.0}, {{2000.0, 11.0}, 2000.0, 11.0}, {{kNaN, kNaN}, 100.0, 10.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.update.total_volume << ", " << c.update.vwap);
    write(state->total_volume, 100.0);
    write(state->vwap, 10.0);
    // A fresh channel and task per case, so an update from an earlier case cannot reach the state.
    auto [tx, rx] = rt::channel<orvanta::RtVolumeUpdate>(4);
    auto task = rt::spawn(ws_rtvolume_background(state, std::move(rx), stop.receiver.clone()));
    queue(tx, {c.update});
    tx.reset();  // closed: the task ends after the queued item
    ASSERT_TRUE(ends_within(task, 5s));
    EXPECT_EQ(read(state->total_volume), c.volume);
    EXPECT_EQ(read(state->vwap), c.vwap);
  }
  // The RT-volume task only writes shared state and emits no events.
  EXPECT_EQ(app->size(), 0u);
}

TEST_F(FeedTasks, TradesInOrderAndAStopLeavesQueuedOnesUnread) {
  auto [tx, rx] = rt::channel<orvanta::TradeUpdate>(1000);
  auto task = rt::spawn(ws_trades_background(app, std::move(rx), stop.receiver.clone()));
  // Sending false wakes the task's watch, but the task must go on running; only true stops it.
  stop.sender.send(false);  // a change to false goes on waiting
  queue(tx, {{"09:30:00", 10.5, 100, "ARCA"}, {"09:30:01", std::numeric_limits<double>::quiet_NaN(), 7, ""}});
  ASSERT_TRUE(app->wait_for("trade-update", 5s, 2));
  EXPECT_EQ(app->payloads("trade-update"),
            (std::vector<std::string>{R"({"time":"09:30:00","price":10.5,"size":100,"exchange":"ARCA"})",
                                      R"({"time":"09:30:01","price":null,"size":7,"exchange":""})"}));
  // After both trades the task is still running, because the channel stays open and no stop was
  // set.
  EXPECT_FALSE(task.is_finished());
  stop.sender.send(true);
  ASSERT_TRUE(ends_within(task, 5s));

  // A second task started with the stop already set and a hundred trades waiting.
  auto [tx2, rx2] = rt::channel<orvanta::TradeUpdate>(1000);
  // The hundred trades are queued before the task starts, and the stop is already true, so none of
  // them may be emitted: the count stays at the two from the first task.
  queue(tx2, std::vector<orvanta::TradeUpdate>(100, {"t", 1.0, 1, "X"}));
  auto second = rt::spawn(ws_trades_background(app, std::move(rx2), stop.receiver.clone()));
  ASSERT_TRUE(ends_within(second, 5s));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(app->events("trade-update").size(), 2u);
  // The ended task has dropped its receiver, which the sender still holding the unread trades sees
  // as a closed channel.
  EXPECT_TRUE(tx2.is_closed());
}

TEST_F(FeedTasks, CompanyTriplesReplaceEachOtherAndAnEmptyItemEndsTheTask) {
  auto [tx, rx] = rt::channel<orvanta::CompanyInfo>(4);
  auto task = rt::spawn(ws_info_background(app, state, std::move(rx), stop.receiver.clone()));
  // CompanyDetails{} is an empty triple, not an absent one: it is emitted and stored, replacing
  // the first triple, unlike the std::nullopt sent later.
  queue(tx, {orvanta::CompanyDetails{"Acme Corp", "Tools", "Hardware"}, orvanta::CompanyDetails{}});
  ASSERT_TRUE(app->wait_for("company-info", 5s, 2));
  EXPECT_EQ(app->payloads("company-info"),
            (std::vector<std::string>{R"({"long_name":"Acme Corp","industry":"Tools","category":"Hardware"})",
                                      R"({"long_name":"","industry":"","category":""})"}));
  EXPECT_EQ(read(state->company_info), CompanyInfoPayload{});
  // No triple: the task ends and a later triple is never read.
  queue(tx, {std::nullopt, orvanta::CompanyDetails{"Late", "x", "y"}});
  ASSERT_TRUE(ends_within(task, 5s));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(app->events("company-info").size(), 2u);
  EXPECT_EQ(read(state->company_info), CompanyInfoPayload{});

  // The first item without a triple: nothing stored, nothing emitted.
  write(state->company_info, std::optional<CompanyInfoPayload>());
  auto [tx2, rx2] = rt::channel<orvanta::CompanyInfo>(4);
  queue(tx2, {std::nullopt});
  auto second = rt::spawn(ws_info_background(app, state, std::move(rx2), stop.receiver.clone()));
  ASSERT_TRUE(ends_within(second, 5s));
  EXPECT_FALSE(read(state->company_info).has_value());
  EXPECT_EQ(app->events("company-info").size(), 2u);
}

TEST_F(FeedTasks, StatusTextsAreEmittedAsJsonStrings) {
  auto [tx, rx] = rt::channel<std::string>(16);
  auto task = rt::spawn(ws_status_background(app, std::move(rx), stop.receiver.clone()));
  // Both texts pass through the JSON string form: the quote and line break are escaped, and the
  // empty text is still emitted as "".
  queue(tx, {"Depth halted \"LULD\"\nwait", ""});
  ASSERT_TRUE(app->wait_for("depth-status", 5s, 2));
  EXPECT_EQ(app->payloads("depth-status"), (std::vector<std::string>{R"("Depth halted \"LULD\"\nwait")", R"("")"}));
  // Closing the sender alone ends the status task; no stop is needed.
  tx.reset();
  EXPECT_TRUE(ends_within(task, 5s));
}

TEST_F(FeedTasks, LuldAnnouncesItsFeedOnlyWhenEnabledAndAlwaysItsEnd) {
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "enabled" : "disabled");
    app->clear();
    // luld_enabled decides whether the task announces its feed as connected at the start;
    // state->luld_connected follows that choice while the task runs.
    write(state->luld_enabled, enabled);
    // Each round gets its own watch, so the stop sent in the enabled round cannot reach the
    // disabled round's task.
    auto luld_stop = rt::watch(false);
    auto [tx, rx] = rt::channel<orvanta::LuldUpdate>(50);
    auto task = rt::spawn(luld_multiplexed_background(app, "ABAT", state, std::move(rx), luld_stop.receiver.clone()));
    // The infinite limit_up shows up as null in the second expected update.
    queue(tx, {{5.5, 4.5}, {std::numeric_limits<double>::infinity(), 4.0}});
    ASSERT_TRUE(app->wait_for("luld-update", 5s, 2));
    EXPECT_EQ(read(state->luld_connected), enabled);
    // There are two ways to end, a stop signal or a closed channel; both must emit connected false
    // last and leave luld_connected false.
    if (enabled) {
      luld_stop.sender.send(true);
    } else {
      tx.reset();  // ends by itself
    }
    ASSERT_TRUE(ends_within(task, 5s));
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& e : app->events()) seen.emplace_back(e.name, e.payload);
    std::vector<std::pair<std::string, std::string>> want;
    if (enabled) want.emplace_back("luld-connection-status", R"({"connected":true})");
    want.emplace_back("luld-update", R"({"symbol":"ABAT","limit_up":5.5,"limit_down":4.5,"indicator":null})");
    want.emplace_back("luld-update", R"({"symbol":"ABAT","limit_up":null,"limit_down":4.0,"indicator":null})");
    want.emplace_back("luld-connection-status", R"({"connected":false})");
    EXPECT_EQ(seen, want);
    EXPECT_FALSE(read(state->luld_connected));
  }
}

// An aborted task stops where it waits and emits nothing further.
TEST_F(FeedTasks, AbortedLuldTaskSkipsItsEndStep) {
  // Enabled so that the task emits its start status; waiting for that event shows the task is
  // running before it is aborted.
  write(state->luld_enabled, true);
  auto luld_stop = rt::watch(false);
  auto [tx, rx] = rt::channel<orvanta::LuldUpdate>(50);
  auto task = rt::spawn(luld_multiplexed_background(app, "ABAT", state, std::move(rx), luld_stop.receiver.clone()));
  ASSERT_TRUE(app->wait_for("luld-connection-status", 5s));
  task.abort();
  // Joining through run waits until the aborted task is really gone, before any events are
  // counted.
  run(task.join());
  std::this_thread::sleep_for(kQuiet);
  // Only the start announcement is there: the abort skipped the closing connected-false status
  // that a stop or a closed channel produces.
  EXPECT_EQ(app->size(), 1u);
  // The aborted task has also dropped its receiver, so the sender sees the channel closed.
  EXPECT_TRUE(tx.is_closed());
}

}  // namespace
}  // namespace orvanta_gui
