#include "orvanta/rt/channel.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "orvanta/rt/runtime.hpp"
#include "orvanta/rt/time.hpp"

namespace rt = orvanta::rt;
using namespace std::chrono_literals;

namespace {

TEST(Channel, DeliversInOrderThenReportsClosedOnceEverySenderIsGone) {
  rt::Runtime runtime(2);
  rt::block_on([]() -> rt::Awaitable<void> {
    auto [tx, rx] = rt::channel<int>(4);
    auto tx2 = tx;
    EXPECT_TRUE(co_await tx.send(1));
    EXPECT_TRUE(co_await tx2.send(2));
    tx.reset();
    EXPECT_TRUE(co_await tx2.send(3));
    tx2.reset();
    // Items queued before the last sender went are still delivered, then "closed".
    EXPECT_EQ(co_await rx.recv(), 1);
    EXPECT_EQ(co_await rx.recv(), 2);
    EXPECT_EQ(co_await rx.recv(), 3);
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  }());
}

TEST(Channel, SendToAGoneReceiverFailsAndGivesTheItemBack) {
  rt::Runtime runtime(2);
  rt::block_on([]() -> rt::Awaitable<void> {
    auto [tx, rx] = rt::channel<std::string>(1);
    EXPECT_TRUE(co_await tx.send("queued"));
    rx.reset();
    auto r = co_await tx.send("back");
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error(), "back");
    }
    EXPECT_TRUE(tx.is_closed());
  }());
}

TEST(Channel, SendWaitsWhileFullAndWakesWhenTheReceiverGoes) {
  rt::Runtime runtime(2);
  rt::block_on([]() -> rt::Awaitable<void> {
    auto [tx, rx] = rt::channel<int>(1);
    EXPECT_TRUE(co_await tx.send(1));
    std::atomic<int> outcome{0};
    auto blocked = rt::spawn([](rt::Sender<int> tx, std::atomic<int>& outcome) -> rt::Awaitable<void> {
      auto r = co_await tx.send(2);
      outcome = r ? 1 : (r.error() == 2 ? 2 : 3);
    }(tx, outcome));
    co_await rt::sleep(50ms);
    EXPECT_EQ(outcome.load(), 0) << "send must wait while the channel is full";
    rx.reset();
    co_await blocked.join();
    EXPECT_EQ(outcome.load(), 2) << "the waiting send must fail with its item";
  }());
}

TEST(Channel, FullChannelMakesRoomAsTheReceiverTakes) {
  rt::Runtime runtime(2);
  rt::block_on([]() -> rt::Awaitable<void> {
    auto [tx, rx] = rt::channel<int>(2);
    auto producer = rt::spawn([](rt::Sender<int> tx) -> rt::Awaitable<void> {
      for (int i = 0; i < 50; ++i) EXPECT_TRUE(co_await tx.send(int{i}));
    }(std::move(tx)));
    for (int i = 0; i < 50; ++i) {
      EXPECT_LE(rx.size(), 2u);
      EXPECT_EQ(co_await rx.recv(), i);
    }
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
    co_await producer.join();
  }());
}

// try_send takes what fits now and leaves the rest with the caller, untouched; FIFO across both
// ways of sending.
TEST(Channel, TrySendQueuesOnlyWhatFitsAndLeavesTheRestWithTheCaller) {
  rt::Runtime runtime(1);
  rt::block_on([]() -> rt::Awaitable<void> {
    using Try = rt::Sender<std::string>::TrySend;
    auto [tx, rx] = rt::channel<std::string>(2);
    std::string a = "a", b = "b", c = "c";
    EXPECT_EQ(tx.try_send(a), Try::Queued);
    EXPECT_TRUE(co_await tx.send("b0"));
    EXPECT_EQ(tx.try_send(c), Try::Full);
    EXPECT_EQ(c, "c") << "an item that does not fit stays with the caller";
    EXPECT_EQ(co_await rx.recv(), "a");
    EXPECT_EQ(tx.try_send(b), Try::Queued);
    EXPECT_EQ(co_await rx.recv(), "b0");
    EXPECT_EQ(co_await rx.recv(), "b");
    EXPECT_EQ(rx.size(), 0u);
    rx.reset();
    EXPECT_EQ(tx.try_send(c), Try::Closed);
    EXPECT_EQ(c, "c") << "a gone receiver gives the item back";
  }());
}

