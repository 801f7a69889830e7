#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "orvanta/metrics.hpp"

using namespace orvanta;

namespace {

std::vector<AggregatedLevel> side(std::vector<std::int64_t> totals) {
  std::vector<AggregatedLevel> out;
  for (auto t : totals) out.push_back(AggregatedLevel{1.0, t, {{"X", t}}});
  return out;
}

TEST(Metrics, WorkedExample) {
  MetricsTracker m;
  const auto bids = side({400, 200});
  const auto asks = side({100, 300});
  MetricsSnapshot s;
  for (int i = 1; i <= 5; ++i) {
    s = m.update(bids, asks, std::nullopt);
    EXPECT_DOUBLE_EQ(s.pressure, 1.5);
    if (i < 5) {
      EXPECT_EQ(s.pressure_z, std::nullopt) << i;
    }
  }
  ASSERT_TRUE(s.pressure_z);
  EXPECT_EQ(*s.pressure_z, 0.0);  // deviation 0, not a division by zero
  EXPECT_NEAR(s.cum5, 1.0, 1e-12);
  EXPECT_NEAR(s.cum20, 1.0, 1e-12);
  EXPECT_NEAR(s.cum100, 1.0, 1e-12);
  s = m.update(bids, asks, std::nullopt);
  EXPECT_NEAR(s.cum5, 1.0, 1e-12);
  EXPECT_NEAR(s.cum20, 1.2, 1e-12);
  EXPECT_NEAR(s.cum100, 1.2, 1e-12);
}

TEST(Metrics, PressureAndZScore) {
  MetricsTracker m;
  // Empty ladder: pressure 1.0 enters the ratio window; no imbalance is pushed.
  auto s = m.update({}, {}, std::nullopt);
  EXPECT_EQ(s.pressure, 1.0);
  EXPECT_EQ(m.ratio_window.size(), 1u);
  EXPECT_EQ(m.imbalance_window5.size(), 0u);
  EXPECT_EQ(s.cum5, 0.0);
  // Bids only: pressure 1.0, imbalance 1.0.
  s = m.update(side({500}), {}, std::nullopt);
  EXPECT_EQ(s.pressure, 1.0);
  EXPECT_EQ(s.cum5, 1.0);
  // Pressures 1, 1, 2, 2, then 4: mean 2, population deviation sqrt(1.2).
  m.update(side({200}), side({100}), std::nullopt);
  m.update(side({200}), side({100}), std::nullopt);
  s = m.update(side({400}), side({100}), std::nullopt);
  ASSERT_TRUE(s.pressure_z);
  EXPECT_NEAR(*s.pressure_z, 2.0 / std::sqrt(1.2), 1e-12);
  // The ratio window keeps 20.
  for (int i = 0; i < 30; ++i) m.update(side({1}), side({1}), std::nullopt);
  EXPECT_EQ(m.ratio_window.size(), 20u);
}

TEST(Metrics, WindowsKeepTheirLastValues) {
  MetricsTracker m;
  // Imbalance i/1000 for the i-th refresh: bid 500 + i/2, ask 500 - i/2 with i even.
  double sum5 = 0, sum100 = 0;
  for (int i = 1; i <= 100; ++i) {
    const std::int64_t d = 2 * i;
    auto s = m.update(side({500 + d}), side({500 - d}), std::nullopt);
    const double imb = static_cast<double>(2 * d) / 1000.0;
    sum100 += imb;
    if (i > 95) sum5 += imb;
    if (i == 100) {
      EXPECT_NEAR(s.cum5, sum5, 1e-9);
      EXPECT_NEAR(s.cum100, sum100, 1e-9);
    }
  }
  EXPECT_EQ(m.imbalance_window5.size(), 5u);
  EXPECT_EQ(m.imbalance_window20.size(), 20u);
  EXPECT_EQ(m.imbalance_window100.size(), 100u);
  auto s = m.update(side({1}), side({0}), std::nullopt);  // imbalance 1.0 pushes 0.004 out
  EXPECT_NEAR(s.cum100, sum100 - 0.004 + 1.0, 1e-9);
}

TEST(Metrics, PushWindowKeepsTheSumIncrementally) {
  BoundedQueue<double> w(6);
  double sum = 0;
  for (double v : {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0}) MetricsTracker::push_window(w, sum, 5, v);
  EXPECT_EQ(w.size(), 5u);
  EXPECT_EQ(w[0], 3.0);
  EXPECT_EQ(sum, 25.0);
  EXPECT_EQ(w.capacity(), 6u);
}

// The queue refuses what would corrupt it instead of overwriting or reading past its room.
TEST(Metrics, BoundedQueueRefusesWhatWouldCorruptIt) {
  EXPECT_THROW((void)BoundedQueue<double>(0), std::invalid_argument);
  BoundedQueue<double> q(2);
  q.push_back(1.0);
  q.push_back(2.0);
  EXPECT_THROW(q.push_back(3.0), std::length_error);
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.pop_front(), 1.0);
  EXPECT_EQ(q.pop_front(), 2.0);
  EXPECT_THROW(q.pop_front(), std::out_of_range);
  EXPECT_TRUE(q.empty());
}

TEST(Metrics, Ticks) {
  MetricsTracker m;
  auto s = m.update({}, {}, 10.0);  // first best bid: no tick
  EXPECT_EQ(s.upticks + s.downticks, 0u);
  EXPECT_EQ(m.last_best_bid, 10.0);
  s = m.update({}, {}, 10.00001);  // within the dead band: nothing, but it becomes the last
  EXPECT_EQ(s.upticks, 0u);
  EXPECT_EQ(m.last_best_bid, 10.00001);
  s = m.update({}, {}, 10.0);
  EXPECT_EQ(s.downticks, 0u);
  s = m.update({}, {}, std::nullopt);  // a gap keeps the last best bid
  EXPECT_EQ(m.last_best_bid, 10.0);
  s = m.update({}, {}, 9.9);
  EXPECT_EQ(s.downticks, 1u);
  for (int i = 1; i <= 21; ++i) s = m.update({}, {}, 9.9 + 0.01 * i);
  EXPECT_EQ(s.upticks, 20u);
  EXPECT_EQ(s.downticks, 0u);
  EXPECT_EQ(m.tick_window.size(), 20u);
}

}  // namespace
