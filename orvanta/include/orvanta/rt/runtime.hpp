#pragma once

// The run time: one multi-threaded executor that every task runs on, and task handles.
// Each task runs on a strand of its own, so a task's steps never overlap and aborting it can be
// serialized with them.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "orvanta/rt/asio.hpp"
#include "orvanta/rt/select.hpp"
#include "orvanta/rt/waker.hpp"

namespace orvanta::rt {

class BlockingPool;

class Runtime {
 public:
  /// Starts `threads` worker threads (0: one per core, at least two). The newest live
  /// Runtime is the one `spawn` uses.
  explicit Runtime(std::size_t threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor();
  /// The pool for blocking calls (`spawn_blocking`, orvanta/rt/blocking.hpp); shut down with
  /// the run time, after its tasks.
  BlockingPool& blocking();
  /// Aborts the tasks still running on this run time and gives them up to `kShutdownGrace` to
  /// unwind at their wait points, then stops the workers; what is left then is destroyed.
  /// Not to be called from one of its own workers.
  void shutdown();

  static constexpr std::chrono::milliseconds kShutdownGrace{2000};

  static Runtime& current();

 private:
  asio::thread_pool pool_;
  std::unique_ptr<BlockingPool> blocking_;
  Runtime* previous_;
};

namespace detail {

struct TaskState {
  explicit TaskState(asio::strand<Executor> s)
      : strand(std::move(s)), context(&asio::query(strand.get_inner_executor(), asio::execution::context)) {}
  ~TaskState();
  TaskState(const TaskState&) = delete;
  TaskState& operator=(const TaskState&) = delete;
  asio::strand<Executor> strand;
  asio::execution_context* context;  // whose shutdown aborts the task
  asio::cancellation_signal signal;  // touched only on `strand`
  std::atomic<bool> aborted{false};  // a task aborted before it starts never runs
  std::mutex mutex;
  bool done = false;
  WakerList joiners;
};

void report_task_exception(std::exception_ptr e);

// Every task not yet finished, by context, so a shutting-down run time can abort its own.
void track_task(const std::shared_ptr<TaskState>& s);
void task_finished(TaskState* s);

}  // namespace detail

/// A handle on a spawned task. Copyable; dropping it does not stop the task. Handles must not
/// outlive the run time the task was spawned on.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState> s) : state_(std::move(s)) {}

  /// Asks the task to stop at the point where it waits (or before it starts). Returns at once.
  void abort() const {
    if (!state_) return;
    state_->aborted = true;
    asio::dispatch(state_->strand, [s = state_] { s->signal.emit(asio::cancellation_type::terminal); });
  }

  bool is_finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }

  /// A `select` source that is ready once the task has finished or been cancelled.
  struct JoinSource {
    using value_type = std::monostate;
    detail::TaskState* s;
    std::optional<std::monostate> poll() {
      std::lock_guard lock(s->mutex);
      if (s->done) return std::monostate{};
      return std::nullopt;
    }
    void subscribe(const std::shared_ptr<Waker>& w, const Executor&) {
      std::lock_guard lock(s->mutex);
      s->joiners.add(w);
    }
  };

  /// Completes once the task has finished or been cancelled.
  Awaitable<void> join() const {
    if (!state_) co_return;
    auto keep = state_;
    co_await next(JoinSource{keep.get()});
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::TaskState> state_;
};

/// Starts the task on the executor (by default the current Runtime's).
inline TaskHandle spawn(Executor ex, Awaitable<void> task) {
  auto state = std::make_shared<detail::TaskState>(asio::make_strand(ex));
  detail::track_task(state);
  auto body = [](std::shared_ptr<detail::TaskState> s, Awaitable<void> t) -> Awaitable<void> {
    std::exception_ptr failure;
    if (!s->aborted) {
      try {
        co_await std::move(t);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    // Asio's spawn epilogue awaits once more; on a cancelled task that await would throw
    // outside every handler and end the process.
    co_await asio::this_coro::throw_if_cancelled(false);
    if (failure) std::rethrow_exception(failure);
  };
  // Posted, so a spawned task never starts inside its spawner's call.
  asio::post(state->strand, [state, t = body(state, std::move(task))]() mutable {
    asio::co_spawn(state->strand, std::move(t),
                   asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) {
                     detail::report_task_exception(e);
                     WakerList::Batch wake;
                     {
                       std::lock_guard lock(state->mutex);
                       state->done = true;
                       wake = state->joiners.take();
                     }
                     WakerList::wake_all(std::move(wake));
                     detail::task_finished(state.get());
                   }));
  });
  return TaskHandle(std::move(state));
}

inline TaskHandle spawn(Awaitable<void> task) { return spawn(Runtime::current().executor(), std::move(task)); }

/// Runs the task on the current Runtime and blocks the calling (non-worker) thread until it
/// has finished; for `main`, tests and tools.
void block_on(Awaitable<void> task);

}  // namespace orvanta::rt
