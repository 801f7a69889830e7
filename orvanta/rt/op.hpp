#pragma once

// An asynchronous operation (a socket read, a resolve, ...) as a `select` source. The operation
// is started the first time it is looked at and its result is kept until taken, so a `select`
// won by an earlier source leaves a finished read's bytes in place for the next round. Dropping
// an unfinished Op cancels the operation; drop it on the task that started it.
//
//   rt::Op<std::tuple<error_code, std::size_t>> read([&](auto handler) {
//     socket.async_read_some(asio::buffer(buf), std::move(handler));
//   });

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "orvanta/rt/asio.hpp"
#include "orvanta/rt/waker.hpp"

namespace orvanta::rt {

template <class T>
class Op {
  struct Shared {
    std::mutex mutex;
    std::optional<T> result;
    std::weak_ptr<Waker> waker;
    // Here rather than in the Op: the pending operation's handler owns Shared, so the signal
    // its slot points into outlives an Op dropped before the operation ends.
    asio::cancellation_signal signal;
  };

 public:
  using value_type = T;

  /// `start` is called once, with a completion handler whose arguments make up a T.
  template <class Start>
  explicit Op(Start start)
      : launch_([this, start = std::move(start)]() mutable {
          start(asio::bind_cancellation_slot(shared_->signal.slot(), Completion{shared_}));
        }) {}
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
    launch_();
  }

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  bool started_ = false;
  bool taken_ = false;
  std::function<void()> launch_;
};

}  // namespace orvanta::rt
