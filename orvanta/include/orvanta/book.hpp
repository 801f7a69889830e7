#pragma once

// The Level 2 order book of one symbol and its aggregation into price levels.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <nlohmann/json_fwd.hpp>

namespace orvanta {

enum class Side : std::uint8_t { Bid = 0, Ask = 1 };

enum class DepthOperation : std::uint8_t { Insert = 0, Update = 1, Delete = 2 };

/// One change to one row of one side. Insert/Update with a size other than 0 set the row at
/// `position`; Delete, or a size of 0, removes it.
struct DepthUpdate {
  std::string exchange;  // empty when the feed gives none
  double price = 0.0;
  std::int64_t size = 0;  // 0: the row is gone
  std::int32_t position = 0;  // a key only, carries no ordering
  Side side = Side::Bid;
  DepthOperation operation = DepthOperation::Insert;
};

/// One stored row.
struct BookEntry {
  std::string exchange;
  double price = 0.0;
  std::int64_t size = 0;
};

/// Rows of one side by position; iteration order is unspecified.
using BookSide = boost::unordered_flat_map<std::int32_t, BookEntry>;

/// The (exchange, size) rows of one level. Most levels hold one to a few rows, which then live
/// inside the level: aggregating a deep side makes no allocation per level.
using ExchangeList = boost::container::small_vector<std::pair<std::string, std::int64_t>, 3>;

/// One price level of one side.
struct AggregatedLevel {
  double price = 0.0;  // the price of the first row of the level the walk met
  std::int64_t total_size = 0;
  ExchangeList exchanges;  // largest size first

  bool operator==(const AggregatedLevel&) const = default;
};

/// {"price": number or null when not finite, "total_size": int, "exchanges": [[text, int], ...]}
void to_json(nlohmann::ordered_json& j, const AggregatedLevel& level);

/// The bucket of a price: price x 10000 rounded half away from zero, saturated to int64, NaN -> 0.
std::int64_t price_bucket_key(double price);

/// A monotonic clock read from the kernel's coarse source (CLOCK_MONOTONIC_COARSE): about 4 ns a
/// read instead of the 30-50 ns of steady_clock on this class of VM, at the cost of the tick's
/// resolution (a few ms). `L2Book::last_update` is set on every update at the feed's rate and
/// nothing reads it, so an instant true to the tick is what it needs; anything that measures
/// intervals uses steady_clock.
struct CoarseMonotonicClock {
  using rep = std::int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<CoarseMonotonicClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

/// The book of one symbol. No lock of its own: the owner serialises access.
///
/// A NaN price is never stored: an Insert/Update carrying one removes the row at its position
/// instead (the row's old price is no longer true, and the new one cannot be shown or ordered),
/// so best prices and level sorts only ever see numbers or infinities.
struct L2Book {
  std::string symbol;
  CoarseMonotonicClock::time_point last_update;  // see CoarseMonotonicClock
  BookSide bids;
  BookSide asks;
  std::uint64_t update_count = 0;

  /// Rows each side has room for from the start.
  static constexpr std::size_t initial_room = 256;

  explicit L2Book(std::string symbol_ = {});

  /// Applies one update; never fails. Also counts updates that change nothing.
  void apply(DepthUpdate update);

  /// Highest bid price over every row, none when the side is empty.
  std::optional<double> best_bid() const;
  /// Lowest ask price over every row, none when the side is empty.
  std::optional<double> best_ask() const;

  /// The side's rows grouped by `price_bucket_key`, sorted by price (highest first when
  /// `descending`), cut to the first `max_rows` levels.
  static std::vector<AggregatedLevel> aggregate(const BookSide& side, std::size_t max_rows,
                                                bool descending);
};

}  // namespace orvanta
