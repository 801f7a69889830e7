/*
 * Implements the per-connection consumers of the trade, RT-volume, company, status and LULD
 * channels. Each loops on a shared helper that waits for either a stop-signal change or the next
 * channel item, and that returns nothing once the task should end. The task then maps each item to
 * an event or a state field. The LULD task also brackets its loop with luld_connected updates and
 * status events: the opening one only when LULD is enabled, the closing one always.
 */
#include "core/feed_tasks.hpp"

#include <optional>
#include <utility>

#include "core/events.hpp"
#include "orvanta/rt/select.hpp"

namespace orvanta_gui {

namespace rt = orvanta::rt;

namespace {

// The wait loop's wait: the next item, or nothing once the loop is to end (stop signal true or
// its sender gone, or the channel closed and empty). A change of the signal to false is waited
// through.
template <class T>
rt::Awaitable<std::optional<T>> next_item(rt::Receiver<T>& rx, rt::WatchReceiver<bool>& stop) {
  // Loops because a change of the signal to false is no reason to end; each pass takes a new
  // change source before selecting.
  for (;;) {
    auto changed = stop.changed_source();
    // The variant index tells which source finished: 0 for the signal, 1 for the channel.
    auto ready = co_await rt::select(changed, rx);
    if (ready.index() == 0) {
      const bool sender_alive = std::get<0>(ready);
      // A vanished sender counts as a stop, so dropping the signal's sender ends every consumer
      // waiting on it.
      if (!sender_alive || stop.borrow()) co_return std::nullopt;
      continue;
    }
    // The channel's result is passed through: an empty optional here means closed and empty, which
    // callers treat like a stop.
    co_return std::move(std::get<1>(ready));
  }
}

}  // namespace

rt::Awaitable<void> ws_trades_background(AppHandlePtr app, rt::Receiver<orvanta::TradeUpdate> trade_rx,
                                         rt::WatchReceiver<bool> shutdown) {
  for (;;) {
    auto trade = co_await next_item(trade_rx, shutdown);
    if (!trade) co_return;
    // Time and exchange are moved out of the received item, which is not read again.
    const TradeUpdatePayload payload{
        .time = std::move(trade->time),
        .price = trade->price,
        .size = trade->size,
        .exchange = std::move(trade->exchange),
    };
    (void)emit(*app, event::kTradeUpdate, payload);
  }
}

rt::Awaitable<void> ws_rtvolume_background(AppStatePtr state, rt::Receiver<orvanta::RtVolumeUpdate> rtvol_rx,
                                           rt::WatchReceiver<bool> shutdown) {
  for (;;) {
    auto update = co_await next_item(rtvol_rx, shutdown);
    if (!update) co_return;
    // 0.0, negatives and NaN mean "not carried": the figure held before stays.
    if (update->total_volume > 0.0) {
      auto g = co_await state->total_volume.lock();
      *g = update->total_volume;
    }
    if (update->vwap > 0.0) {
      auto g = co_await state->vwap.lock();
      *g = update->vwap;
    }
  }
}

rt::Awaitable<void> ws_info_background(AppHandlePtr app, AppStatePtr state, rt::Receiver<orvanta::CompanyInfo> info_rx,
                                       rt::WatchReceiver<bool> shutdown) {
  for (;;) {
    auto item = co_await next_item(info_rx, shutdown);
    // The item is itself optional: the outer one is empty on stop or close, and an inner empty one
    // (no company details) ends the task the same way.
    if (!item || !item->has_value()) co_return;
    auto& details = **item;
    CompanyInfoPayload payload{
        .long_name = std::move(details.long_name),
        .industry = std::move(details.industry),
        .category = std::move(details.category),
    };
    {
      // Stored before the event, so a get_state after the page saw it reports the same.
      auto g = co_await state->company_info.lock();
      *g = payload;
    }
    (void)emit(*app, event::kCompanyInfo, payload);
  }
}

rt::Awaitable<void> ws_status_background(AppHandlePtr app, rt::Receiver<std::string> status_rx,
                                         rt::WatchReceiver<bool> shutdown) {
  for (;;) {
    auto text = co_await next_item(status_rx, shutdown);
    if (!text) co_return;
    (void)emit(*app, event::kDepthStatus, *text);
  }
}

rt::Awaitable<void> luld_multiplexed_background(AppHandlePtr app, std::string symbol, AppStatePtr state,
                                                rt::Receiver<orvanta::LuldUpdate> luld_rx,
                                                rt::WatchReceiver<bool> luld_shutdown) {
  // Read once at start, so a later change of luld_enabled brings no opening announcement.
  bool enabled = false;
  {
    auto g = co_await state->luld_enabled.lock();
    enabled = *g;
  }
  // When disabled, no true status is sent, yet bands are still forwarded and the closing false
  // status is still sent.
  if (enabled) {
    {
      auto g = co_await state->luld_connected.lock();
      *g = true;
    }
    (void)emit_luld_connection_status(*app, true);
  }
  for (;;) {
    auto band = co_await next_item(luld_rx, luld_shutdown);
    // Uses break rather than co_return, so the closing lines below run on every stop or close.
    if (!band) break;
    // The symbol comes from the connect, not the band, and the indicator is always null.
    const LuldUpdatePayload payload{
        .symbol = symbol,
        .limit_up = band->limit_up,
        .limit_down = band->limit_down,
        .indicator = std::nullopt,
    };
    (void)emit(*app, event::kLuldUpdate, payload);
  }
  {
    // Cleared before the event, so a state read made after the page sees false agrees with it.
    auto g = co_await state->luld_connected.lock();
    *g = false;
  }
  (void)emit_luld_connection_status(*app, false);
}

}  // namespace orvanta_gui
