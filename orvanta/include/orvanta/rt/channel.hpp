#pragma once

// Bounded multi-producer, single-consumer channel.
// - `send` waits while the channel is full; once the receiver is gone it fails and gives the
//   item back.
// - `recv` yields the next item, or nullopt ("closed") once every sender is gone and nothing is
//   left.
// - FIFO, no loss, no duplication. An aborted send or recv changes nothing: items only move
//   inside `poll`, which runs synchronously.

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "orvanta/rt/asio.hpp"
#include "orvanta/rt/select.hpp"
#include "orvanta/rt/waker.hpp"

namespace orvanta::rt {

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mutex;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  WakerList recv_wakers;  // the receiver, waiting for an item or the close
  // Senders waiting for room or the receiver's end. One is woken per freed slot; a woken
  // sender that does not use the slot passes the wake-up on (see SendSource).
  WakerList send_wakers;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Sender(const Sender& o) : state_(o.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { reset(); }

  /// Drops this sending end; the receiver sees "closed" once every sender is gone.
  void reset() {
    if (!state_) return;
    WakerList::Batch wake;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) wake = state_->recv_wakers.take();
    }
    WakerList::wake_all(std::move(wake));
    state_.reset();
  }

  explicit operator bool() const { return state_ != nullptr; }

  /// A source that completes with the item given back when the receiver is gone, and with
  /// nullopt once the item is queued.
  class SendSource {
   public:
    using value_type = std::optional<T>;
    SendSource(detail::ChannelState<T>& s, T item) : state_(s), item_(std::move(item)) {}
    SendSource(const SendSource&) = delete;
    SendSource& operator=(const SendSource&) = delete;
    ~SendSource() {
      if (!subscribed_ || done_) return;
      // Abandoned (aborted, or another source won): a slot meant for us goes to the next one.
      WakerList::Batch wake;
      {
        std::lock_guard lock(state_.mutex);
        if (state_.receiver_alive && state_.items.size() < state_.capacity) wake = state_.send_wakers.take_one();
      }
      WakerList::wake_all(std::move(wake));
    }
    std::optional<value_type> poll() {
      WakerList::Batch wake_receiver;
      WakerList::Batch wake_sender;
      std::optional<value_type> out;
      {
        std::lock_guard lock(state_.mutex);
        if (!state_.receiver_alive) {
          out.emplace(std::move(item_));
        } else if (state_.items.size() < state_.capacity) {
          state_.items.push_back(std::move(*item_));
          item_.reset();
          wake_receiver = state_.recv_wakers.take();
          if (state_.items.size() < state_.capacity) wake_sender = state_.send_wakers.take_one();
          out.emplace(std::nullopt);
        }
      }
      if (out) done_ = true;
      WakerList::wake_all(std::move(wake_receiver));
      WakerList::wake_all(std::move(wake_sender));
      return out;
    }
    void subscribe(const std::shared_ptr<Waker>& w, const Executor&) {
      std::lock_guard lock(state_.mutex);
      state_.send_wakers.add(w);
      subscribed_ = true;
    }
    /// The item, when it is neither queued nor given back yet.
    std::optional<T> take_back() { return std::exchange(item_, std::nullopt); }

   private:
    detail::ChannelState<T>& state_;
    std::optional<T> item_;
    bool subscribed_ = false;
    bool done_ = false;
  };

  enum class TrySend { Queued, Full, Closed };

  /// Queues the item if there is room now, never waiting; `item` is moved from only when it is
  /// queued. What the first look of `send` does, without a coroutine: a hot producer tries this
  /// and awaits `send` only when the channel is full.
  TrySend try_send(T& item) {
    SendSource source(*state_, std::move(item));
    auto r = source.poll();
    if (!r) {
      item = std::move(*source.take_back());
      return TrySend::Full;
    }
    if (!*r) return TrySend::Queued;
    item = std::move(**r);
    return TrySend::Closed;
  }

  /// Source form of `send`, for use in `select`.
  SendSource send_source(T item) { return SendSource(*state_, std::move(item)); }

  /// Queues the item, waiting while the channel is full. Gives the item back when the receiver
  /// is gone.
  Awaitable<std::expected<void, T>> send(T item) {
    auto given_back = co_await next(send_source(std::move(item)));
    if (given_back) co_return std::unexpected(std::move(*given_back));
    co_return std::expected<void, T>{};
  }

  /// True once the receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  using value_type = std::optional<T>;

  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Receiver(const Receiver&) = delete;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Receiver() { reset(); }

  /// Drops the receiving end: queued items are discarded and senders fail from now on.
  void reset() {
    if (!state_) return;
    WakerList::Batch wake;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->items);
      wake = state_->send_wakers.take();
    }
    WakerList::wake_all(std::move(wake));
    state_.reset();
  }

  explicit operator bool() const { return state_ != nullptr; }

  /// As a `select` source: an item (Some), "closed" (a present nullopt), or not ready.
  std::optional<value_type> poll() {
    WakerList::Batch wake;
    std::optional<value_type> out;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->items.empty()) {
        out.emplace(std::move(state_->items.front()));
        state_->items.pop_front();
        wake = state_->send_wakers.take_one();
      } else if (state_->senders == 0) {
        out.emplace(std::nullopt);
      }
    }
    WakerList::wake_all(std::move(wake));
    return out;
  }
  void subscribe(const std::shared_ptr<Waker>& w, const Executor&) {
    std::lock_guard lock(state_->mutex);
    state_->recv_wakers.add(w);
  }

  /// The next item, or nullopt once every sender is gone and nothing is left.
  Awaitable<std::optional<T>> recv() {
    if (auto r = poll()) co_return std::move(*r);
    co_return co_await next(*this);
  }

  /// The next item if one is queued now; never waits.
  std::optional<T> try_recv() {
    auto r = poll();
    if (r && *r) return std::move(*r);
    return std::nullopt;
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
struct Channel {
  Sender<T> sender;
  Receiver<T> receiver;
};

/// A bounded channel of `capacity` items (at least 1).
template <class T>
Channel<T> channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  return Channel<T>{Sender<T>(s), Receiver<T>(s)};
}

}  // namespace orvanta::rt
