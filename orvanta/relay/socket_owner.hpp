#pragma once

// Who owns the far end of a local TCP connection: the kernel knows the user of every socket, and
// a loopback peer's socket lives on this machine.

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>

#include "orvanta/error.hpp"

namespace orvanta::tunnel_client::detail {

/// The user id of the IPv4 TCP socket whose own end is `local` and whose far end is `remote`
/// (for the peer of an accepted connection: its remote endpoint, then our local one). An error
/// when the kernel knows no such connected socket, or knows it only as a leftover no process
/// holds any more (a closed socket waiting out its last packets), so a caller can refuse
/// whatever it cannot attribute. Never blocks: the kernel answers within the request's send.
Result<uid_t> tcp_socket_owner(const boost::asio::ip::tcp::endpoint& local,
                               const boost::asio::ip::tcp::endpoint& remote);

}  // namespace orvanta::tunnel_client::detail
