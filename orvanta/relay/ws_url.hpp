#pragma once

// The WebSocket client's URL: its parts for the connection, the key as its `api_key` query
// parameter, and the URL as it is logged, with that parameter's value removed.

#include <optional>
#include <string>
#include <string_view>

#include "orvanta/error.hpp"

namespace orvanta::ws_client {

struct WsUrl {
  bool tls = false;
  std::string host;         // without IPv6 brackets: for the resolver and name verification
  std::string port;
  std::string host_header;  // the authority as written
  std::string target;       // path and query
};

/// The parts of a "ws" or "wss" URL (scheme letters in any case); the port defaults to the
/// scheme's. No error text quotes the URL: it may carry the API key.
Result<WsUrl> parse_url(std::string_view url);

/// `remote` with the key as its `api_key` query parameter ("?api_key=" or, when `remote` has a
/// "?" already, "&api_key="); `remote` unchanged without a key. Every byte of the key other
/// than A-Z a-z 0-9 - . _ ~ is percent-encoded, so a key holding "&", "#", "+", "%" or a space
/// cannot change the URL.
std::string url_with_key(const std::string& remote, const std::optional<std::string>& api_key);

/// The URL as it may be logged: every `api_key` parameter keeps its name, loses its value.
std::string without_api_key(std::string_view url);

}  // namespace orvanta::ws_client
