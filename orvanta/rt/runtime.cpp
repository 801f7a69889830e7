/*
 * Runs coroutine tasks on a thread pool. The runtime built most recently is reachable process-wide
 * through `current()`, and destroying it restores the one before it. Spawned tasks are recorded in
 * a shared registry keyed by their state object, and each state removes itself from the registry
 * when it is destroyed. `shutdown` uses that registry to abort and wait for the tasks of this pool
 * before it stops the threads and then the blocking pool. `block_on` lets a plain thread run a
 * task and wait for its result or exception.
 */
#include "orvanta/rt/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <unordered_map>
#include <vector>
#include <stdexcept>
#include <thread>

#include <boost/system/system_error.hpp>

#include "orvanta/log/log.hpp"
#include "orvanta/rt/blocking.hpp"

namespace orvanta::rt {
namespace {

constexpr std::string_view kTarget = "orvanta::rt";
// Shared by all threads; it holds the most recently constructed runtime that is still alive, or
// null.
std::atomic<Runtime*> current_runtime{nullptr};

// Zero means use the hardware thread count, with at least 2. For example, 0 on a machine reporting
// 0 or 1 threads gives 2, and an explicit 3 gives 3.
std::size_t worker_count(std::size_t wanted) {
  if (wanted != 0) return wanted;
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

}  // namespace

namespace detail {
std::vector<std::shared_ptr<TaskState>> live_tasks(asio::execution_context& context);
bool wait_finished(const std::vector<std::shared_ptr<TaskState>>& tasks, Clock::time_point deadline);
}  // namespace detail

// Becomes the current runtime and keeps the one it displaced, so that runtimes can nest.
Runtime::Runtime(std::size_t threads)
    : pool_(worker_count(threads)),
      blocking_(std::make_unique<BlockingPool>()),
      previous_(current_runtime.exchange(this)) {}

Runtime::~Runtime() {
  shutdown();
  Runtime* self = this;
  // The previous runtime is restored only if this one is still current; a newer runtime that
  // replaced it stays current.
  current_runtime.compare_exchange_strong(self, previous_);
}

Executor Runtime::executor() { return pool_.get_executor(); }

BlockingPool& Runtime::blocking() { return *blocking_; }

void Runtime::shutdown() {
  // Tasks left waiting would otherwise be destroyed with the pool, or never, when a task's
  // frame and the waker it waits on keep each other alive.
  const auto deadline = Clock::now() + kShutdownGrace;
  // Live tasks are fetched again after each wait, so tasks that appear meanwhile are aborted too.
  // All rounds share one deadline.
  for (;;) {
    auto live = detail::live_tasks(pool_);
    if (live.empty()) break;
    for (const auto& t : live) TaskHandle(t).abort();
    if (!detail::wait_finished(live, deadline)) {
      log::warn(kTarget, "{} task(s) did not stop within {} ms of the shutdown", live.size(),
                kShutdownGrace.count());
      break;
    }
  }
  // The pool is stopped only after the task loop, so aborted tasks have had threads to unwind on.
  pool_.stop();
  pool_.join();
  // A blocking job still running is bounded by its own call (the secret store's 3 s); the
  // tasks that waited for it are gone, so its result is dropped.
  blocking_->shutdown();
}

// Throws `std::logic_error` when no runtime exists.
Runtime& Runtime::current() {
  auto* r = current_runtime.load();
  if (r == nullptr) throw std::logic_error("no run time is running");
  return *r;
}

namespace detail {
namespace {

// One registry for all runtimes. Entries are keyed by raw pointer so that a state's destructor can
// find its own entry.
struct TaskRegistry {
  std::mutex mutex;
  std::condition_variable finished;
  std::unordered_map<TaskState*, std::weak_ptr<TaskState>> live;
};

TaskRegistry& registry() {
  static TaskRegistry r;
  return r;
}

}  // namespace

TaskState::~TaskState() { task_finished(this); }

void track_task(const std::shared_ptr<TaskState>& s) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.live.emplace(s.get(), s);
}

// States that were never tracked, or were already removed, return early without waking any
// waiters. The notify happens after the lock is released.
void task_finished(TaskState* s) {
  auto& r = registry();
  {
    std::lock_guard lock(r.mutex);
    if (r.live.erase(s) == 0) return;
  }
  r.finished.notify_all();
}

// `weak.lock()` fails for a state whose last owner is gone but whose destructor has not yet
// removed it; such states are left out.
std::vector<std::shared_ptr<TaskState>> live_tasks(asio::execution_context& context) {
  auto& r = registry();
  std::vector<std::shared_ptr<TaskState>> out;
  std::lock_guard lock(r.mutex);
  for (const auto& [raw, weak] : r.live) {
    if (raw->context != &context) continue;
    if (auto s = weak.lock()) out.push_back(std::move(s));
  }
  return out;
}

// Returns true once none of the given states is still registered, or false if the deadline passes
// first.
bool wait_finished(const std::vector<std::shared_ptr<TaskState>>& tasks, Clock::time_point deadline) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  return r.finished.wait_until(lock, deadline, [&] {
    return std::ranges::none_of(tasks, [&](const auto& t) { return r.live.contains(t.get()); });
  });
}

void report_task_exception(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    // An aborted task ends with `operation_aborted`, and this is not logged.
    if (se.code() == asio::error::operation_aborted) return;  // aborted: the normal way out
    log::error(kTarget, "task failed: {}", se.what());
  } catch (const std::exception& ex) {
    log::error(kTarget, "task failed: {}", ex.what());
  } catch (...) {
    log::error(kTarget, "task failed with an unknown exception");
  }
}

}  // namespace detail

// Blocks the calling thread until the task finishes; the task's exception is rethrown by `get()`.
// The task and promise are coroutine parameters rather than captures, so they live in the
// coroutine frame and outlive the temporary lambda.
void block_on(Awaitable<void> task) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  spawn([](Awaitable<void> t, std::shared_ptr<std::promise<void>> p) -> Awaitable<void> {
    try {
      co_await std::move(t);
      p->set_value();
    } catch (...) {
      p->set_exception(std::current_exception());
    }
  }(std::move(task), done));
  finished.get();
}

}  // namespace orvanta::rt
