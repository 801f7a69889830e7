#pragma once

// The one notification primitive the others are built from: a one-shot flag that a coroutine
// can wait for. Waiting supports Asio per-operation cancellation, so an aborted task leaves
// no handler behind. A wake-up is never lost: waking before the wait makes the wait complete at
// once.
//
// A task resumed by a wake-up holds the wake-ups it gives until it waits again (or ends), then
// completes them on the same thread: a producer that queues a burst wakes its consumer once,
// and the consumer takes the whole burst, with no scheduler round for either.

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/container/small_vector.hpp>

#include "orvanta/rt/asio.hpp"

namespace orvanta::rt {

class Waker : public std::enable_shared_from_this<Waker> {
 public:
  using Handler = asio::any_completion_handler<void(boost::system::error_code)>;

  /// Sets the flag and resumes the waiter, if any.
  void wake() {
    std::optional<Handler> h;
    {
      std::lock_guard lock(mutex_);
      fired_ = true;
      h.swap(handler_);
    }
    if (h) complete(std::move(*h), {});
  }

  /// Clears the flag; call before registering for the next round.
  void reset() {
    std::lock_guard lock(mutex_);
    fired_ = false;
  }

  /// Completes once the flag is set (at once if it is set already).
  template <class Token = asio::use_awaitable_t<>>
  auto async_wait(Token&& token = {}) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [self = shared_from_this()](auto raw) mutable {
          // The type-erased handler puts a cancellation state of its own on the caller's slot;
          // ours goes on the slot it exposes.
          Handler handler(std::move(raw));
          auto slot = asio::get_associated_cancellation_slot(handler);
          std::unique_lock lock(self->mutex_);
          if (self->fired_) {
            lock.unlock();
            complete(std::move(handler), {});
            return;
          }
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<Waker>(self)](asio::cancellation_type) {
              if (auto w = weak.lock()) w->cancel_wait();
            });
          }
          self->handler_.emplace(std::move(handler));
        },
        token);
  }

 private:
  void cancel_wait() {
    std::optional<Handler> h;
    {
      std::lock_guard lock(mutex_);
      h.swap(handler_);
    }
    if (h) complete(std::move(*h), asio::error::operation_aborted);
  }

  // The wake-ups given while a woken waiter runs on this thread: completed once it has
  // returned to the one that resumed it, i.e. once it waits again or ends.
  class Held {
   public:
    Held() : outer_(std::exchange(current_, this)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      current_ = outer_;
      // A waiter resumed by an outer Held's completions hands its wake-ups to that one, so a
      // chain of hand-offs (a lock passed round, a full channel) does not deepen the stack.
      if (flushing_ != nullptr) {
        for (auto& e : held_) flushing_->held_.push_back(std::move(e));
        return;
      }
      flushing_ = this;
      struct Done {
        ~Done() { flushing_ = nullptr; }
      } done;
      while (!held_.empty()) {
        auto batch = std::exchange(held_, {});
        for (auto& [h, ec] : batch) complete_now(std::move(h), ec);
      }
    }
    static bool hold(Handler& h, boost::system::error_code ec) {
      if (current_ == nullptr) return false;
      current_->held_.emplace_back(std::move(h), ec);
      return true;
    }

   private:
    static inline thread_local Held* current_ = nullptr;
    static inline thread_local Held* flushing_ = nullptr;
    Held* outer_;
    std::vector<std::pair<Handler, boost::system::error_code>> held_;
  };

  static void complete(Handler h, boost::system::error_code ec) {
    if (!Held::hold(h, ec)) complete_now(std::move(h), ec);
  }

  static void complete_now(Handler h, boost::system::error_code ec) {
    auto ex = asio::get_associated_executor(h, asio::system_executor());
    // The type-erased handler's executor has no blocking property, so the preference is lost
    // and this acts as a dispatch: a waiter whose strand is free resumes on this thread before
    // complete_now() returns. So nobody may wake while holding a lock of its own (none does).
    asio::prefer(ex, asio::execution::blocking.never, asio::execution::relationship.fork)
        .execute([h = std::move(h), ec]() mutable {
          Held held;
          std::move(h)(ec);
        });
  }

  mutable std::mutex mutex_;
  bool fired_ = false;
  std::optional<Handler> handler_;
};

/// The wakers waiting on one primitive; guarded by that primitive's own mutex.
class WakerList {
 public:
  /// Wakers taken out to be woken. Room for two inline: a channel or signal mostly has one
  /// waiter, and a heap list taken out per wake-up was an allocation per hand-off.
  using Batch = boost::container::small_vector<std::weak_ptr<Waker>, 2>;

  void add(const std::shared_ptr<Waker>& w) {
    list_.erase(std::remove_if(list_.begin(), list_.end(), [](const std::weak_ptr<Waker>& e) { return e.expired(); }),
                list_.end());
    for (const auto& e : list_)
      if (e.lock() == w) return;
    list_.push_back(w);
  }
  /// Takes the oldest live waker out (empty when there is none).
  Batch take_one() {
    while (!list_.empty()) {
      auto w = list_.front();
      list_.erase(list_.begin());
      if (!w.expired()) return {std::move(w)};
    }
    return {};
  }

  /// Takes every waker out, to be woken once the primitive's mutex is released.
  Batch take() {
    Batch out;
    if (!list_.empty()) out.swap(list_);
    return out;
  }

  static void wake_all(const Batch& list) {
    for (const auto& e : list)
      if (auto w = e.lock()) w->wake();
  }

 private:
  Batch list_;
};

}  // namespace orvanta::rt