// A receiver woken by a try_send sees the item: the quick path wakes like send does.
TEST(Channel, TrySendWakesAWaitingReceiver) {
  rt::Runtime runtime(2);
  rt::block_on([]() -> rt::Awaitable<void> {
    auto [tx, rx] = rt::channel<int>(4);
    auto consumer = rt::spawn([](rt::Receiver<int> rx) -> rt::Awaitable<void> {
      EXPECT_EQ(co_await rx.recv(), 7);
      EXPECT_EQ(co_await rx.recv(), std::nullopt);
    }(std::move(rx)));
    co_await rt::sleep(20ms);  // the consumer waits
    int item = 7;
    EXPECT_EQ(tx.try_send(item), rt::Sender<int>::TrySend::Queued);
    tx.reset();
    co_await consumer.join();
  }());
}

// A task resumed by a wake-up holds the wake-ups it gives until it waits again: the consumer of
// a burst runs once, with the whole burst queued.
TEST(Channel, ABurstFromAWokenTaskReachesItsWaitingConsumerInOnePiece) {
  rt::Runtime runtime(1);
  rt::block_on([]() -> rt::Awaitable<void> {
    auto [go_tx, go_rx] = rt::channel<int>(1);
    auto [tx, rx] = rt::channel<int>(8);
    auto producer = rt::spawn([](rt::Receiver<int> go, rt::Sender<int> tx) -> rt::Awaitable<void> {
      EXPECT_EQ(co_await go.recv(), 1);
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(co_await tx.send(int{i}));
      EXPECT_EQ(co_await go.recv(), std::nullopt);  // waits until the trigger has gone
    }(std::move(go_rx), std::move(tx)));
    // Spawned tasks start after this one waits below (one worker, spawns are posted).
    auto trigger = rt::spawn([](rt::Sender<int> go) -> rt::Awaitable<void> {
      EXPECT_TRUE(co_await go.send(1));
    }(std::move(go_tx)));
    EXPECT_EQ(co_await rx.recv(), 0);
    EXPECT_EQ(rx.size(), 4u) << "the consumer ran before the burst was queued";
    for (int i = 1; i < 5; ++i) EXPECT_EQ(co_await rx.recv(), i);
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
    co_await trigger.join();
    co_await producer.join();
  }());
}

TEST(Channel, AbortedRecvLosesNothing) {
  rt::Runtime runtime(2);
  rt::block_on([]() -> rt::Awaitable<void> {
    auto [tx, rx] = rt::channel<int>(4);
    std::atomic<bool> got{false};
    auto waiting = rt::spawn([](rt::Receiver<int>& rx, std::atomic<bool>& got) -> rt::Awaitable<void> {
      co_await rx.recv();
      got = true;
    }(rx, got));
    co_await rt::sleep(20ms);
    waiting.abort();
    co_await waiting.join();
    EXPECT_TRUE(co_await tx.send(7));
    EXPECT_FALSE(got.load());
    EXPECT_EQ(rx.try_recv(), 7);
  }());
}

TEST(Channel, AbortedSendLeavesNoHalfState) {
  rt::Runtime runtime(2);
  rt::block_on([]() -> rt::Awaitable<void> {
    auto [tx, rx] = rt::channel<int>(1);
    EXPECT_TRUE(co_await tx.send(1));
    auto blocked = rt::spawn([](rt::Sender<int> tx) -> rt::Awaitable<void> {
      co_await tx.send(2);
    }(tx));
    co_await rt::sleep(20ms);
    blocked.abort();
    co_await blocked.join();
    tx.reset();
    EXPECT_EQ(co_await rx.recv(), 1);
    EXPECT_EQ(co_await rx.recv(), std::nullopt) << "the aborted send must not have queued its item";
  }());
}

// (producer, index) pairs for the stress tests.
using Tagged = std::pair<int, int>;

