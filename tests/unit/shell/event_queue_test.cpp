#include "event_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace orvanta_gui::shell {
namespace {

TEST(EventQueue, SchedulesOneDrainPerIdlePeriodAndRefusesWhenFull) {
  EventQueue q(3);
  EXPECT_FALSE(q.set_listening(true));  // nothing held, nothing to drain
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
  q.set_listening(true);
  std::atomic<int> scheduled{0};
  std::atomic<bool> done{false};
  std::vector<std::vector<int>> seen(kProducers);
  std::atomic<int> drains{0};
  std::thread drainer([&] {
    for (;;) {
      const bool finished = done.load();
      if (scheduled.load() > drains.load()) {
        ++drains;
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
  EXPECT_TRUE(q.take().empty());
}

using Push = EventQueue::Push;

std::vector<std::string> names_and_payloads(const std::vector<QueuedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name + "=" + e.payload_json);
  return out;
}

HoldLimits limits(std::size_t events, std::size_t bytes = 1u << 20) { return {events, bytes, {"depth-update"}}; }

// Before the page listens nothing is handed to a drain; once it does, one drain gets the held
// events in emission order, a newer ladder in place of the older one.
TEST(EventQueueHold, HoldsUntilThePageListensThenDeliversInOrder) {
  EventQueue q(100, limits(100));
  EXPECT_EQ(q.push("connection-status", "1"), Push::held);
  EXPECT_EQ(q.push("depth-update", "a"), Push::held);
  EXPECT_EQ(q.push("luld-connection-status", "2"), Push::held);
  EXPECT_EQ(q.push("trade-update", "t1"), Push::held);
  EXPECT_EQ(q.push("depth-update", "b"), Push::held);
  EXPECT_EQ(q.push("trade-update", "t2"), Push::held);
  EXPECT_TRUE(q.take().empty()) << "a drain while the page does not listen delivers nothing";
  EXPECT_TRUE(q.set_listening(true));
  EXPECT_FALSE(q.set_listening(true)) << "opening twice schedules one drain";
  EXPECT_EQ(names_and_payloads(q.take()),
            (std::vector<std::string>{"connection-status=1", "luld-connection-status=2", "trade-update=t1",
                                      "depth-update=b", "trade-update=t2"}));
  // Open again: events flow as before, a ladder no longer supersedes one waiting for a drain.
  EXPECT_EQ(q.push("depth-update", "c"), Push::schedule);
  EXPECT_EQ(q.push("depth-update", "d"), Push::queued);
  EXPECT_EQ(q.take().size(), 2u);
}

// Past the bound the oldest event that a newer one of its name follows goes first (old
// trades), so the latest of every name survives; when only latest ones are left, the oldest.
TEST(EventQueueHold, GivesUpOlderEventsOfANameFirst) {
  struct Case {
    const char* what;
    std::size_t events;
    std::vector<std::string> pushed;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"old trades go, the statuses stay",
       4,
       {"status=on", "trade=1", "trade=2", "luld=on", "trade=3", "trade=4"},
       {"status=on", "luld=on", "trade=3", "trade=4"}},
      {"an older status goes before a single trade",
       3,
       {"status=on", "trade=1", "status=off", "company=x"},
       {"trade=1", "status=off", "company=x"}},
      {"only latest ones left: the oldest goes",
       2,
       {"a=1", "b=1", "c=1"},
       {"b=1", "c=1"}},
      {"a superseded ladder takes no room",
       3,
       {"depth-update=1", "trade=1", "depth-update=2", "depth-update=3", "status=on"},
       {"trade=1", "depth-update=3", "status=on"}},
  };
  for (const auto& c : cases) {
    EventQueue q(100, limits(c.events));
    for (const auto& p : c.pushed) {
      const auto eq = p.find('=');
      EXPECT_EQ(q.push(p.substr(0, eq), p.substr(eq + 1)), Push::held) << c.what << ": " << p;
    }
    q.set_listening(true);
    EXPECT_EQ(names_and_payloads(q.take()), c.kept) << c.what;
  }
}

TEST(EventQueueHold, BoundsTheHeldBytes) {
  // Each event counts its name and payload: "t" + 9 bytes = 10.
  EventQueue q(100, limits(100, 35));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(q.push("t", "payload-" + std::to_string(i)), Push::held);
  EXPECT_EQ(q.push("big", std::string(40, 'x')), Push::full) << "alone past the byte bound";
  q.set_listening(true);
  EXPECT_EQ(names_and_payloads(q.take()), (std::vector<std::string>{"t=payload-2", "t=payload-3", "t=payload-4"}));
}

// A reload: what waited for a drain when the page went is held under the hold's rules and
// reaches the next page; nothing is delivered in between.
TEST(EventQueueHold, ClosingAgainHoldsWhatWasNotDrained) {
  EventQueue q(100, limits(3));
  q.set_listening(true);
  EXPECT_EQ(q.push("depth-update", "1"), Push::schedule);
  EXPECT_EQ(q.push("trade", "1"), Push::queued);
  EXPECT_EQ(q.push("depth-update", "2"), Push::queued);
  EXPECT_EQ(q.push("trade", "2"), Push::queued);
  EXPECT_EQ(q.push("trade", "3"), Push::queued);
  EXPECT_FALSE(q.set_listening(false));
  EXPECT_TRUE(q.take().empty()) << "the drain scheduled before the reload delivers nothing";
  EXPECT_EQ(q.push("status", "on"), Push::held);
  EXPECT_TRUE(q.set_listening(true));
  EXPECT_EQ(names_and_payloads(q.take()), (std::vector<std::string>{"depth-update=2", "trade=3", "status=on"}));
}

// Producers keep emitting while the main thread opens the gate: every event arrives once,
// each producer's in order (under ThreadSanitizer too).
TEST(EventQueueHold, OpeningWhileProducersEmitKeepsEachOrder) {
  constexpr int kProducers = 3;
  constexpr int kEach = 3000;
  EventQueue q(kProducers * kEach, limits(kProducers * kEach));
  std::vector<std::thread> producers;
  std::atomic<int> started{0};
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      ++started;
      for (int i = 0; i < kEach; ++i) ASSERT_NE(q.push(std::to_string(p), std::to_string(i)), Push::full);
    });
  while (started.load() < kProducers) std::this_thread::yield();
  q.set_listening(true);
  for (auto& t : producers) t.join();
  std::vector<std::vector<int>> seen(kProducers);
  for (auto& e : q.take()) seen[std::stoi(e.name)].push_back(std::stoi(e.payload_json));
  for (int p = 0; p < kProducers; ++p) {
    ASSERT_EQ(seen[p].size(), static_cast<std::size_t>(kEach)) << "producer " << p;
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[p][i], i) << "producer " << p;
  }
}

