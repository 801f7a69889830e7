#pragma once

// bench/ still includes the TCP helpers by their old path and name; goes once it follows.
#include "support/tcp_peer.hpp"

namespace orvanta::test::tcp_peer {
using namespace ::test_support;
}  // namespace orvanta::test::tcp_peer
