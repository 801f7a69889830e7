#pragma once

// Sleeping, deadlines as `select` sources, and an interval whose missed ticks are skipped.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "orvanta/rt/asio.hpp"
#include "orvanta/rt/waker.hpp"

namespace orvanta::rt {

/// Waits for the duration on the current executor; aborting the task ends the wait.
inline Awaitable<void> sleep(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_awaitable);
}

/// A point in time as a `select` source: ready from that point on.
class Deadline {
 public:
  using value_type = Clock::time_point;

  explicit Deadline(Clock::time_point at) : at_(at) {}

  std::optional<Clock::time_point> poll() {
    if (Clock::now() >= at_) return at_;
    return std::nullopt;
  }
  void subscribe(const std::shared_ptr<Waker>& w, const Executor& ex) {
    if (armed_for_.lock() == w) return;
    if (!timer_) timer_.emplace(ex, at_);
    armed_for_ = w;
    timer_->async_wait([weak = std::weak_ptr<Waker>(w)](boost::system::error_code) {
      if (auto s = weak.lock()) s->wake();
    });
  }

 private:
  Clock::time_point at_;
  std::optional<asio::steady_timer> timer_;
  std::weak_ptr<Waker> armed_for_;
};

inline Deadline after(Clock::duration d) { return Deadline(Clock::now() + d); }

/// Ticks on a fixed grid from its start; the first tick is due at the start. A tick taken late
/// moves the next one to the first grid point after the present moment, so ticks never come in
/// a burst.
class Interval {
 public:
  using value_type = Clock::time_point;

  explicit Interval(Clock::duration period, Clock::time_point start = Clock::now())
      : period_(period), next_(start) {}

  std::optional<Clock::time_point> poll() {
    const auto now = Clock::now();
    if (now < next_) return std::nullopt;
    const auto due = next_;
    const auto missed = (now - next_) / period_;  // whole periods already gone by
    next_ += period_ * (missed + 1);
    return due;
  }
  void subscribe(const std::shared_ptr<Waker>& w, const Executor& ex) {
    // A wait already pending for this tick is kept and only pointed at the new waker: a task
    // that selects on the interval between many other wake-ups (the depth task, once per
    // update) would otherwise cancel and re-arm the timer, a timerfd update each time.
    if (target_ && armed_at_ == next_ && target_->retarget(w)) return;
    if (!timer_) timer_.emplace(ex);
    target_ = std::make_shared<Target>(w);
    armed_at_ = next_;
    // Re-arming cancels the previous wait, whose handler then wakes a waker that is stale or
    // about to re-check anyway.
    timer_->expires_at(next_);
    timer_->async_wait([t = target_](boost::system::error_code) { t->fire(); });
  }

  /// Waits for the next tick.
  Awaitable<Clock::time_point> tick();

  Clock::time_point next_due() const { return next_; }

 private:
  // Whom one timer wait wakes; shared with its handler, which may run after the Interval is gone.
  class Target {
   public:
    explicit Target(const std::shared_ptr<Waker>& w) : waker_(w) {}
    // False once the wait has ended: a new one must be started.
    bool retarget(const std::shared_ptr<Waker>& w) {
      std::lock_guard lock(mutex_);
      if (fired_) return false;
      waker_ = w;
      return true;
    }
    void fire() {
      std::shared_ptr<Waker> w;
      {
        std::lock_guard lock(mutex_);
        fired_ = true;
        w = waker_.lock();
      }
      if (w) w->wake();
    }

   private:
    std::mutex mutex_;
    std::weak_ptr<Waker> waker_;
    bool fired_ = false;
  };

  Clock::duration period_;
  Clock::time_point next_;
  std::optional<asio::steady_timer> timer_;
  std::shared_ptr<Target> target_;
  Clock::time_point armed_at_{};
};

}  // namespace orvanta::rt

#include "orvanta/rt/select.hpp"

namespace orvanta::rt {
inline Awaitable<Clock::time_point> Interval::tick() { co_return co_await next(*this); }
}  // namespace orvanta::rt
