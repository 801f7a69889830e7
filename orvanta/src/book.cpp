#include "orvanta/book.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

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

L2Book::L2Book(std::string symbol_)
    : symbol(std::move(symbol_)), last_update(std::chrono::steady_clock::now()) {}

void L2Book::apply(DepthUpdate update) {
  BookSide& side = update.side == Side::Bid ? bids : asks;
  const bool sets = update.operation != DepthOperation::Delete && update.size != 0;
  if (sets && !std::isnan(update.price)) {
    side.insert_or_assign(update.position,
                          BookEntry{std::move(update.exchange), update.price, update.size});
  } else {
    side.erase(update.position);
  }
  last_update = std::chrono::steady_clock::now();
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

std::vector<AggregatedLevel> L2Book::aggregate(const BookSide& side, std::size_t max_rows,
                                               bool descending) {
  std::vector<AggregatedLevel> levels;
  if (max_rows == 0 || side.empty()) return levels;
  // Key -> index into `levels`, so levels are created in walk order.
  boost::unordered_flat_map<std::int64_t, std::size_t> by_key;
  by_key.reserve(side.size());
  levels.reserve(side.size());
  for (const auto& [pos, e] : side) {
    auto [it, fresh] = by_key.try_emplace(price_bucket_key(e.price), levels.size());
    if (fresh) levels.push_back(AggregatedLevel{e.price, 0, {}});
    AggregatedLevel& level = levels[it->second];
    level.total_size = wrapping_add(level.total_size, e.size);
    level.exchanges.emplace_back(e.exchange, e.size);
  }
  for (auto& level : levels) {
    if (level.exchanges.size() > 1)
      std::stable_sort(level.exchanges.begin(), level.exchanges.end(),
                       [](const auto& a, const auto& b) { return a.second > b.second; });
  }
  if (descending)
    std::stable_sort(levels.begin(), levels.end(),
                     [](const auto& a, const auto& b) { return a.price > b.price; });
  else
    std::stable_sort(levels.begin(), levels.end(),
                     [](const auto& a, const auto& b) { return a.price < b.price; });
  if (levels.size() > max_rows) levels.resize(max_rows);
  return levels;
}

}  // namespace orvanta
