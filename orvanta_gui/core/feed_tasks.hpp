#pragma once

// The consumers of a connection's trade, RT-volume, company and status channels, and the LULD
// task. Each turns its channel's items, one at a time and in order, into events or state; none
// logs and none can fail. Each looks at its stop signal before its channel, so a stop leaves
// queued items unread.
// The `ws_` in their names is historical: they run for every protocol (ws, quic, quic-tunnel).

#include <string>

#include "core/app_handle.hpp"
#include "core/app_state.hpp"
#include "orvanta/l2_types.hpp"
#include "orvanta/luld.hpp"
#include "orvanta/rt/asio.hpp"
#include "orvanta/rt/channel.hpp"
#include "orvanta/rt/watch.hpp"

namespace orvanta_gui {

/// One "trade-update" per trade.
orvanta::rt::Awaitable<void> ws_trades_background(AppHandlePtr app, orvanta::rt::Receiver<orvanta::TradeUpdate> trade_rx,
                                                  orvanta::rt::WatchReceiver<bool> shutdown);

/// Stores each figure above 0.0 in `total_volume` / `vwap`; emits nothing.
orvanta::rt::Awaitable<void> ws_rtvolume_background(AppStatePtr state,
                                                    orvanta::rt::Receiver<orvanta::RtVolumeUpdate> rtvol_rx,
                                                    orvanta::rt::WatchReceiver<bool> shutdown);

/// Stores each company triple in `company_info`, then emits "company-info". An item without a
/// triple ends the task like a closed channel.
orvanta::rt::Awaitable<void> ws_info_background(AppHandlePtr app, AppStatePtr state,
                                                orvanta::rt::Receiver<orvanta::CompanyInfo> info_rx,
                                                orvanta::rt::WatchReceiver<bool> shutdown);

/// One "depth-status" per text, the empty text included.
orvanta::rt::Awaitable<void> ws_status_background(AppHandlePtr app, orvanta::rt::Receiver<std::string> status_rx,
                                                  orvanta::rt::WatchReceiver<bool> shutdown);

/// Announces "luld-connection-status" true when LULD is enabled, forwards every band as
/// "luld-update", and on its own end sets `luld_connected` false and announces false.
orvanta::rt::Awaitable<void> luld_multiplexed_background(AppHandlePtr app, std::string symbol, AppStatePtr state,
                                                         orvanta::rt::Receiver<orvanta::LuldUpdate> luld_rx,
                                                         orvanta::rt::WatchReceiver<bool> luld_shutdown);

}  // namespace orvanta_gui
