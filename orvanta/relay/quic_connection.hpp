#pragma once

// One connection of the QUIC relay client without the task's reconnect loop around it: what
// the tests and the benchmarks drive to watch a single connection's life.

#include <atomic>

#include "orvanta/error.hpp"
#include "orvanta/feed.hpp"
#include "orvanta/rt/asio.hpp"
#include "orvanta/rt/watch.hpp"

namespace orvanta::quic_client {

/// One connection, from resolving the target to the end of its receive loop. Ok means a clean
/// end: the stop signal was seen, or the depth, trade or RT-volume receiver is gone. It tells
/// the page nothing (no outage notice): that is the task's.
rt::Awaitable<Result<void>> connect_and_run(const FeedRequest& request, rt::WatchReceiver<bool>& shutdown,
                                            std::atomic<bool>& feed_connected, FeedSenders& tx);

}  // namespace orvanta::quic_client
