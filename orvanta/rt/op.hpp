#pragma once

// An asynchronous operation (a socket read, a resolve, ...) as a `select` source. The operation
// is started the first time it is looked at and its result is kept until taken, so a `select`
// won by an earlier source leaves a finished read's bytes in place for the next round. Once the
// result is taken, `again()` makes the next look start the operation anew (one Op for a read per
// frame, its shared state allocated once). Dropping an unfinished Op cancels the operation; drop
// it on the task that started it.
//
// Cancel safety: a `select` that another source wins leaves the operation running and its
// result kept; only dropping the Op cancels it.
//
//   rt::Op<std::tuple<error_code, std::size_t>> read([&](auto handler) {
//     socket.async_read_some(asio::buffer(buf), std::move(handler));
//   });
//
// Given the task's executor (its strand), the completion runs at once when it is called on that
// strand: Beast 1.81 posts the completion of a read that needed no I/O (a frame already in its
// buffer), a scheduler round per frame; here the result is simply there when the Op is looked at.

#include <concepts>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>

#include "orvanta/rt/asio.hpp"
#include "orvanta/rt/waker.hpp"

namespace orvanta::rt {

namespace detail {

// An executor that runs a function at once when called on its strand and posts it there
// otherwise. It answers "never block" with itself: it is only ever associated with an Op's
// completion, which stores a result and wakes a waker, so running it inside the initiating call
// is safe (the Op starts operations outside its own lock). Every other preference (tracked
// work, relationship, allocator) is a hint it drops: honouring "tracked" made Asio build a new
// type-erased strand on the heap for every Beast operation. The run time's pool lives until its
// shutdown, which aborts the tasks first, so nothing needs that count.
//
// It refers to the Executor in its Op's shared state, which every handler it is associated with
// holds (the completion owns that state): Beast copies a handler's executor several times per
// operation, and a copy of the type-erased strand is two atomic operations.
class OnStrandExecutor {
 public:
  explicit OnStrandExecutor(const Executor* ex) : ex_(ex) {}

  template <class F>
  void execute(F&& f) const {
    if (const auto* s = ex_->target<asio::strand<Executor>>(); s != nullptr && s->running_in_this_thread()) {
      std::decay_t<F> run(std::forward<F>(f));
      std::move(run)();
      return;
    }
    asio::require(*ex_, asio::execution::blocking.never).execute(std::forward<F>(f));
  }

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(*ex_, asio::execution::context);
  }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.possibly;
  }
  OnStrandExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
  OnStrandExecutor require(asio::execution::blocking_t::possibly_t) const { return *this; }
  template <class P>
  OnStrandExecutor prefer(const P&) const {
    return *this;
  }

  friend bool operator==(const OnStrandExecutor& a, const OnStrandExecutor& b) noexcept { return *a.ex_ == *b.ex_; }
  friend bool operator!=(const OnStrandExecutor& a, const OnStrandExecutor& b) noexcept { return !(a == b); }

 private:
  const Executor* ex_;
};

// The task's executor as it is, blocking property included, minus the preferences that cost a
// heap allocation per use (see OnStrandExecutor): for a stream whose every operation copies it.
// It owns its copy of the executor: Beast's timers hold the stream's executor past the stream.
class LeanExecutor {
 public:
  // Exactly the run time's executor: a converting constructor would make "is this an
  // executor" depend on itself.
  template <std::same_as<Executor> E>
  explicit LeanExecutor(E ex) : ex_(std::move(ex)) {}

  template <class F>
  void execute(F&& f) const {
    if (never_) {
      asio::require(ex_, asio::execution::blocking.never).execute(std::forward<F>(f));
    } else {
      ex_.execute(std::forward<F>(f));
    }
  }

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(ex_, asio::execution::context);
  }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return never_ ? asio::execution::blocking_t(asio::execution::blocking.never)
                  : asio::execution::blocking_t(asio::execution::blocking.possibly);
  }
  LeanExecutor require(asio::execution::blocking_t::never_t) const { return with_never(true); }
  LeanExecutor require(asio::execution::blocking_t::possibly_t) const { return with_never(false); }
  template <class P>
  LeanExecutor prefer(const P&) const {
    return *this;
  }

  const Executor& inner() const noexcept { return ex_; }

  friend bool operator==(const LeanExecutor& a, const LeanExecutor& b) noexcept {
    return a.ex_ == b.ex_ && a.never_ == b.never_;
  }
  friend bool operator!=(const LeanExecutor& a, const LeanExecutor& b) noexcept { return !(a == b); }

 private:
  LeanExecutor with_never(bool never) const {
    LeanExecutor copy = *this;
    copy.never_ = never;
    return copy;
  }
  Executor ex_;
  bool never_ = false;
};

