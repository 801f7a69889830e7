#pragma once

// bench/ still includes the relay peer by its old path and names; goes once it follows.
#include "support/ws_relay_peer.hpp"

namespace ws_relay {
using json = nlohmann::json;
using Options = test_support::WsRelayOptions;
using Peer = test_support::WsRelayPeer;
}  // namespace ws_relay
