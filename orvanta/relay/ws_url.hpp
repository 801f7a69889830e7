#pragma once

// The WebSocket client's URL: the key travels as its `api_key` query parameter, and the URL is
// logged only with that parameter's value removed.

#include <optional>
#include <string>
#include <string_view>

namespace orvanta::ws_client {

/// `remote` with the key as its `api_key` query parameter ("?api_key=" or, when `remote` has a
/// "?" already, "&api_key="); `remote` unchanged without a key. Every byte of the key other
/// than A-Z a-z 0-9 - . _ ~ is percent-encoded, so a key holding "&", "#", "+", "%" or a space
/// cannot change the URL.
std::string url_with_key(const std::string& remote, const std::optional<std::string>& api_key);

/// The URL as it may be logged: every `api_key` parameter keeps its name, loses its value.
std::string without_api_key(std::string_view url);

}  // namespace orvanta::ws_client
