#pragma once

// The relay feed over QUIC: one long-lived task that connects, authenticates, subscribes to a
// symbol and turns the relay's datagrams and one-way streams into feed records, reconnecting
// 3 s after every ended connection until the stop signal is set.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "orvanta/error.hpp"
#include "orvanta/l2_types.hpp"
#include "orvanta/relay_dispatch.hpp"
#include "orvanta/rt/asio.hpp"
#include "orvanta/rt/channel.hpp"
#include "orvanta/rt/watch.hpp"

namespace orvanta::quic_client {

/// The ALPN entry of the relay feed link.
inline constexpr std::string_view kAlpn = "velquist-l2";
/// Largest payload accepted on a one-way stream.
inline constexpr std::uint32_t kMaxStreamPayload = 1'000'000;

/// What one connection subscribes to.
struct Subscription {
  std::string url;
  std::optional<std::string> api_key;  // absent is sent as empty
  std::string symbol;
  bool level_one = false;  // "subscribe_l1" instead of "subscribe"
  bool with_luld = false;  // also "subscribe_luld"
};

/// Starts the task on the current run time and returns at once. The task ends by itself: when
/// the stop signal reads true before a connect or after a connection, or changes (or loses its
/// sender) during the wait between connections.
void subscribe(std::string url, std::optional<std::string> api_key, std::string symbol,
               rt::WatchReceiver<bool> shutdown, std::shared_ptr<std::atomic<bool>> feed_connected,
               rt::Sender<DepthUpdate> depth_tx, rt::Sender<TradeUpdate> trade_tx,
               rt::Sender<RtVolumeUpdate> rtvol_tx, rt::Sender<CompanyInfo> info_tx,
               rt::Sender<std::string> status_tx, rt::Sender<LuldUpdate> luld_tx, bool level_one,
               bool with_luld);

/// One connection, from resolving the target to the end of its receive loop. Ok means a clean
/// end: the stop signal was seen, or the depth, trade or RT-volume receiver is gone.
rt::Awaitable<Result<void>> connect_and_run(const Subscription& sub, rt::WatchReceiver<bool>& shutdown,
                                            std::atomic<bool>& feed_connected, FeedSenders& tx);

/// The subscribe line (newline included), and the LULD one.
std::string subscribe_line(const std::string& symbol, bool level_one);
std::string luld_line(const std::string& symbol);

}  // namespace orvanta::quic_client
