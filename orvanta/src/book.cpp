#include "orvanta/book.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <time.h>

#include <nlohmann/json.hpp>

#include "orvanta/src/int_math.hpp"

namespace orvanta {

std::int64_t price_bucket_key(double price) {
  if (std::isnan(price)) return 0;
  // std::round rounds halves away from zero; 2^63 is exactly representable, so the
  // comparisons below are exact.
  const double r = std::round(price * 10000.0);
  constexpr double two63 = 9223372036854775808.0;
  if (r >= two63) return std::numeric_limits<std::int64_t>::max();
  if (r <= -two63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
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
void sort_by_size(std::vector<std::pair<std::string, std::int64_t>>& ex) {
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

}  // namespace

std::vector<AggregatedLevel> L2Book::aggregate(const BookSide& side, std::size_t max_rows,
                                               bool descending) {
  std::vector<AggregatedLevel> levels;
  if (max_rows == 0 || side.empty()) return levels;

  // Group first, with the rows of a level chained by index, and build only the kept levels.
  struct Group {
    double price;
    std::int64_t total;
    std::uint32_t first, last, count;
  };
  std::vector<const BookEntry*> rows;
  std::vector<std::uint32_t> next;
  std::vector<Group> groups;
  rows.reserve(side.size());
  next.reserve(side.size());
  groups.reserve(side.size());
  boost::unordered_flat_map<std::int64_t, std::uint32_t> by_key;
  by_key.reserve(side.size());
  for (const auto& [pos, e] : side) {
    const auto r = static_cast<std::uint32_t>(rows.size());
    rows.push_back(&e);
    next.push_back(r);  // end of chain: points at itself
    auto [it, fresh] = by_key.try_emplace(price_bucket_key(e.price),
                                          static_cast<std::uint32_t>(groups.size()));
    if (fresh) {
      groups.push_back(Group{e.price, e.size, r, r, 1});
    } else {
      Group& g = groups[it->second];
      g.total = wrapping_add(g.total, e.size);
      next[g.last] = r;
      g.last = r;
      ++g.count;
    }
  }

  // Sorting by (price, creation order) is the stable sort by price; prices are never NaN.
  struct Key {
    double price;
    std::uint32_t group;
  };
  std::vector<Key> order(groups.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = Key{groups[i].price, i};
  const std::size_t kept = std::min(max_rows, order.size());
  auto by_price = [descending](const Key& a, const Key& b) {
    if (a.price != b.price) return descending ? a.price > b.price : a.price < b.price;
    return a.group < b.group;
  };
  if (kept < order.size())
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kept),
                      order.end(), by_price);
  else
    std::sort(order.begin(), order.end(), by_price);

  levels.reserve(kept);
  for (std::size_t k = 0; k < kept; ++k) {
    const Group& g = groups[order[k].group];
    AggregatedLevel& level = levels.emplace_back();
    level.price = g.price;
    level.total_size = g.total;
    level.exchanges.reserve(g.count);
    for (std::uint32_t r = g.first;; r = next[r]) {
      level.exchanges.emplace_back(rows[r]->exchange, rows[r]->size);
      if (next[r] == r) break;
    }
    sort_by_size(level.exchanges);
  }
  return levels;
}

}  // namespace orvanta
