#pragma once

// Order-flow statistics over the sequence of emitted ladders.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "orvanta/book.hpp"
#include "orvanta/bounded_queue.hpp"

namespace orvanta {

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