// Completions held back until the call that started their operation has returned. A layer that
// could complete a read from memory must not call the handler inside the initiating call
// (Beast's read and close operations hand their read lock to each other around that call), yet
// a post costs a scheduler round. Instead the layer defers the completion to the innermost open
// Step, which runs it when it closes: same thread, same strand, a flat stack. With no Step open
// the layer posts.
class Step {
 public:
  struct Node {
    void (*run)(Node*) = nullptr;
    Node* next = nullptr;
  };

  Step() : outer_(std::exchange(current_, this)) {}
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;
  ~Step() {
    // Still the innermost while it drains: what a deferred completion defers runs here too.
    while (head_ != nullptr) {
      Node* n = std::exchange(head_, head_->next);
      if (head_ == nullptr) tail_ = nullptr;
      n->next = nullptr;
      n->run(n);
    }
    current_ = outer_;
  }

  /// Queues `n` on the innermost open Step; false when there is none.
  static bool defer(Node& n) {
    if (current_ == nullptr) return false;
    (current_->tail_ != nullptr ? current_->tail_->next : current_->head_) = &n;
    current_->tail_ = &n;
    return true;
  }

 private:
  static inline thread_local Step* current_ = nullptr;
  Step* outer_;
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
};

}  // namespace detail

template <class T>
class Op {
  struct Shared {
    std::mutex mutex;
    std::optional<T> result;
    std::weak_ptr<Waker> waker;
    // Here rather than in the Op: the pending operation's handler owns Shared, so the signal
    // its slot points into, and the executor its completion's executor refers to, outlive an
    // Op dropped before the operation ends.
    asio::cancellation_signal signal;
    std::optional<Executor> executor;
  };

 public:
  using value_type = T;

  /// `start` is called once, with a completion handler whose arguments make up a T.
  template <class Start>
  explicit Op(Start start)
      : launch_([this, start = std::move(start)]() mutable {
          start(asio::bind_cancellation_slot(shared_->signal.slot(), Completion{shared_}));
        }) {}
  /// As above; the completion runs at once when it comes on `ex`'s strand (see the top).
  template <class Start>
  Op(const Executor& ex, Start start)
      : launch_([this, start = std::move(start)]() mutable {
          detail::OnStrandExecutor on(&*shared_->executor);
          start(asio::bind_cancellation_slot(shared_->signal.slot(), asio::bind_executor(on, Completion{shared_})));
        }) {
    shared_->executor.emplace(ex);
  }
  Op(const Op&) = delete;
  Op& operator=(const Op&) = delete;
  ~Op() {
    if (started_ && !finished()) shared_->signal.emit(asio::cancellation_type::terminal);
  }

  std::optional<T> poll() {
    launch();
    std::lock_guard lock(shared_->mutex);
    if (!shared_->result || taken_) return std::nullopt;
    taken_ = true;
    return std::move(shared_->result);
  }
  void subscribe(const std::shared_ptr<Waker>& w, const Executor&) {
    launch();
    bool ready = false;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->waker = w;
      ready = shared_->result.has_value();
    }
    if (ready) w->wake();
  }

  bool finished() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->result.has_value();
  }

  /// Once the result has been taken: the next look starts the operation again.
  void again() {
    std::lock_guard lock(shared_->mutex);
    if (!taken_) return;
    shared_->result.reset();
    started_ = taken_ = false;
  }

 private:
  struct Completion {
    std::shared_ptr<Shared> shared;
    template <class... A>
    void operator()(A&&... args) {
      std::shared_ptr<Waker> w;
      {
        std::lock_guard lock(shared->mutex);
        shared->result.emplace(std::forward<A>(args)...);
        w = shared->waker.lock();
      }
      if (w) w->wake();
    }
  };

  void launch() {
    if (started_) return;
    started_ = true;
    detail::Step step;  // a completion deferred by the operation's layers runs before poll looks
    launch_();
  }

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  bool started_ = false;
  bool taken_ = false;
  std::function<void()> launch_;
};

}  // namespace orvanta::rt
