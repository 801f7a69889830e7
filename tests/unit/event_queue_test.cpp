/*
 * Tests EventQueue, a bounded queue that takes events from any thread and hands them out in
 * batches through take. Each push tells the caller one of three things: the first push after the
 * queue was emptied asks for a drain, a later push just joins the batch already due, and a push
 * past the bound is refused. The tests check this contract and that producers on several threads
 * each keep their own order.
 */
#include "event_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace orvanta_gui::shell {
namespace {

// With capacity 3, the fourth push is refused as full instead of growing the queue. After take
// empties it, the next push asks for a new drain again.
TEST(EventQueue, SchedulesOneDrainPerIdlePeriodAndRefusesWhenFull) {
  EventQueue q(3);
  EXPECT_EQ(q.push("a", "1"), EventQueue::Push::schedule);
  EXPECT_EQ(q.push("b", "2"), EventQueue::Push::queued);
  EXPECT_EQ(q.push("c", "3"), EventQueue::Push::queued);
  EXPECT_EQ(q.push("d", "4"), EventQueue::Push::full);
  auto got = q.take();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "a");
  EXPECT_EQ(got[2].payload_json, "3");
  EXPECT_EQ(q.push("e", "5"), EventQueue::Push::schedule);
}

// Producers on several threads and a drainer that, like the main loop, runs once per
// scheduled drain: every event arrives once, each producer's in its order.
TEST(EventQueue, KeepsEachProducersOrderAcrossThreads) {
  constexpr int kProducers = 4;
  constexpr int kEach = 5000;
  EventQueue q(kProducers * kEach);
  // scheduled counts schedule results and drains counts take calls; a take runs only while
  // scheduled is ahead, the way a main loop drains once per scheduled callback.
  std::atomic<int> scheduled{0};
  std::atomic<bool> done{false};
  std::vector<std::vector<int>> seen(kProducers);
  std::atomic<int> drains{0};
  std::thread drainer([&] {
    for (;;) {
      // done is read before the check, so a drain scheduled just before done was set is still
      // taken before the loop exits.
      const bool finished = done.load();
      if (scheduled.load() > drains.load()) {
        ++drains;
        // The producer index travels as the name and the sequence number as the payload, so the
        // drainer can sort events back by producer.
        for (auto& e : q.take()) seen[std::stoi(e.name)].push_back(std::stoi(e.payload_json));
      } else if (finished) {
        break;
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        const auto r = q.push(std::to_string(p), std::to_string(i));
        // The capacity equals the total number of events, so full could only appear if taken
        // events were not removed.
        ASSERT_NE(r, EventQueue::Push::full);
        if (r == EventQueue::Push::schedule) ++scheduled;
      }
    });
  for (auto& t : producers) t.join();
  done = true;
  drainer.join();
  for (int p = 0; p < kProducers; ++p) {
    ASSERT_EQ(seen[p].size(), static_cast<std::size_t>(kEach)) << "producer " << p;
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[p][i], i) << "producer " << p;
  }
  // Nothing is left behind by a push that raced the final take.
  EXPECT_TRUE(q.take().empty());
}

}  // namespace
}  // namespace orvanta_gui::shell
