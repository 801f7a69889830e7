#pragma once

// bench/ still includes the relay peer by its old path and name; goes once it follows.
#include "support/quic_peer.hpp"

namespace orvanta::test {
using test_support::open_fds;
using test_support::QuicRelayPeer;
using test_support::trust_only;
}  // namespace orvanta::test
