#pragma once

// What a relay feed client is asked for, and where its records go: the two records both relay
// clients take, whatever the transport.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "orvanta/book.hpp"
#include "orvanta/l2_types.hpp"
#include "orvanta/luld.hpp"
#include "orvanta/relay_timing.hpp"
#include "orvanta/rt/channel.hpp"

namespace orvanta {

/// One subscription to the relay.
struct FeedRequest {
  /// url: the relay's address, "ws://" / "wss://" for the WebSocket client, "quic://" for QUIC.
  std::string url{};
  /// api_key: the user's key; absent is never sent over WebSocket and sent as empty over QUIC.
  /// No log line carries it.
  std::optional<std::string> api_key{};
  /// symbol: sent unchanged (the application has trimmed and upper-cased it).
  std::string symbol{};
  /// level_one: top of book ("subscribe_l1") instead of the depth feed ("subscribe").
  bool level_one = false;
  /// with_luld: also subscribe to the symbol's LULD bands ("subscribe_luld").
  bool with_luld = false;
  /// The client's waits and bounds; the application keeps the defaults.
  RelayTiming timing{};
};

/// The sending ends of the six feed channels, in the fixed channel order.
struct FeedSenders {
  rt::Sender<DepthUpdate> depth_tx;
  rt::Sender<TradeUpdate> trade_tx;
  rt::Sender<RtVolumeUpdate> rtvol_tx;
  rt::Sender<CompanyInfo> info_tx;
  rt::Sender<std::string> status_tx;
  rt::Sender<LuldUpdate> luld_tx;
};

/// The receiving ends of the six feed channels, in the same order.
struct FeedReceivers {
  rt::Receiver<DepthUpdate> depth_rx;
  rt::Receiver<TradeUpdate> trade_rx;
  rt::Receiver<RtVolumeUpdate> rtvol_rx;
  rt::Receiver<CompanyInfo> info_rx;
  rt::Receiver<std::string> status_rx;
  rt::Receiver<LuldUpdate> luld_rx;
};

/// How many records each of the six channels holds, in the same order. The caller chooses them.
struct FeedCapacities {
  std::size_t depth;
  std::size_t trade;
  std::size_t rtvol;
  std::size_t info;
  std::size_t status;
  std::size_t luld;
};

/// Both ends of a feed's six channels.
struct FeedChannels {
  FeedSenders tx;
  FeedReceivers rx;
};

/// Makes the six channels with the given capacities: the senders for a feed client, the
/// receivers for whoever consumes the records.
inline FeedChannels make_feed_channels(const FeedCapacities& capacities) {
  auto depth = rt::channel<DepthUpdate>(capacities.depth);
  auto trade = rt::channel<TradeUpdate>(capacities.trade);
  auto rtvol = rt::channel<RtVolumeUpdate>(capacities.rtvol);
  auto info = rt::channel<CompanyInfo>(capacities.info);
  auto status = rt::channel<std::string>(capacities.status);
  auto luld = rt::channel<LuldUpdate>(capacities.luld);
  return FeedChannels{
      .tx = {std::move(depth.sender), std::move(trade.sender), std::move(rtvol.sender), std::move(info.sender),
             std::move(status.sender), std::move(luld.sender)},
      .rx = {std::move(depth.receiver), std::move(trade.receiver), std::move(rtvol.receiver),
             std::move(info.receiver), std::move(status.receiver), std::move(luld.receiver)},
  };
}

}  // namespace orvanta
