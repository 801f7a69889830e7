/*
 * Tests for spawn_blocking and BlockingPool. A job runs on a pool thread, not the awaiting task's
 * thread, and hands back its value or rethrows its exception at the co_await. The checks cover
 * several cases: the runtime worker stays free while a job blocks; aborting a waiter neither stops
 * nor waits for a running job, and a job still queued when its waiter is aborted never runs; a
 * pool never starts more threads than its bound; a shut-down pool refuses jobs; and shutting the
 * runtime down waits for the job that is running. Jobs block at a Gate, whose wait gives up after
 * 10 s.
 */
#include "orvanta/rt/blocking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvanta/rt/channel.hpp"
#include "orvanta/rt/time.hpp"

namespace rt = orvanta::rt;
using namespace std::chrono_literals;

namespace {

// A gate a blocking job waits at; bounded, so a fault shows as a failed check, not a hang.
class Gate {
 public:
  // promise_ is declared before future_, so it already exists when this initialiser takes its
  // future; the shared_future lets the const wait() be called from several threads at once.
  Gate() : future_(promise_.get_future().share()) {}
  void open() {
    // The exchange lets open() be called more than once: calling set_value a second time would
    // throw std::future_error.
    if (!opened_.exchange(true)) promise_.set_value();
  }
  /// True when the gate was opened within the bound.
  bool wait() const { return future_.wait_for(10s) == std::future_status::ready; }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_;
  std::atomic<bool> opened_{false};
};

TEST(SpawnBlocking, GivesBackTheValueOrTheException) {
  rt::Runtime runtime(2);
  rt::block_on([]() -> rt::Awaitable<void> {
    const auto caller = std::this_thread::get_id();
    // The job's thread id is compared with the caller's to show the job ran elsewhere.
    auto where = co_await rt::spawn_blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(where, caller);
    EXPECT_EQ(co_await rt::spawn_blocking([] { return std::string("text"); }), "text");
    std::atomic<int> ran{0};
    co_await rt::spawn_blocking([&] { ++ran; });
    EXPECT_EQ(ran.load(), 1);
    bool thrown = false;
    try {
      // The exception thrown on the pool thread comes out of this co_await in the waiting task.
      co_await rt::spawn_blocking([]() -> int { throw std::runtime_error("job failed"); });
    } catch (const std::runtime_error& e) {
      thrown = std::string(e.what()) == "job failed";
    }
    EXPECT_TRUE(thrown);
  }());
}

// With one worker, a job that blocks inline would stall the task that opens its gate forever;
// on the pool the worker stays free, so that task runs and the job ends.
TEST(SpawnBlocking, TheWorkerRunsOtherTasksWhileAJobBlocks) {
  rt::Runtime runtime(1);
  rt::block_on([]() -> rt::Awaitable<void> {
    Gate gate;
    auto [tx, rx] = rt::channel<int>(4);
    auto opener = rt::spawn([](rt::Sender<int> tx, Gate& gate) -> rt::Awaitable<void> {
      for (int i = 0; i < 3; ++i) {
        co_await rt::sleep(5ms);
        (void)co_await tx.send(i);
      }
      gate.open();
    }(std::move(tx), gate));
    // opened is false only if the gate stayed shut for the whole 10 s bound.
    const bool opened = co_await rt::spawn_blocking([&gate] { return gate.wait(); });
    EXPECT_TRUE(opened);
    // Capacity 4 holds all three items, so the opener never waits on a full channel before it
    // opens the gate.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(co_await rx.recv(), i);
    co_await opener.join();
  }());
}

TEST(SpawnBlocking, AnAbortedWaiterStopsAtOnceAndTheJobRunsToItsEnd) {
  rt::Runtime runtime(2);
  Gate gate;
  std::atomic<bool> job_started{false};
  std::atomic<bool> job_ended{false};
  std::atomic<bool> after_wait{false};
  auto captured = std::make_shared<int>(1);
  std::weak_ptr<int> watch = captured;
  auto waiter = rt::spawn([](Gate& gate, std::atomic<bool>& started, std::atomic<bool>& ended,
                             std::atomic<bool>& after, std::shared_ptr<int> captured) -> rt::Awaitable<void> {
    // captured is moved into the job, so the int lives exactly as long as the job object; watch
    // expiring later shows when the job was destroyed.
    auto job = [&gate, &started, &ended, captured = std::move(captured)] {
      started = true;
      ended = gate.wait();
      return *captured;
    };
    co_await rt::spawn_blocking(std::move(job));
    after = true;
  }(gate, job_started, job_ended, after_wait, std::move(captured)));
  while (!job_started) std::this_thread::sleep_for(1ms);
  waiter.abort();
  rt::block_on(waiter.join());
  EXPECT_FALSE(after_wait.load());
  EXPECT_FALSE(job_ended.load());  // still blocked: the abort did not wait for it
  EXPECT_FALSE(watch.expired());   // and the job still holds what it captured
  gate.open();
  // Shutdown joins the pool thread, so afterwards the job has returned and has been destroyed.
  runtime.shutdown();  // joins the pool
  EXPECT_TRUE(job_ended.load());
  EXPECT_TRUE(watch.expired());
}

TEST(SpawnBlocking, AJobAbandonedBeforeItBeginsNeverRuns) {
  rt::Runtime runtime(2);
  // With one thread, the second job can only queue while the first holds that thread at the gate.
  rt::BlockingPool pool(1);
  Gate gate;
  std::atomic<bool> first_started{false};
  std::atomic<bool> second_ran{false};
  auto first = rt::spawn([](rt::BlockingPool& pool, Gate& gate, std::atomic<bool>& started) -> rt::Awaitable<void> {
    co_await rt::spawn_blocking(pool, [&] {
      started = true;
      return gate.wait();
    });
  }(pool, gate, first_started));
  while (!first_started) std::this_thread::sleep_for(1ms);
  auto second = rt::spawn([](rt::BlockingPool& pool, std::atomic<bool>& ran) -> rt::Awaitable<void> {
    co_await rt::spawn_blocking(pool, [&ran] { ran = true; });
  }(pool, second_ran));
  // These 20 ms give the second task time to reach spawn_blocking, so the abort finds its job
  // queued behind the first.
  rt::block_on([]() -> rt::Awaitable<void> { co_await rt::sleep(20ms); }());
  second.abort();
  rt::block_on(second.join());
  gate.open();
  rt::block_on(first.join());
  pool.shutdown();
  EXPECT_FALSE(second_ran.load());
}

TEST(SpawnBlocking, ThreadsAreBoundedAndQueuedJobsWait) {
  rt::Runtime runtime(2);
  rt::BlockingPool pool(2);
  Gate gate;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  std::vector<rt::TaskHandle> tasks;
  for (int i = 0; i < 6; ++i) {
    tasks.push_back(rt::spawn([](rt::BlockingPool& pool, Gate& gate, std::atomic<int>& running, std::atomic<int>& most,
                                 std::atomic<int>& done) -> rt::Awaitable<void> {
      const bool opened = co_await rt::spawn_blocking(pool, [&] {
        const int now = ++running;
        int seen = most.load();
        // This raises most to now unless another job already stored a higher value; a failed
        // exchange reloads seen and tries again.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        const bool ok = gate.wait();
        --running;
        return ok;
      });
      EXPECT_TRUE(opened);
      ++done;
    }(pool, gate, running, most, done)));
  }
  while (running < 2) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(done.load(), 0);
  gate.open();
  for (auto& t : tasks) rt::block_on(t.join());
  EXPECT_EQ(done.load(), 6);
  // All six jobs passed through the pool, yet at most two ran at once and only two threads were
  // ever started.
  EXPECT_EQ(most.load(), 2);
  EXPECT_EQ(pool.threads_started(), 2u);
}

TEST(SpawnBlocking, AShutDownPoolTakesNoJob) {
  rt::Runtime runtime(2);
  rt::BlockingPool pool(1);
  pool.shutdown();
  // submit reports the refusal as false; spawn_blocking reports it by throwing BlockingPoolClosed.
  EXPECT_FALSE(pool.submit([] {}));
  bool refused = false;
  rt::block_on([](rt::BlockingPool& pool, bool& refused) -> rt::Awaitable<void> {
    try {
      co_await rt::spawn_blocking(pool, [] { return 1; });
    } catch (const rt::BlockingPoolClosed&) {
      refused = true;
    }
  }(pool, refused));
  EXPECT_TRUE(refused);
  pool.shutdown();  // again: nothing happens
}

// Shutting the run time down aborts the waiting task, then waits for the running job.
TEST(SpawnBlocking, TheRunTimesShutdownWaitsForTheRunningJob) {
  std::atomic<bool> job_ended{false};
  std::atomic<bool> started{false};
  Gate gate;
  {
    rt::Runtime runtime(2);
    rt::spawn([](Gate& gate, std::atomic<bool>& started, std::atomic<bool>& ended) -> rt::Awaitable<void> {
      co_await rt::spawn_blocking([&] {
        started = true;
        ended = gate.wait();
      });
    }(gate, started, job_ended));
    while (!started) std::this_thread::sleep_for(1ms);
    // The gate opens 50 ms after shutdown begins, so job_ended is true below only if shutdown
    // waited for the running job.
    std::thread opener([&] {
      std::this_thread::sleep_for(50ms);
      gate.open();
    });
    runtime.shutdown();
    EXPECT_TRUE(job_ended.load());
    opener.join();
  }
}

}  // namespace
