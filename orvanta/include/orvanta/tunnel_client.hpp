#pragma once

// The QUIC tunnel: a local TCP port on 127.0.0.1 whose every connection is carried over its
// own bidirectional stream of one shared, authenticated QUIC connection to the relay's broker
// service.

#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "orvanta/error.hpp"
#include "orvanta/relay_timing.hpp"
#include "orvanta/rt/asio.hpp"
#include "orvanta/rt/watch.hpp"

namespace orvanta::tunnel_client {

/// The ALPN entry of the tunnel link.
inline constexpr std::string_view kAlpn = "velquist-tunnel";

/// Binds the listener on 127.0.0.1 (port chosen by the system), starts the accept loop and
/// returns the listener's address without contacting the relay. Only local connections whose
/// peer socket belongs to this process's effective user are carried; any other is closed at
/// once. The loop ends when `shutdown` reads true or loses its sender, closing the shared
/// connection. `timing`'s QUIC timeouts apply to every connection the tunnel makes; the
/// application keeps the defaults.
rt::Awaitable<Result<boost::asio::ip::tcp::endpoint>> start_tunnel(std::string quic_url, std::string api_key,
                                                                   std::string service,
                                                                   rt::WatchReceiver<bool> shutdown,
                                                                   RelayTiming timing = {});

/// The service request line, newline included: {"service":"<service>"}.
std::string service_line(const std::string& service);
/// True when the server's reply line opens the tunnel: it holds "connected" with the quotes.
bool service_accepted(std::string_view reply);

}  // namespace orvanta::tunnel_client
