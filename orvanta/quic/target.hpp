#pragma once

// A "quic://" target text turned into one remote address and the TLS server name.

#include <string>
#include <string_view>

#include "orvanta/error.hpp"
#include "orvanta/rt/asio.hpp"
#include "orvanta/rt/runtime.hpp"

namespace orvanta::quic {

struct QuicTarget {
  rt::udp::endpoint address;
  /// Given to the TLS handshake and checked against the certificate.
  std::string server_name;
};

/// Reads "quic://<ip>:<port>", "quic://[<ipv6>]:<port>" or "quic://<host>:<port>". A host name
/// is resolved with the system resolver, blocking the calling thread; its first answer is used
/// as it comes. An IPv6 address (literal or resolved) is returned as it is, but the client
/// endpoint is IPv4 only: a connection to it fails at its start with "invalid remote address".
Result<QuicTarget> resolve_quic_url(std::string_view url);

/// `resolve_quic_url` for a task: the lookup runs on the run time's blocking pool, so a slow
/// resolver holds up no worker (and no other task on it).
rt::Awaitable<Result<QuicTarget>> resolve_quic_url_async(std::string url);

/// The port reader: decimal, an optional leading "+", at most 65535.
Result<std::uint16_t> parse_port(std::string_view text);

}  // namespace orvanta::quic
