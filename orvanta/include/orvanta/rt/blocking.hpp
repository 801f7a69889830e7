#pragma once

// Blocking calls (the settings file, the secret store) off the run-time workers.
// A worker that blocks inside a handler holds up the work queued behind that handler on the
// same worker, so such calls run on a small pool of plain threads instead, and the calling task
// waits for them without blocking its worker.
// - The pool starts its threads as it needs them, at most `max_threads`; further jobs queue.
// - Cancel-safe: a task aborted while it waits stops waiting at once. A job that has not begun
//   by then never runs; one that has begun runs to its end and its result is dropped.
// - `shutdown` lets the running jobs finish, drops the queued ones and joins the threads.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orvanta/rt/asio.hpp"
#include "orvanta/rt/runtime.hpp"
#include "orvanta/rt/waker.hpp"

namespace orvanta::rt {

class BlockingPool {
 public:
  static constexpr std::size_t kDefaultThreads = 4;

  explicit BlockingPool(std::size_t max_threads = kDefaultThreads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  /// Queues the job; false once the pool has been shut down (the job is then dropped).
  bool submit(std::function<void()> job);

  /// Waits for the running jobs, drops the queued ones and joins every thread. Idempotent.
  void shutdown();

  /// Threads started so far (never more than `max_threads`).
  std::size_t threads_started() const;

 private:
  void run();

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;     // threads waiting for a job
  std::size_t started_ = 0;
  bool stopping_ = false;
};

/// Thrown by `spawn_blocking` when the run time's pool no longer takes jobs.
struct BlockingPoolClosed : std::runtime_error {
  BlockingPoolClosed() : std::runtime_error("the blocking pool is shut down") {}
};

/// Runs `f` on `pool` and waits for its result without blocking the worker. An exception
/// thrown by `f` is rethrown here.
/// GCC 12 destroys a lambda written inside the `co_await` expression twice when it captures
/// anything with a destructor: name the lambda first, then `co_await spawn_blocking(std::move(job))`.
template <class F>
Awaitable<std::invoke_result_t<F&>> spawn_blocking(BlockingPool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  struct Shared {
    std::mutex mutex;
    bool abandoned = false;
    std::optional<Stored> value;
    std::exception_ptr error;
    std::shared_ptr<Waker> done = std::make_shared<Waker>();
  };
  auto shared = std::make_shared<Shared>();
  const bool queued = pool.submit([shared, f = std::move(f)]() mutable {
    {
      std::lock_guard lock(shared->mutex);
      if (shared->abandoned) return;
    }
    std::optional<Stored> value;
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        value.emplace();
      } else {
        value.emplace(f());
      }
    } catch (...) {
      error = std::current_exception();
    }
    {
      // Moved, not copied: the task must drop the exception's last reference. Its count lives in
      // the C++ runtime, which TSan does not see, so a delete here after the task had read the
      // exception showed as a race.
      std::lock_guard lock(shared->mutex);
      shared->value = std::move(value);
      shared->error = std::move(error);
    }
    shared->done->wake();
  });
  if (!queued) throw BlockingPoolClosed();
  try {
    co_await shared->done->async_wait(use_awaitable);
  } catch (...) {
    std::lock_guard lock(shared->mutex);
    shared->abandoned = true;
    throw;
  }
  std::lock_guard lock(shared->mutex);
  if (shared->error) std::rethrow_exception(std::exchange(shared->error, nullptr));
  if constexpr (!std::is_void_v<R>) co_return std::move(*shared->value);
}

/// `spawn_blocking` on the current run time's pool.
template <class F>
Awaitable<std::invoke_result_t<F&>> spawn_blocking(F f) {
  return spawn_blocking(Runtime::current().blocking(), std::move(f));
}

}  // namespace orvanta::rt