// The page listens once the document's page object reports, never while a load is under way,
// and a load that fails before it commits leaves the old document as it was.
TEST(PageGate, FollowsLoadsAndReports) {
  enum Step { started, committed, finished, ready, gone };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    bool listening;
  };
  const std::vector<Case> cases = {
      {"at start", {}, false},
      {"first load, report before the load finished", {started, committed, ready}, true},
      {"first load finished, no report yet", {started, committed, finished}, false},
      {"reload started", {started, committed, ready, finished, started}, false},
      {"reload committed: the new document has not reported", {started, committed, ready, started, committed}, false},
      {"a late report of the old document during the reload", {started, committed, ready, started, ready, committed},
       false},
      {"reload reported", {started, committed, ready, started, committed, ready, finished}, true},
      {"reload failed before it committed", {started, committed, ready, finished, started, finished}, true},
      {"web process gone", {started, committed, ready, finished, gone}, false},
  };
  for (const auto& c : cases) {
    PageGate g;
    for (auto s : c.steps) {
      switch (s) {
        case started: g.load_started(); break;
        case committed: g.load_committed(); break;
        case finished: g.load_finished(); break;
        case ready: g.page_ready(); break;
        case gone: g.page_gone(); break;
      }
    }
    EXPECT_EQ(g.listening(), c.listening) << c.what;
  }
}

}  // namespace
}  // namespace orvanta_gui::shell
