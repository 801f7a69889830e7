#pragma once

// Order-flow statistics over the sequence of emitted ladders.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "orvanta/book.hpp"

namespace orvanta {

/// A FIFO of fixed room (allocated once): push_back beyond the room is a logic error.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t room) : slots_(room) {}

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return slots_.size(); }
  bool empty() const { return size_ == 0; }

  void push_back(T v) {
    slots_[(head_ + size_) % slots_.size()] = v;
    ++size_;
  }
  T pop_front() {
    T v = slots_[head_];
    head_ = (head_ + 1) % slots_.size();
    --size_;
    return v;
  }
  /// i-th value from the oldest.
  const T& operator[](std::size_t i) const { return slots_[(head_ + i) % slots_.size()]; }

  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < size_; ++i) f((*this)[i]);
  }

 private:
  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

/// The statistics of one refresh.
struct MetricsSnapshot {
  double pressure = 1.0;
  std::optional<double> pressure_z;
  double cum100 = 0.0;
  double cum20 = 0.0;
  double cum5 = 0.0;
  std::uint32_t upticks = 0;
  std::uint32_t downticks = 0;
};

/// Statistics windows advanced once per emitted ladder. No lock of its own.
struct MetricsTracker {
  std::optional<double> last_best_bid;
  BoundedQueue<double> ratio_window{21};
  BoundedQueue<double> imbalance_window5{6};
  BoundedQueue<double> imbalance_window20{21};
  BoundedQueue<double> imbalance_window100{101};
  BoundedQueue<std::int8_t> tick_window{21};
  double cum5 = 0.0;
  double cum20 = 0.0;
  double cum100 = 0.0;

  /// Appends `value`, adds it to `sum`, and drops (and subtracts) the oldest beyond `max`.
  static void push_window(BoundedQueue<double>& window, double& sum, std::size_t max, double value);

  /// Folds one emitted ladder (both sides as emitted) and the book's best bid in.
  MetricsSnapshot update(const std::vector<AggregatedLevel>& bids,
                         const std::vector<AggregatedLevel>& asks, std::optional<double> best_bid);
};

}  // namespace orvanta
