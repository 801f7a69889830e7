#pragma once

// The fixed waits and bounds of the links to the relay server: the WebSocket and QUIC feed
// clients and the tunnel. The defaults are the system's values and the application never
// changes them; tests pass shorter ones so that they need not sit out a minute of silence.
// The log texts name the defaults ("reconnecting in 5s...") whatever is set here.

#include <chrono>

namespace orvanta {

struct RelayTiming {
  /// WebSocket: the wait after a failed or ended connection, and after a failed subscribe.
  std::chrono::milliseconds ws_retry_wait = std::chrono::seconds(5);
  /// WebSocket: the receive loop's wait, re-armed on every pass; its end only starts the next
  /// pass (silence never ends a connection).
  std::chrono::milliseconds ws_receive_wait = std::chrono::seconds(60);
  /// WebSocket: the bound on each opening step (TCP connect with TLS, the upgrade) and on the
  /// closing handshake after the server's Close frame: Beast's suggested client handshake time.
  std::chrono::milliseconds ws_handshake_time = std::chrono::seconds(30);
  /// WebSocket: how long our own Close frame waits for the server's answer.
  std::chrono::milliseconds ws_close_linger = std::chrono::seconds(2);
  /// QUIC feed client: the wait after every ended connection.
  std::chrono::milliseconds quic_reconnect_wait = std::chrono::seconds(3);
  /// QUIC links (feed and tunnel): the idle timeout offered to the server; the lower of the two
  /// sides' values ends a silent connection.
  std::chrono::milliseconds quic_idle_timeout = std::chrono::seconds(30);
  /// QUIC links: how long a handshake may take (the QUIC library's default).
  std::chrono::milliseconds quic_handshake_timeout = std::chrono::seconds(10);
};

}  // namespace orvanta
