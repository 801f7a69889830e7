#pragma once

// The relay feed over WebSocket ("ws" and "wss"): one long-lived task per application
// connection that subscribes to a symbol, turns the relay's binary frames into feed records and
// reconnects 5 s after every failed or ended connection until it is told to stop.

#include <atomic>
#include <memory>

#include "orvanta/feed.hpp"
#include "orvanta/rt/watch.hpp"

namespace orvanta::ws_client {

/// Starts the feed task on the current run time and returns at once; the task owns its inputs
/// and ends by itself (stop signal true or its sender gone, or a depth/trade/RT-volume receiver
/// gone). A present `api_key` goes as the URL's `api_key` query parameter, percent-encoded;
/// the value of every `api_key` parameter is removed from the URL before it is logged.
/// `feed_connected` is true from a completed subscribe until that connection or the task ends.
void subscribe(FeedRequest request, rt::WatchReceiver<bool> shutdown,
               std::shared_ptr<std::atomic<bool>> feed_connected, FeedSenders tx);

}  // namespace orvanta::ws_client
