#include "orvanta/rt/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "orvanta/log/capture.hpp"
#include "orvanta/rt/channel.hpp"
#include "orvanta/rt/time.hpp"

namespace rt = orvanta::rt;
using namespace std::chrono_literals;

namespace {

TEST(Task, JoinCompletesWhenTheTaskFinishes) {
  rt::Runtime runtime(2);
  rt::block_on([]() -> rt::Awaitable<void> {
    std::atomic<int> steps{0};
    auto h = rt::spawn([](std::atomic<int>& steps) -> rt::Awaitable<void> {
      co_await rt::sleep(10ms);
      ++steps;
    }(steps));
    co_await h.join();
    EXPECT_EQ(steps.load(), 1);
    EXPECT_TRUE(h.is_finished());
    co_await h.join();  // joining again returns at once
  }());
}

TEST(Task, AbortStopsTheTaskWhereItWaits) {
  rt::Runtime runtime(2);
  rt::block_on([]() -> rt::Awaitable<void> {
    std::atomic<bool> after{false};
    auto h = rt::spawn([](std::atomic<bool>& after) -> rt::Awaitable<void> {
      co_await rt::sleep(10s);
      after = true;
    }(after));
    co_await rt::sleep(10ms);
    const auto t0 = rt::Clock::now();
    h.abort();
    co_await h.join();
    EXPECT_LT(rt::Clock::now() - t0, 5s);
    EXPECT_FALSE(after.load());
  }());
}

TEST(Task, AbortBeforeTheTaskRunsMeansItNeverRuns) {
  rt::Runtime runtime(1);
  std::atomic<bool> ran{false};
  // The only worker is busy, so the spawned task has not started when it is aborted.
  rt::block_on([](std::atomic<bool>& ran) -> rt::Awaitable<void> {
    auto h = rt::spawn([](std::atomic<bool>& ran) -> rt::Awaitable<void> {
      ran = true;
      co_return;
    }(ran));
    h.abort();
    co_await h.join();
  }(ran));
  EXPECT_FALSE(ran.load());
}

TEST(Task, AbortCaughtInsideStillStopsTheNextWait) {
  rt::Runtime runtime(2);
  rt::block_on([]() -> rt::Awaitable<void> {
    std::atomic<int> reached{0};
    auto h = rt::spawn([](std::atomic<int>& reached) -> rt::Awaitable<void> {
      try {
        reached = -1;  // the abort is run on this task's strand, so after this step's wait began
        co_await rt::sleep(10s);
      } catch (...) {
        reached = 1;
      }
      co_await rt::sleep(10s);  // must not wait: the task was aborted
      reached = 2;
    }(reached));
    // An abort before the task starts means it never runs: wait until it waits.
    const auto give_up = rt::Clock::now() + 10s;
    while (reached.load() == 0 && rt::Clock::now() < give_up) co_await rt::sleep(1ms);
    h.abort();
    co_await h.join();
    EXPECT_EQ(reached.load(), 1);
  }());
}

TEST(Task, DroppingTheHandleDoesNotStopTheTask) {
  rt::Runtime runtime(2);
  std::atomic<bool> done{false};
  rt::block_on([](std::atomic<bool>& done) -> rt::Awaitable<void> {
    { rt::spawn([](std::atomic<bool>& done) -> rt::Awaitable<void> {
        co_await rt::sleep(20ms);
        done = true;
      }(done)); }
    co_await rt::sleep(100ms);
  }(done));
  EXPECT_TRUE(done.load());
}

TEST(Task, AnEscapingExceptionIsLoggedAndEndsOnlyThatTask) {
  orvanta::log::Capture capture;
  rt::Runtime runtime(2);
  rt::block_on([]() -> rt::Awaitable<void> {
    auto h = rt::spawn([]() -> rt::Awaitable<void> {
      co_await rt::sleep(1ms);
      throw std::runtime_error("boom");
    }());
    co_await h.join();
    EXPECT_TRUE(h.is_finished());
  }());
  EXPECT_EQ(capture.count(orvanta::log::Level::error, "task failed: boom"), 1u);
}

// A task waiting on a channel whose sender it holds itself would keep its own frame alive
// forever; shutting the run time down must abort it so that everything it holds is released.
TEST(Task, ShutdownAbortsWaitingTasksAndReleasesWhatTheyHold) {
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  {
    rt::Runtime runtime(2);
    rt::block_on([](std::shared_ptr<int> held) -> rt::Awaitable<void> {
      rt::spawn([](std::shared_ptr<int> held) -> rt::Awaitable<void> {
        auto [tx, rx] = rt::channel<int>(1);
        (void)co_await rx.recv();  // never sent: tx lives in this frame
        (void)held;
      }(std::move(held)));
      co_await rt::sleep(20ms);
    }(std::move(held)));
    EXPECT_FALSE(watch.expired()) << "still waiting while the run time runs";
  }
  EXPECT_TRUE(watch.expired()) << "the aborted task's frame must be gone";
}

}  // namespace
