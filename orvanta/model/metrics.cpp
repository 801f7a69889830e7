/*
 * Turns one round of aggregated bid and ask levels plus the best bid into a MetricsSnapshot,
 * keeping rolling state across calls. It keeps a 20-entry window of pressure ratios for a z-score,
 * three imbalance windows of 5, 20 and 100 values with running sums, and a 20-entry window of
 * best-bid ticks. Every update call pushes into these windows, so snapshots reflect the order of
 * the calls.
 */
#include "orvanta/metrics.hpp"

#include <cmath>

#include "orvanta/model/int_math.hpp"

namespace orvanta {

// Keeps `sum` equal to the window's contents: the value popped once the window exceeds `max` is
// the oldest, and it is subtracted. With max 5, the sixth push drops the first value.
void MetricsTracker::push_window(BoundedQueue<double>& window, double& sum, std::size_t max,
                                 double value) {
  window.push_back(value);
  sum += value;
  if (window.size() > max) sum -= window.pop_front();
}

MetricsSnapshot MetricsTracker::update(const std::vector<AggregatedLevel>& bids,
                                       const std::vector<AggregatedLevel>& asks,
                                       std::optional<double> best_bid) {
  std::int64_t bid_total = 0;
  std::int64_t ask_total = 0;
  for (const auto& l : bids) bid_total = wrapping_add(bid_total, l.total_size);
  for (const auto& l : asks) ask_total = wrapping_add(ask_total, l.total_size);

  MetricsSnapshot out;
  // With a bid total of 300 and an ask total of 100, pressure is 3.0. With no ask size (or a
  // wrapped, non-positive total), pressure is 1.0.
  out.pressure = ask_total > 0 ? static_cast<double>(bid_total) / static_cast<double>(ask_total)
                               : 1.0;

  ratio_window.push_back(out.pressure);
  if (ratio_window.size() > 20) ratio_window.pop_front();

  if (ratio_window.size() >= 5) {
    const auto n = static_cast<double>(ratio_window.size());
    double sum = 0.0;
    ratio_window.for_each([&](double v) { sum += v; });
    const double mean = sum / n;
    double sq = 0.0;
    ratio_window.for_each([&](double v) { sq += (v - mean) * (v - mean); });
    const double deviation = std::sqrt(sq / n);
    // The z-score stays 0 until five ratios are held, and also when they are nearly all equal,
    // which avoids dividing by a near-zero deviation.
    out.pressure_z = deviation > 1e-9 ? (out.pressure - mean) / deviation : 0.0;
  }

  const std::int64_t both = wrapping_add(bid_total, ask_total);
  // A book with no size leaves the imbalance windows untouched. With bids 300 and asks 100, the
  // imbalance is 200/400 = 0.5.
  if (both > 0) {
    const double imbalance =
        static_cast<double>(wrapping_sub(bid_total, ask_total)) / static_cast<double>(both);
    push_window(imbalance_window5, cum5, 5, imbalance);
    push_window(imbalance_window20, cum20, 20, imbalance);
    push_window(imbalance_window100, cum100, 100, imbalance);
  }

  if (best_bid) {
    if (last_best_bid) {
      std::optional<std::int8_t> tick;
      if (*best_bid > *last_best_bid + 0.00001)
        tick = 1;
      else if (*best_bid < *last_best_bid - 0.00001)
        tick = -1;
      if (tick) {
        tick_window.push_back(*tick);
        if (tick_window.size() > 20) tick_window.pop_front();
      }
    }
    last_best_bid = best_bid;
  }

  // The counts cover the whole tick window, not only this call's tick.
  tick_window.for_each([&](std::int8_t t) {
    if (t > 0) ++out.upticks;
    if (t < 0) ++out.downticks;
  });
  out.cum100 = cum100;
  out.cum20 = cum20;
  out.cum5 = cum5;
  return out;
}

}  // namespace orvanta
