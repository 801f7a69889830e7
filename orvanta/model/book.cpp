#include "orvanta/book.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include <time.h>

#include <nlohmann/json.hpp>

#include "orvanta/model/int_math.hpp"

namespace orvanta {

std::int64_t price_bucket_key(double price) {
  const double p = price * 10000.0;
  // 2^63 is exactly representable, so these comparisons are exact; NaN fails both.
  constexpr double two63 = 9223372036854775808.0;
  if (p >= two63) return std::numeric_limits<std::int64_t>::max();
  if (p <= -two63) return std::numeric_limits<std::int64_t>::min();
  if (std::isnan(p)) return 0;
  // Rounding half away from zero without a library call: truncate, then step outward when the
  // dropped part is at least a half. The difference is exact (for |p| >= 2^52 it is 0).
  auto r = static_cast<std::int64_t>(p);
  const double rest = p - static_cast<double>(r);
  if (rest >= 0.5) ++r;
  else if (rest <= -0.5) --r;
  return r;
}

void to_json(nlohmann::ordered_json& j, const AggregatedLevel& level) {
  j = nlohmann::ordered_json::object();
  j["price"] = std::isfinite(level.price) ? nlohmann::ordered_json(level.price) : nullptr;
  j["total_size"] = level.total_size;
  auto& ex = j["exchanges"] = nlohmann::ordered_json::array();
  for (const auto& [name, size] : level.exchanges) ex.push_back({name, size});
}

CoarseMonotonicClock::time_point CoarseMonotonicClock::now() noexcept {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return time_point(duration(static_cast<rep>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec));
}

L2Book::L2Book(std::string symbol_)
    : symbol(std::move(symbol_)), last_update(CoarseMonotonicClock::now()) {
  // Room well beyond a feed's depth: the open-addressing maps shrink their load limit on
  // erases from crowded groups and rehash every few hundred insert/erase cycles when sized
  // tight; with sparse groups that hardly happens.
  bids.reserve(initial_room);
  asks.reserve(initial_room);
}

void L2Book::apply(DepthUpdate update) {
  BookSide& side = update.side == Side::Bid ? bids : asks;
  const bool sets = update.operation != DepthOperation::Delete && update.size != 0;
  if (sets && !std::isnan(update.price)) {
    side.insert_or_assign(update.position,
                          BookEntry{std::move(update.exchange), update.price, update.size});
  } else {
    side.erase(update.position);
  }
  last_update = CoarseMonotonicClock::now();
  ++update_count;
}

std::optional<double> L2Book::best_bid() const {
  std::optional<double> best;
  for (const auto& [pos, e] : bids)
    if (!best || e.price > *best) best = e.price;
  return best;
}

std::optional<double> L2Book::best_ask() const {
  std::optional<double> best;
  for (const auto& [pos, e] : asks)
    if (!best || e.price < *best) best = e.price;
  return best;
}

namespace {

// Largest first, stable. Levels hold a few rows: an insertion sort then, which needs no buffer.
void sort_by_size(ExchangeList& ex) {
  if (ex.size() > 16) {
    std::stable_sort(ex.begin(), ex.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    return;
  }
  for (std::size_t i = 1; i < ex.size(); ++i) {
    if (ex[i].second <= ex[i - 1].second) continue;
    auto v = std::move(ex[i]);
    std::size_t j = i;
    for (; j > 0 && ex[j - 1].second < v.second; --j) ex[j] = std::move(ex[j - 1]);
    ex[j] = std::move(v);
  }
}

struct KeyedRow {
  std::int64_t key;
  std::uint32_t walk;  // rows are made in walk order
};

// Sorts by key, keeping walk order among equal keys. Large sides by a least-significant-digit
// radix sort (stable) over the bytes in which the keys differ: a side's prices span a narrow
// range, so that is two or three passes.
void sort_by_key(std::vector<KeyedRow>& rows) {
  if (rows.size() <= 64) {
    std::sort(rows.begin(), rows.end(), [](const KeyedRow& a, const KeyedRow& b) {
      return a.key != b.key ? a.key < b.key : a.walk < b.walk;
    });
    return;
  }
  const auto [lo, hi] = std::minmax_element(
      rows.begin(), rows.end(), [](const KeyedRow& a, const KeyedRow& b) { return a.key < b.key; });
  const auto low = static_cast<std::uint64_t>(lo->key);
  const std::uint64_t span = static_cast<std::uint64_t>(hi->key) - low;
  const int passes = (std::bit_width(span) + 7) / 8;
  std::vector<KeyedRow> other(rows.size());
  for (int pass = 0; pass < passes; ++pass) {
    const int shift = 8 * pass;
    auto digit = [&](const KeyedRow& r) {
      return ((static_cast<std::uint64_t>(r.key) - low) >> shift) & 0xff;
    };
    std::array<std::uint32_t, 257> at{};
    for (const auto& r : rows) ++at[digit(r) + 1];
    for (std::size_t d = 1; d < at.size(); ++d) at[d] += at[d - 1];
    for (const auto& r : rows) other[at[digit(r)]++] = r;
    rows.swap(other);
  }
}

}  // namespace

std::vector<AggregatedLevel> L2Book::aggregate(const BookSide& side, std::size_t max_rows,
                                               bool descending) {
  std::vector<AggregatedLevel> levels;
  if (max_rows == 0 || side.empty()) return levels;

  // Rows sorted by (bucket key, walk order): each level's rows then lie together, first the
  // one the walk met first (whose price the level shows), in walk order. The key rises with
  // the price and equal prices share a key, so levels of distinct keys have distinct prices in
  // key order: key order is the price order, and with no ties it is the stable sort's.
  std::vector<KeyedRow> rows;
  std::vector<const BookEntry*> entries;
  rows.reserve(side.size());
  entries.reserve(side.size());
  for (const auto& [pos, e] : side) {
    rows.push_back(KeyedRow{price_bucket_key(e.price), static_cast<std::uint32_t>(entries.size())});
    entries.push_back(&e);
  }
  sort_by_key(rows);

  // Level boundaries in key order.
  std::vector<std::uint32_t> starts;
  starts.reserve(rows.size() + 1);
  for (std::uint32_t i = 0; i < rows.size(); ++i)
    if (i == 0 || rows[i].key != rows[i - 1].key) starts.push_back(i);
  const auto count = starts.size();
  starts.push_back(static_cast<std::uint32_t>(rows.size()));

  const std::size_t kept = std::min(max_rows, count);
  levels.reserve(kept);
  for (std::size_t k = 0; k < kept; ++k) {
    const std::size_t g = descending ? count - 1 - k : k;
    const std::uint32_t first = starts[g], last = starts[g + 1];
    // Built from its values (a value-initialised level would first clear its inline rows).
    AggregatedLevel& level = levels.emplace_back(entries[rows[first].walk]->price, 0);
    level.exchanges.reserve(last - first);
    for (std::uint32_t r = first; r < last; ++r) {
      const BookEntry& e = *entries[rows[r].walk];
      level.total_size = wrapping_add(level.total_size, e.size);
      level.exchanges.emplace_back(e.exchange, e.size);
    }
    sort_by_size(level.exchanges);
  }
  return levels;
}

}  // namespace orvanta
