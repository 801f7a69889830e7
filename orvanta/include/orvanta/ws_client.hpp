#pragma once

// The relay feed over WebSocket ("ws" and "wss"): one long-lived task per application
// connection that subscribes to a symbol, turns the relay's binary frames into feed records and
// reconnects 5 s after every failed or ended connection until it is told to stop.

#include <atomic>
#include <memory>
#include <string>

#include "orvanta/relay_dispatch.hpp"
#include "orvanta/rt/watch.hpp"

namespace orvanta::ws_client {

/// Starts the feed task on the current run time and returns at once; the task owns its inputs
/// and ends by itself (stop signal true or its sender gone, or a depth/trade/RT-volume receiver
/// gone). `url` may carry the `api_key` query parameter: its value never reaches a log line.
/// `feed_connected` is true from a completed subscribe until that connection or the task ends.
/// `level_one` asks for top of book instead of depth; `with_luld` also subscribes to the
/// symbol's LULD bands.
void subscribe(std::string url, std::string symbol, rt::WatchReceiver<bool> shutdown,
               std::shared_ptr<std::atomic<bool>> feed_connected, rt::Sender<DepthUpdate> depth_tx,
               rt::Sender<TradeUpdate> trade_tx, rt::Sender<RtVolumeUpdate> rtvol_tx,
               rt::Sender<CompanyInfo> info_tx, rt::Sender<std::string> status_tx,
               rt::Sender<LuldUpdate> luld_tx, bool level_one, bool with_luld);

}  // namespace orvanta::ws_client
