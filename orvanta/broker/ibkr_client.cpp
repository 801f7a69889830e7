/*
 * Builds a BrokerFeed for one symbol over a direct broker connection. It connects, starts the
 * depth stream (or an already closed depth channel), the trade stream and the RT-volume stream, a
 * one-shot company lookup, and a task that drops the feed's connection handle on shutdown. The
 * stream tasks receive their own handles, so while they run the connection outlives that release.
 */
#include "orvanta/ibkr_client.hpp"

#include "orvanta/broker/ibkr.hpp"
#include "orvanta/log/log.hpp"
#include "orvanta/rt/runtime.hpp"

namespace orvanta::ibkr_client {
namespace {

constexpr std::string_view kTarget = "orvanta::ibkr_client";
constexpr std::size_t kInfoCapacity = 4;

rt::Awaitable<void> company_task(ibkr::BrokerClient client, std::string symbol, rt::Sender<CompanyInfo> tx) {
  auto info = co_await ibkr::fetch_company_info(std::move(client), symbol);
  // Sends a single CompanyInfo, which is empty on any lookup failure, and then ends.
  auto sent = co_await tx.send(std::move(info));
  (void)sent;  // a receiver that has gone is not reported
}

// Holds the feed's own copy of the connection until the stop signal is set or closes.
rt::Awaitable<void> release_task(rt::WatchReceiver<bool> shutdown, std::shared_ptr<std::atomic<bool>> depth_active,
                                 std::string symbol, ibkr::BrokerClient client) {
  for (;;) {
    // Loops until the watch sender goes (changed reports false) or the value reads true; a change
    // to false keeps it waiting.
    const bool changed = co_await shutdown.changed();
    if (!changed) break;
    if (shutdown.borrow()) break;
  }
  depth_active->store(false);
  { auto released = std::move(client); }
  log::info(kTarget, "IBKR direct connection released for {}", symbol);
}

}  // namespace

rt::Awaitable<Result<BrokerFeed>> subscribe(std::string symbol, const Args& args, rt::WatchReceiver<bool> shutdown,
                                            bool skip_depth) {
  // Named, not a temporary in the co_await: GCC 12 would destroy it twice (HACKING.md).
  const ibkr::ConnectSettings broker{.host = args.host, .port = args.port, .client_id = args.client_id};
  auto connected = co_await ibkr::connect(broker);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  ibkr::BrokerClient client = std::move(*connected);

  ibkr::DepthStream depth;
  if (skip_depth) {
    // With depth skipped, the sender is dropped at once so the receiver sees a closed channel,
    // while the flag stays true.
    auto [tx, rx] = rt::channel<DepthUpdate>(1);
    tx.reset();
    depth = ibkr::DepthStream{std::move(rx), std::make_shared<std::atomic<bool>>(true)};
  } else {
    depth = co_await ibkr::subscribe_depth(client, symbol, args.ibkr_rows);
  }
  auto trade_rx = co_await ibkr::subscribe_trades(client, symbol);
  auto rtvol_rx = co_await ibkr::subscribe_rtvolume(client, symbol);

  auto [info_tx, info_rx] = rt::channel<CompanyInfo>(kInfoCapacity);
  rt::spawn(company_task(client, symbol, std::move(info_tx)));
  rt::spawn(release_task(std::move(shutdown), depth.depth_active, symbol, std::move(client)));

  co_return BrokerFeed{std::move(depth.depth_rx), std::move(trade_rx), std::move(rtvol_rx), std::move(info_rx),
                       std::move(depth.depth_active)};
}

}  // namespace orvanta::ibkr_client
