#pragma once

// What a relay feed client is asked for, and where its records go: the two records both relay
// clients take, whatever the transport.

#include <optional>
#include <string>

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

}  // namespace orvanta