// Each producer sends 0..items-1 tagged with its number; the given sender is consumed.
std::vector<rt::TaskHandle> spawn_producers(rt::Sender<Tagged> tx, int producers, int items) {
  std::vector<rt::TaskHandle> handles;
  for (int p = 0; p < producers; ++p) {
    handles.push_back(rt::spawn([](rt::Sender<Tagged> tx, int p, int items) -> rt::Awaitable<void> {
      for (int i = 0; i < items; ++i) {
        Tagged item{p, i};
        if (!co_await tx.send(item)) co_return;
      }
    }(tx, p, items)));
  }
  return handles;
}

// Checks that the item is the next one of its producer and counts it.
bool in_order(const Tagged& item, std::vector<int>& next) {
  auto [p, i] = item;
  EXPECT_EQ(i, next[p]) << "producer " << p;
  if (i != next[p]) return false;
  ++next[p];
  return true;
}

// Many producers through a small channel to a consumer that keeps falling behind: every item
// arrives exactly once, each producer's items keep their order, and the channel never holds
// more than its capacity.
//
// Why 80,000 items: eight producers on four workers outrun the one consumer, so the 16 slots
// are full most of the time and nearly every item the consumer takes hands its slot to a
// waiting sender, which races the senders that find room at their first look; and 40 times
// the consumer falls behind long enough for all eight to wait at once and be let go slot by
// slot. Faults seeded in the channel, each tried in a copy of this test (AddressSanitizer
// build) at this size and at ten times it: a woken sender that loses its item when it takes the last slot while others wait was
// caught at the 16th item in every run at both sizes; two senders filling one slot (room
// looked for, then queued under a second lock) showed as an over-full channel in 1 of 20 runs
// here and 0 of 3 at ten times the size; a wake-up lost between the waiter's look at its flag
// and its wait was caught by neither size (ThreadSanitizer reported it in 1 of 10 runs here,
// 0 of 3 at ten times the size). The larger count only made the run ten times longer.
TEST(Channel, StressManyProducersSlowConsumer) {
  constexpr int kProducers = 8;
  constexpr int kItems = 10'000;
  constexpr std::size_t kCapacity = 16;
  rt::Runtime runtime(4);
  rt::block_on([]() -> rt::Awaitable<void> {
    auto [tx, rx] = rt::channel<Tagged>(kCapacity);
    auto producers = spawn_producers(std::move(tx), kProducers, kItems);
    std::vector<int> next(kProducers, 0);
    long total = 0;
    while (auto item = co_await rx.recv()) {
      if (!in_order(*item, next)) co_return;
      if (rx.size() > kCapacity) {
        ADD_FAILURE() << "the channel holds " << rx.size() << " items";
        co_return;
      }
      if (++total % 2'000 == 0) co_await rt::sleep(2ms);  // fall behind now and then
    }
    EXPECT_EQ(total, long{kProducers} * kItems);
    for (auto& h : producers) co_await h.join();
  }());
}

// Producers aborted while they wait on a full channel: what arrives from each is an unbroken
// prefix of what it sent (nothing lost in the middle, nothing twice), and the survivors still
// get every item through (no wake-up is lost with an aborted waiter).
constexpr int kAbortProducers = 8;
constexpr int kAbortItems = 20'000;

TEST(Channel, StressAbortsInTheMiddleOfWaits) {
  constexpr int kProducers = kAbortProducers;
  constexpr int kItems = kAbortItems;
  rt::Runtime runtime(4);
  rt::block_on([]() -> rt::Awaitable<void> {
    auto [tx, rx] = rt::channel<Tagged>(4);
    auto producers = spawn_producers(std::move(tx), kProducers, kItems);
    std::vector<int> next(kProducers, 0);
    long total = 0;
    while (auto item = co_await rx.recv()) {
      if (!in_order(*item, next)) co_return;
      ++total;
      if (total == 1000) {
        for (int q = 0; q < kProducers; q += 2) producers[q].abort();  // the even ones stop
      }
    }
    for (int p = 1; p < kProducers; p += 2) EXPECT_EQ(next[p], kAbortItems) << "survivor " << p;
    for (int p = 0; p < kProducers; p += 2) EXPECT_LT(next[p], kAbortItems) << "aborted " << p;
    for (auto& h : producers) co_await h.join();
  }());
}

}  // namespace
