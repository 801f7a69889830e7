#pragma once

// A deadline that is set after it is made and may move later, as a `select` source.

#include <memory>
#include <optional>

#include "orvanta/rt/asio.hpp"
#include "orvanta/rt/waker.hpp"

namespace orvanta::rt {

/// Ready once its point in time has come; never ready before it is first set. One timer wait is
/// pending at a time: moving the point later keeps that wait, and when it fires early the select
/// looks again and the next subscribe arms the timer for the later point, so moving the point
/// costs no system call. Not thread-safe: `set`, `poll`, `subscribe`, `wake` and the timer's
/// handler (on the subscribing executor) belong on one strand.
class RearmableDeadline {
  struct Shared {
    bool pending = false;
    std::weak_ptr<Waker> waker;  // the current select's
  };

 public:
  using value_type = Clock::time_point;

  /// Moves the deadline to `at`. A point earlier than a pending wait's would be seen late.
  void set(Clock::time_point at) { at_ = at; }
  bool is_set() const { return at_.has_value(); }

  std::optional<Clock::time_point> poll() {
    if (at_ && Clock::now() >= *at_) return *at_;
    return std::nullopt;
  }
  void subscribe(const std::shared_ptr<Waker>& w, const Executor& ex) {
    shared_->waker = w;
    if (!at_ || shared_->pending) return;
    if (!timer_) timer_.emplace(ex);
    timer_->expires_at(*at_);
    shared_->pending = true;
    timer_->async_wait([s = shared_](boost::system::error_code) {
      s->pending = false;
      if (auto w = s->waker.lock()) w->wake();
    });
  }

  /// Wakes the select of the last `subscribe`, if it still waits: for a source built on this one
  /// that becomes ready for a reason of its own.
  void wake() {
    if (auto w = shared_->waker.lock()) w->wake();
  }

 private:
  std::optional<Clock::time_point> at_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::optional<asio::steady_timer> timer_;
};

}  // namespace orvanta::rt
