/*
 * Tests for L2Book, a per-symbol ladder of depth rows held by side and position, and for its
 * aggregation into price levels. Each apply inserts, replaces or removes one row, then bumps a
 * counter and stamps a monotonic time. Best prices are read from the raw rows. Aggregation keys
 * each row's price to a 1e-4 bucket, merges rows that share a key, orders the levels and cuts
 * them. plain_aggregate restates those rules so that random deep sides can be checked against
 * aggregate.
 */
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <random>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvanta/book.hpp"

using namespace orvanta;

namespace {

// Non-finite prices for the bucket-key, sorting and JSON cases.
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Defaults to exchange "X" and Insert, so most calls name only side, position, price and size; the
// braced order must match DepthUpdate's own member order.
DepthUpdate row(Side side, std::int32_t pos, double price, std::int64_t size, std::string ex = "X",
                DepthOperation op = DepthOperation::Insert) {
  return DepthUpdate{std::move(ex), price, size, pos, side, op};
}

using Exchanges = ExchangeList;

TEST(Book, WorkedExampleAsksAggregate) {
  L2Book book("AAPL");
  book.apply(row(Side::Ask, 1, 10.00001, 100, "A"));
  book.apply(row(Side::Ask, 2, 10.00002, 300, "B"));
  book.apply(row(Side::Ask, 3, 10.0001, 50, "C"));
  book.apply(row(Side::Ask, 4, 10.0003, 10, "D"));
  // Ask buckets: 10.00001 and 10.00002 both key to 100000, 10.0001 to 100001 and 10.0003 to
  // 100003; ascending with at most 2 levels drops the last one.
  auto levels = L2Book::aggregate(book.asks, 2, false);
  ASSERT_EQ(levels.size(), 2u);
  // A merged level shows one of its rows' prices, so either is accepted.
  EXPECT_TRUE(levels[0].price == 10.00001 || levels[0].price == 10.00002);
  EXPECT_EQ(levels[0].total_size, 400);
  // Inside a level, exchanges run by size, largest first: B 300 before A 100.
  EXPECT_EQ(levels[0].exchanges, (Exchanges{{"B", 300}, {"A", 100}}));
  EXPECT_EQ(levels[1].price, 10.0001);
  EXPECT_EQ(levels[1].total_size, 50);
  EXPECT_EQ(levels[1].exchanges, (Exchanges{{"C", 50}}));
  EXPECT_EQ(book.update_count, 4u);
  EXPECT_EQ(book.best_ask(), 10.00001);
  EXPECT_EQ(book.best_bid(), std::nullopt);
}

TEST(Book, ApplyRules) {
  L2Book book("X");
  // Taken at construction, so later stamps can be checked as never going backwards.
  const auto created = book.last_update;
  EXPECT_EQ(book.symbol, "X");
  // Update at an empty position creates the row, as Insert would.
  book.apply(row(Side::Bid, 5, 9.5, 100, "A", DepthOperation::Update));
  ASSERT_EQ(book.bids.size(), 1u);
  EXPECT_EQ(book.bids.at(5).exchange, "A");
  // Insert over an existing position replaces it.
  book.apply(row(Side::Bid, 5, 9.6, 70, "B", DepthOperation::Insert));
  EXPECT_EQ(book.bids.at(5).price, 9.6);
  EXPECT_EQ(book.bids.at(5).size, 70);
  EXPECT_TRUE(book.asks.empty());
  // Delete at an empty position changes nothing but still counts and stamps.
  const auto before = book.last_update;
  book.apply(row(Side::Bid, 6, 0, 0, "", DepthOperation::Delete));
  EXPECT_EQ(book.bids.size(), 1u);
  EXPECT_EQ(book.update_count, 3u);
  EXPECT_GE(book.last_update, before);
  EXPECT_GE(before, created);
  // Size 0 removes whatever the operation; Delete removes whatever the size.
  book.apply(row(Side::Bid, 7, 9.0, 1));
  book.apply(row(Side::Bid, 5, 9.6, 0, "B", DepthOperation::Insert));
  book.apply(row(Side::Bid, 7, 9.0, 10, "X", DepthOperation::Delete));
  EXPECT_TRUE(book.bids.empty());
  EXPECT_EQ(book.update_count, 6u);
  EXPECT_EQ(book.best_bid(), std::nullopt);
  EXPECT_TRUE(L2Book::aggregate(book.bids, 10, true).empty());
}

// The stamp comes from the kernel's coarse monotonic clock: it moves with the monotonic clock,
// to within the coarse tick.
TEST(Book, ApplyStampsTheMonotonicTime) {
  L2Book book;
  const auto created = book.last_update;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  book.apply(row(Side::Ask, 1, 0, 0, "", DepthOperation::Delete));
  // Slept 30 ms but only 20 ms is required, which leaves slack for the coarse clock's tick.
  EXPECT_GE(book.last_update - created, std::chrono::milliseconds(20));
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const auto mono = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  // This lag stays between zero and a second only if the stamp counts from the same epoch as
  // CLOCK_MONOTONIC.
  const auto lag = mono - book.last_update.time_since_epoch();
  EXPECT_GE(lag, std::chrono::nanoseconds(0));
  EXPECT_LT(lag, std::chrono::seconds(1));  // another clock would be far off
}

TEST(Book, BestPricesOverRows) {
  L2Book book;
  EXPECT_EQ(book.symbol, "");
  book.apply(row(Side::Bid, 1, 10.0, 1));
  // Both bids key to 100000, yet best_bid gives the higher row price rather than a level price.
  book.apply(row(Side::Bid, 2, 10.00004, 1));  // same level as 10.0, higher row
  book.apply(row(Side::Bid, 3, 9.0, 1));
  book.apply(row(Side::Ask, 1, 11.0, 1));
  book.apply(row(Side::Ask, 2, 10.99996, 1));
  EXPECT_EQ(book.best_bid(), 10.00004);
  EXPECT_EQ(book.best_ask(), 10.99996);
}

TEST(Book, BucketKeys) {
  // Each price is multiplied by 10000 and rounded half away from zero (312.5 gives 313, -0.5 gives
  // -1). Infinities and products past the int64 range saturate to its ends, and NaN maps to 0.
  const std::vector<std::pair<double, std::int64_t>> cases = {
      {10.00004, 100000},
      {9.99996, 100000},
      {10.00005, 100001},
      {-0.00005, -1},
      {0.0, 0},
      {-0.0, 0},
      {inf, std::numeric_limits<std::int64_t>::max()},
      {-inf, std::numeric_limits<std::int64_t>::min()},
      {9.3e14, std::numeric_limits<std::int64_t>::max()},  // product >= 2^63
      {-9.3e14, std::numeric_limits<std::int64_t>::min()},
      {nan, 0},
      {0.03125, 313},  // products 312.5, -312.5 and 156.25, exact in binary
      {-0.03125, -313},
      {0.015625, 156},
      {4.6e14, static_cast<std::int64_t>(4.6e14 * 10000.0)},  // integral, just below 2^63
  };
  // The failing price is streamed into the message.
  for (auto [price, key] : cases) EXPECT_EQ(price_bucket_key(price), key) << price;
}

TEST(Book, LevelsMergeSortAndCut) {
  L2Book book;
  book.apply(row(Side::Bid, 1, 10.00004, 5, "A"));
  // Rows from the same exchange are not merged: A shows up twice, as 7 and then 5.
  book.apply(row(Side::Bid, 2, 9.99996, 7, "A"));  // same key, same exchange: two entries
  book.apply(row(Side::Bid, 3, 10.00005, 1, "B"));
  book.apply(row(Side::Bid, 4, 9.5, 2, "C"));
  // Asking for 10 levels when only 3 exist returns all 3.
  auto desc = L2Book::aggregate(book.bids, 10, true);  // more rows asked than levels
  ASSERT_EQ(desc.size(), 3u);
  EXPECT_EQ(desc[0].price, 10.00005);
  EXPECT_TRUE(desc[1].price == 10.00004 || desc[1].price == 9.99996);
  EXPECT_EQ(desc[1].total_size, 12);
  EXPECT_EQ(desc[1].exchanges, (Exchanges{{"A", 7}, {"A", 5}}));
  EXPECT_EQ(desc[2].price, 9.5);
  auto asc = L2Book::aggregate(book.bids, 2, false);
  ASSERT_EQ(asc.size(), 2u);
  EXPECT_EQ(asc[0].price, 9.5);
  EXPECT_TRUE(L2Book::aggregate(book.bids, 0, true).empty());
}

// Aggregation of a deep side against a plain reading of the rules: levels made in walk order,
// the first row's price shown, exchanges stably sorted by size, levels stably sorted by price.
std::vector<AggregatedLevel> plain_aggregate(const BookSide& side, std::size_t max_rows,
                                             bool descending) {
  // keys runs parallel to levels. The linear search puts each new key at the end, so levels start
  // out in the side's iteration order.
  std::vector<std::int64_t> keys;
  std::vector<AggregatedLevel> levels;
  for (const auto& [pos, e] : side) {
    const auto key = price_bucket_key(e.price);
    std::size_t i = 0;
    while (i < keys.size() && keys[i] != key) ++i;
    if (i == keys.size()) {
      keys.push_back(key);
      // A level keeps the price of the first row that reached its key.
      levels.push_back(AggregatedLevel{e.price, 0, {}});
    }
    levels[i].total_size += e.size;
    levels[i].exchanges.emplace_back(e.exchange, e.size);
  }
  // Both sorts are stable, so ties keep walk order; matching on these pins down how aggregate
  // breaks ties.
  for (auto& l : levels)
    std::stable_sort(l.exchanges.begin(), l.exchanges.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
  std::stable_sort(levels.begin(), levels.end(), [&](const auto& a, const auto& b) {
    return descending ? a.price > b.price : a.price < b.price;
  });
  // The cut comes after sorting, so max_rows keeps the best levels for the chosen direction.
  if (levels.size() > max_rows) levels.resize(max_rows);
  return levels;
}

TEST(Book, DeepSidesAggregateAsThePlainRulesSay) {
  // Prices on a few ticks (so levels hold many rows and equal sizes), bands sharing a key,
  // both signs, and the infinities with their saturated neighbours.
  std::mt19937_64 rng(3);
  const std::vector<double> specials = {inf, -inf, 9.3e14, -9.3e14, 0.0, -0.0, -0.00005,
                                        10.00004, 9.99996, 10.00005};
  for (std::size_t rows : {65u, 200u, 1500u}) {
    L2Book book;
    for (std::size_t p = 0; p < rows; ++p) {
      const auto r = rng();
      // Ticks of 0.01 from -1.00 to 2.99; the 400 ticks over up to 1500 rows make many rows share
      // a level.
      double price = static_cast<double>(static_cast<int>(r % 400) - 100) / 100.0;
      // For example, 1.23 + 0.00003 gives a product of 12300.3, which rounds to the same key
      // 12300.
      if (r % 7 == 0) price += 0.00003;  // same key as its tick
      // About one row in 13 takes a special price instead; the index uses other bits of r than the
      // tick.
      if (r % 13 == 0) price = specials[(r >> 8) % specials.size()];
      // Sizes 1 to 5 and exchanges A to E come from separate bit ranges, so equal sizes within a
      // level are common. Positions are distinct, so no row is replaced.
      book.apply(row(Side::Bid, static_cast<std::int32_t>(p), price,
                     static_cast<std::int64_t>((r >> 16) % 5) + 1, std::string(1, 'A' + (r >> 24) % 5)));
    }
    // A max_rows of 0, 1, 20 and 5000 covers an empty result, a single level, a partial cut and no
    // cut.
    for (bool descending : {true, false})
      for (std::size_t max_rows : {std::size_t{0}, std::size_t{1}, std::size_t{20}, std::size_t{5000}})
        EXPECT_EQ(L2Book::aggregate(book.bids, max_rows, descending),
                  plain_aggregate(book.bids, max_rows, descending))
            << rows << " rows, max " << max_rows << (descending ? " descending" : " ascending");
  }
}

TEST(Book, InfinitePricesSaturateAndSortAtTheEnds) {
  L2Book book;
  book.apply(row(Side::Ask, 1, inf, 1, "A"));
  // 1e300 times 10000 overflows and saturates to the int64 maximum, the same key as +inf, so that
  // level totals 1 + 2 = 3 and sorts last.
  book.apply(row(Side::Ask, 2, 1e300, 2, "B"));  // shares the saturated key with +inf
  book.apply(row(Side::Ask, 3, -inf, 3, "C"));
  book.apply(row(Side::Ask, 4, 5.0, 4, "D"));
  auto levels = L2Book::aggregate(book.asks, 10, false);
  ASSERT_EQ(levels.size(), 3u);
  // -inf sorts first in ascending order, and best_ask also returns it.
  EXPECT_EQ(levels[0].price, -inf);
  EXPECT_EQ(levels[1].price, 5.0);
  EXPECT_EQ(levels[2].total_size, 3);
  EXPECT_EQ(book.best_ask(), -inf);
  // nlohmann writes non-finite doubles as null.
  EXPECT_EQ(nlohmann::ordered_json(levels[0]).dump(),
            R"({"price":null,"total_size":3,"exchanges":[["C",3]]})");
}

TEST(Book, NaNPriceRemovesTheRow) {
  L2Book book;
  book.apply(row(Side::Bid, 1, 10.0, 5, "A"));
  book.apply(row(Side::Bid, 2, 11.0, 5, "B"));
  // An Update with a NaN price deletes B's row at position 2, and an Insert with NaN at position 3
  // adds nothing. Both still count, which gives 4.
  book.apply(row(Side::Bid, 2, nan, 9, "B", DepthOperation::Update));
  book.apply(row(Side::Bid, 3, nan, 9, "C"));
  EXPECT_EQ(book.bids.size(), 1u);
  EXPECT_EQ(book.update_count, 4u);
  EXPECT_EQ(book.best_bid(), 10.0);
  auto levels = L2Book::aggregate(book.bids, 10, true);
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels[0].price, 10.0);
}

TEST(Book, LevelJson) {
  // Exchanges serialize as [name, size] pairs in their stored order, with the quote in the name
  // escaped.
  AggregatedLevel level{12.34, 700, {{"X\"1", 500}, {"Y", 200}}};
  EXPECT_EQ(nlohmann::ordered_json(level).dump(),
            R"({"price":12.34,"total_size":700,"exchanges":[["X\"1",500],["Y",200]]})");
  AggregatedLevel nan_level{nan, 0, {}};
  EXPECT_TRUE(nlohmann::ordered_json(nan_level)["price"].is_null());
  EXPECT_EQ(nlohmann::ordered_json(nan_level).dump(),
            R"({"price":null,"total_size":0,"exchanges":[]})");
}

}  // namespace
