/*
 * Checks that `L2Book` counts applied rows and tracks its best prices. It also checks that
 * `aggregate` folds ask rows whose prices differ only slightly into one level, listing each
 * exchange's size.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvanta/book.hpp"

using namespace orvanta;

namespace {

// Builds an insert row on exchange "X" unless told otherwise; the argument order differs from the
// `DepthUpdate` field order it fills.
DepthUpdate row(Side side, std::int32_t pos, double price, std::int64_t size, std::string ex = "X",
                DepthOperation op = DepthOperation::Insert) {
  return DepthUpdate{std::move(ex), price, size, pos, side, op};
}

TEST(Book, WorkedExampleAsksAggregate) {
  L2Book book("AAPL");
  book.apply(row(Side::Ask, 1, 10.00001, 100, "A"));
  book.apply(row(Side::Ask, 2, 10.00002, 300, "B"));
  book.apply(row(Side::Ask, 3, 10.0001, 50, "C"));
  book.apply(row(Side::Ask, 4, 10.0003, 10, "D"));
  // Two levels are asked for, so the row at 10.0003 is not reported.
  auto levels = L2Book::aggregate(book.asks, 2, false);
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_TRUE(levels[0].price == 10.00001 || levels[0].price == 10.00002);
  // 100 from A plus 300 from B; the exchanges are listed largest size first.
  EXPECT_EQ(levels[0].total_size, 400);
  EXPECT_EQ(levels[0].exchanges,
            (std::vector<std::pair<std::string, std::int64_t>>{{"B", 300}, {"A", 100}}));
  EXPECT_EQ(levels[1].price, 10.0001);
  EXPECT_EQ(levels[1].total_size, 50);
  EXPECT_EQ(book.update_count, 4u);
  EXPECT_EQ(book.best_ask(), 10.00001);
  EXPECT_EQ(book.best_bid(), std::nullopt);
}

}  // namespace
