#pragma once

// A watched value: one sender, any number of receivers.
// - Receivers made from the first one (by `clone`) start from the version the original has
//   seen, so a change made after the signal's creation is seen even when the clone was taken
//   after it.
// - `changed()` waits for a change not yet seen, or reports closed (false) once the sender is
//   gone and nothing new is left to see.
// - Reading the current value never waits.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "orvanta/rt/asio.hpp"
#include "orvanta/rt/select.hpp"
#include "orvanta/rt/waker.hpp"

namespace orvanta::rt {

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  mutable std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  WakerList wakers;
};

}  // namespace detail

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
  WatchSender(const WatchSender&) = delete;
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~WatchSender() { reset(); }

  /// Stores a new value and wakes every receiver waiting for a change.
  void send(T value) {
    WakerList::Batch wake;
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      ++state_->version;
      wake = state_->wakers.take();
    }
    WakerList::wake_all(std::move(wake));
  }

  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  /// Drops the sending end: receivers report closed.
  void reset() {
    if (!state_) return;
    WakerList::Batch wake;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
      wake = state_->wakers.take();
    }
    WakerList::wake_all(std::move(wake));
    state_.reset();
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen)
      : state_(std::move(s)), seen_(seen) {}

  /// A receiver that has seen what this one has seen.
  WatchReceiver clone() const { return WatchReceiver(state_, seen_); }

  /// The current value; never waits.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  /// True when there is a change this receiver has not seen.
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  bool sender_gone() const {
    std::lock_guard lock(state_->mutex);
    return !state_->sender_alive;
  }

  /// The current value, marking it seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  /// `select` source of `changed()`: true for a change (now marked seen), false for closed.
  class ChangedSource {
   public:
    using value_type = bool;
    explicit ChangedSource(WatchReceiver& r) : r_(r) {}
    std::optional<bool> poll() {
      auto& s = *r_.state_;
      std::lock_guard lock(s.mutex);
      if (s.version != r_.seen_) {
        r_.seen_ = s.version;
        return true;
      }
      if (!s.sender_alive) return false;
      return std::nullopt;
    }
    void subscribe(const std::shared_ptr<Waker>& w, const Executor&) {
      std::lock_guard lock(r_.state_->mutex);
      r_.state_->wakers.add(w);
    }

   private:
    WatchReceiver& r_;
  };

  ChangedSource changed_source() { return ChangedSource(*this); }

  /// Waits for a change not seen yet: true, or false once the sender is gone.
  Awaitable<bool> changed() { co_return co_await next(changed_source()); }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
struct Watch {
  WatchSender<T> sender;
  WatchReceiver<T> receiver;
};

template <class T>
Watch<T> watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return Watch<T>{WatchSender<T>(s), WatchReceiver<T>(s, 0)};
}

}  // namespace orvanta::rt
