#pragma once

// The relay feed over QUIC: one long-lived task that connects, authenticates, subscribes to a
// symbol and turns the relay's datagrams and one-way streams into feed records, reconnecting
// 3 s after every ended connection until the stop signal is set.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "orvanta/feed.hpp"
#include "orvanta/rt/channel.hpp"
#include "orvanta/rt/watch.hpp"

namespace orvanta::quic_client {

/// The ALPN entry of the relay feed link.
inline constexpr std::string_view kAlpn = "velquist-l2";
/// Largest payload accepted on a one-way stream.
inline constexpr std::uint32_t kMaxStreamPayload = 1'000'000;

/// Starts the task on the current run time and returns at once. The task ends by itself: when
/// the stop signal reads true before a connect or after a connection, or changes (or loses its
/// sender) during the wait between connections. The key goes only in the authentication line,
/// absent as empty. `feed_connected` is true from a completed subscribe until that connection
/// ends.
void subscribe(FeedRequest request, rt::WatchReceiver<bool> shutdown,
               std::shared_ptr<std::atomic<bool>> feed_connected, FeedSenders tx);

}  // namespace orvanta::quic_client
