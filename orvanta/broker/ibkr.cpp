/*
 * Connects to the broker with client-id retry, turns its three subscriptions into typed channels,
 * and runs a one-off contract lookup. Each subscribe_* call builds a stock contract, opens a
 * bounded channel, spawns a task that takes its own client handle and the sender, and returns the
 * receiver at once. The task requests its subscription and converts each item with the free
 * helpers below. It stops when the subscription yields no more items or the receiver is gone. Only
 * the depth task also shares an atomic flag with its caller, and it clears that flag whenever it
 * stops.
 */
#include "orvanta/broker/ibkr.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "orvanta/log/log.hpp"
#include "orvanta/rt/runtime.hpp"

namespace orvanta::ibkr {
namespace {

constexpr std::string_view kTarget = "orvanta::ibkr";
// Total connect attempts in connect_with, the first one included: the base id and then up to nine
// successors.
constexpr int kAttempts = 10;
// Capacities of the three streams' channels; each task's sends go through a channel of this size.
constexpr std::size_t kDepthCapacity = 1000;
constexpr std::size_t kTradeCapacity = 1000;
constexpr std::size_t kRtVolumeCapacity = 200;
// Tick type 8 arrives as a TickSize carrying volume; tick type 48 arrives as a TickString holding
// the RT Volume text that rt_volume_vwap reads.
constexpr int kVolumeTick = 8;
constexpr int kRtVolumeTick = 48;

// Merges lambdas into one visitor so std::visit can dispatch on every alternative of a depth item.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The flag `active` is cleared both when the request fails and after the loop, so the holder of
// the other reference can tell that depth has stopped. Rows become updates; notices and errors are
// only logged.
rt::Awaitable<void> depth_task(tws::Contract contract, std::string symbol, BrokerClient client,
                               rt::Sender<DepthUpdate> tx, std::shared_ptr<std::atomic<bool>> active,
                               std::int32_t rows) {
  auto requested = co_await client.market_depth(contract, rows, true);
  if (!requested) {
    log::error(kTarget, "Failed to subscribe to market depth for {}: {}", symbol, requested.error().text);
    active->store(false);
    co_return;
  }
  // Kept in an optional so the subscription can be released explicitly once the loop ends.
  std::optional<tws::Subscription<tws::DepthItem>> sub(std::move(*requested));
  log::info(kTarget, "Market depth subscription active for {}", symbol);
  for (;;) {
    // An empty item means the subscription has nothing more, and the loop ends.
    auto item = co_await sub->next();
    if (!item) break;
    std::optional<DepthUpdate> update;
    std::visit(Overloaded{
                   [&](tws::DepthRow& r) { update = depth_update(std::move(r)); },
                   [&](const tws::Notice& n) { log::warn(kTarget, "Depth notice for {}: {}", symbol, n.text); },
                   [&](const Error& e) { log::warn(kTarget, "Depth error for {}: {}", symbol, e.text); },
               },
               *item);
    // Notices and errors leave update empty, so they are skipped without a send.
    if (!update) continue;
    auto sent = co_await tx.send(std::move(*update));
    // A failed send means the receiving side has gone, so no one would read further updates.
    if (!sent) {
      log::debug(kTarget, "Depth receiver dropped for {}", symbol);
      break;
    }
  }
  log::warn(kTarget, "Market depth stream ended for {}", symbol);
  active->store(false);
  sub.reset();
}

rt::Awaitable<void> trade_task(tws::Contract contract, std::string symbol, BrokerClient client,
                               rt::Sender<TradeUpdate> tx) {
  auto requested = co_await client.tick_by_tick(contract, "AllLast", 0, false);
  if (!requested) {
    log::error(kTarget, "Failed to subscribe to trades for {}: {}", symbol, requested.error().text);
    co_return;
  }
  std::optional<tws::Subscription<tws::TradeItem>> sub(std::move(*requested));
  log::info(kTarget, "Trade tick subscription active for {}", symbol);
  for (;;) {
    auto item = co_await sub->next();
    if (!item) break;
    // Errors are logged and the stream goes on; every other item is taken as a Trade by the get
    // below.
    if (const auto* e = std::get_if<Error>(&*item)) {
      log::warn(kTarget, "Trade tick error for {}: {}", symbol, e->text);
      continue;
    }
    auto& t = std::get<tws::Trade>(*item);
    TradeUpdate update{trade_time_text(t.time), t.price, size_from_broker(t.size), std::move(t.exchange)};
    auto sent = co_await tx.send(std::move(update));
    if (!sent) {
      log::debug(kTarget, "Trade receiver dropped for {}", symbol);
      break;
    }
  }
  log::warn(kTarget, "Trade tick stream ended for {}", symbol);
  sub.reset();
}

rt::Awaitable<void> rtvolume_task(tws::Contract contract, std::string symbol, BrokerClient client,
                                  rt::Sender<RtVolumeUpdate> tx) {
  // Generic tick list 233 requests the RT Volume ticks. Size and string ticks below are filtered
  // by tick type, and all other ticks are dropped.
  auto requested = co_await client.market_data(contract, "233", false, false);
  if (!requested) {
    log::error(kTarget, "Failed to subscribe to RT Volume for {}: {}", symbol, requested.error().text);
    co_return;
  }
  std::optional<tws::Subscription<tws::TickItem>> sub(std::move(*requested));
  log::info(kTarget, "RT Volume subscription active for {}", symbol);
  for (;;) {
    auto item = co_await sub->next();
    if (!item) break;
    if (const auto* e = std::get_if<Error>(&*item)) {
      log::warn(kTarget, "RT Volume tick error for {}: {}", symbol, e->text);
      continue;
    }
    // A volume size tick goes out with a vwap of 0, and a parsed RT Volume text goes out with a
    // size of 0, so each update fills only one of its two fields.
    if (const auto* s = std::get_if<tws::TickSize>(&*item); s && s->tick_type == kVolumeTick) {
      auto sent = co_await tx.send(RtVolumeUpdate{s->size, 0.0});
      if (!sent) {
        log::debug(kTarget, "Volume receiver dropped for {}", symbol);
        break;
      }
      continue;
    }
    if (const auto* s = std::get_if<tws::TickString>(&*item); s && s->tick_type == kRtVolumeTick) {
      const auto vwap = rt_volume_vwap(s->value);
      // Texts whose fifth field is empty or not a whole number send nothing.
      if (!vwap) continue;
      auto sent = co_await tx.send(RtVolumeUpdate{0.0, *vwap});
      if (!sent) {
        log::debug(kTarget, "RtVolume receiver dropped for {}", symbol);
        break;
      }
    }
  }
  log::warn(kTarget, "RT Volume stream ended for {}", symbol);
  sub.reset();
}

// Code 1 is Bid; every other code, unknown ones included, reads as Ask.
Side side_from_code(int code) { return code == 1 ? Side::Bid : Side::Ask; }

// 0 inserts and 2 deletes; 1 and any unknown code update.
DepthOperation operation_from_code(int code) {
  if (code == 0) return DepthOperation::Insert;
  if (code == 2) return DepthOperation::Delete;
  return DepthOperation::Update;
}

}  // namespace

std::string address_text(const ConnectSettings& settings) {
  return fmt::format("{}:{}", settings.host.value_or("127.0.0.1"), settings.port.value_or(4001));
}

bool is_client_id_in_use(std::string_view error_text, std::string_view address) {
  // The gateway's address is in most connect failures' texts: a port such as 32612 must not
  // read as error 326 (a refused connect was retried with ten client ids).
  std::string text(error_text);
  if (!address.empty()) {
    for (auto at = text.find(address); at != std::string::npos; at = text.find(address, at)) text.erase(at, address.size());
  }
  // Any one of three case-sensitive substrings counts as the id being in use, "early eof"
  // included.
  return text.find("326") != std::string::npos || text.find("already in use") != std::string::npos ||
         text.find("early eof") != std::string::npos;
}

std::int64_t size_from_broker(double size) noexcept {
  // 2^63 exactly as a double. The int64 range is [-2^63, 2^63), so values at or above it saturate
  // to max instead of going through the cast. Example: 2.9 gives 2, -2.9 gives -2, and +infinity
  // gives max.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::isnan(size)) return 0;
  if (size >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (size <= -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(size);  // truncates toward zero
}

std::string trade_time_text(std::chrono::sys_seconds time) {
  // Flooring to whole days keeps the time of day in range for times before the epoch as well.
  // Example: 3725 seconds past midnight gives 01:02:05.
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::hh_mm_ss hms(time - day);
  return fmt::format("{:02}:{:02}:{:02}", hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::optional<double> rt_volume_vwap(std::string_view text) {
  // Every ";" separates, so empty fields count.
  std::size_t start = 0;
  // Skips exactly four separators. For "1.5;100;123;5000;1.48;true", start lands on 1.48, which
  // the next find cuts at its own ';'. Fewer than four separators gives none.
  for (int field = 0; field < 4; ++field) {
    const auto semi = text.find(';', start);
    if (semi == std::string_view::npos) return std::nullopt;
    start = semi + 1;
  }
  const auto end = text.find(';', start);
  const auto fifth = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  if (fifth.empty()) return std::nullopt;
  double v = 0;
  // from_chars must consume the whole field, so a leading '+', spaces or trailing text all give
  // none.
  auto [p, ec] = std::from_chars(fifth.data(), fifth.data() + fifth.size(), v);
  if (ec != std::errc{} || p != fifth.data() + fifth.size()) return std::nullopt;
  return v;
}

// An absent market_maker gives the empty text; the size goes through size_from_broker.
DepthUpdate depth_update(tws::DepthRow r) {
  return DepthUpdate{std::move(r.market_maker).value_or(""), r.price, size_from_broker(r.size), r.position,
                     side_from_code(r.side), operation_from_code(r.operation)};
}

namespace detail {

rt::Awaitable<Result<BrokerClient>> connect_with(const ConnectSettings& settings, Connector connector) {
  const std::string address = address_text(settings);
  const std::int32_t base = settings.client_id;
  // Attempts run from 0 to kAttempts-1. A success returns at once; a failure that is not an in-use
  // verdict, or the last attempt's failure, returns the error as it came.
  for (int attempt = 0;; ++attempt) {
    // A signed 32-bit sum, as the broker sees it; wrapping instead of overflowing.
    const auto id = static_cast<std::int32_t>(static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(attempt));
    // The first attempt logs no suffix; attempt 1 logs ", retry 2/10".
    const std::string suffix = attempt == 0 ? std::string() : fmt::format(", retry {}/{}", attempt + 1, kAttempts);
    log::info(kTarget, "Connecting to IBKR at {} (client_id={}{})", address, id, suffix);
    auto result = co_await connector(address, id);
    if (result) {
      if (attempt > 0) {
        log::warn(kTarget, "Connected with alternate client_id={} (original {} was in use)", id, base);
      } else {
        log::info(kTarget, "Connected to IBKR at {}", address);
      }
      co_return result;
    }
    if (attempt < kAttempts - 1 && is_client_id_in_use(result.error().text, address)) {
      // Only logged: the next turn of the loop recomputes the same id as base + attempt. For
      // example, base 2147483647 becomes -2147483648 at attempt 1.
      const auto next = static_cast<std::int32_t>(static_cast<std::uint32_t>(id) + 1u);
      log::warn(kTarget, "Client ID {} in use, trying {}", id, next);
      continue;
    }
    co_return result;
  }
}

}  // namespace detail

rt::Awaitable<Result<BrokerClient>> connect(const ConnectSettings& settings) {
  // The real connector passes each address and id to tws::BrokerClient::connect.
  co_return co_await detail::connect_with(settings, [](std::string address, std::int32_t id) {
    return tws::BrokerClient::connect(std::move(address), id);
  });
}

rt::Awaitable<DepthStream> subscribe_depth(BrokerClient client, std::string symbol, std::int32_t rows) {
  auto contract = tws::stock_contract(symbol);
  auto [tx, rx] = rt::channel<DepthUpdate>(kDepthCapacity);
  // Starts true; the depth task holds the other reference and clears the flag when it stops.
  auto active = std::make_shared<std::atomic<bool>>(true);
  log::info(kTarget, "Subscribing to market depth for {} ({} rows, smart_depth=true)", symbol, rows);
  // The task takes its own client handle by value, so the connection handle lives as long as the
  // stream's task.
  rt::spawn(depth_task(std::move(contract), symbol, client, std::move(tx), active, rows));
  co_return DepthStream{std::move(rx), std::move(active)};
}

rt::Awaitable<rt::Receiver<TradeUpdate>> subscribe_trades(BrokerClient client, std::string symbol) {
  auto contract = tws::stock_contract(symbol);
  auto [tx, rx] = rt::channel<TradeUpdate>(kTradeCapacity);
  log::info(kTarget, "Subscribing to tick-by-tick trades for {}", symbol);
  rt::spawn(trade_task(std::move(contract), symbol, client, std::move(tx)));
  co_return std::move(rx);
}

rt::Awaitable<rt::Receiver<RtVolumeUpdate>> subscribe_rtvolume(BrokerClient client, std::string symbol) {
  auto contract = tws::stock_contract(symbol);
  auto [tx, rx] = rt::channel<RtVolumeUpdate>(kRtVolumeCapacity);
  log::info(kTarget, "Subscribing to RT Volume for {}", symbol);
  rt::spawn(rtvolume_task(std::move(contract), symbol, client, std::move(tx)));
  co_return std::move(rx);
}

// Only the first of the returned details is used; a failed request and an empty list both give
// none.
rt::Awaitable<CompanyInfo> fetch_company_info(BrokerClient client, std::string symbol) {
  const auto contract = tws::stock_contract(symbol);
  auto details = co_await client.contract_details(contract);
  if (!details) {
    log::warn(kTarget, "Failed to fetch contract details for {}: {}", symbol, details.error().text);
    co_return std::nullopt;
  }
  if (details->empty()) {
    log::warn(kTarget, "No contract details found for {}", symbol);
    co_return std::nullopt;
  }
  auto& first = details->front();
  log::info(kTarget, "{}: {} | {} / {}", symbol, first.long_name, first.industry, first.category);
  co_return CompanyDetails{first.long_name, first.industry, first.category};
}

}  // namespace orvanta::ibkr
