#pragma once

// An asynchronous mutex that holds its value. Fair (waiters get the lock in arrival order) and
// cancel-safe (a waiter aborted while queued leaves the queue; one aborted just as the lock was
// handed to it passes the lock on).

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "orvanta/rt/asio.hpp"
#include "orvanta/rt/waker.hpp"

namespace orvanta::rt {

template <class T>
class Mutex {
  struct Waiter {
    std::shared_ptr<Waker> waker = std::make_shared<Waker>();
    bool granted = false;
  };

 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(Mutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    T& operator*() const { return m_->value_; }
    T* operator->() const { return &m_->value_; }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }

   private:
    Mutex* m_ = nullptr;
  };

  Mutex() = default;
  explicit Mutex(T v) : value_(std::move(v)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  Awaitable<Guard> lock() {
    std::shared_ptr<Waiter> me;
    {
      std::lock_guard lock(mutex_);
      if (!locked_ && queue_.empty()) {
        locked_ = true;
        co_return Guard(this);
      }
      me = std::make_shared<Waiter>();
      queue_.push_back(me);
    }
    try {
      co_await me->waker->async_wait(use_awaitable);
    } catch (...) {
      bool owned = false;
      {
        std::lock_guard lock(mutex_);
        owned = me->granted;
        if (!owned) std::erase(queue_, me);
      }
      if (owned) unlock();
      throw;
    }
    co_return Guard(this);
  }

  /// Takes the lock only if it is free and nobody is queued.
  std::optional<Guard> try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_ || !queue_.empty()) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

 private:
  void unlock() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        locked_ = false;
        return;
      }
      next = queue_.front();
      queue_.pop_front();
      next->granted = true;  // the lock passes on without being freed
    }
    next->waker->wake();
  }

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;
  T value_{};
};

}  // namespace orvanta::rt
