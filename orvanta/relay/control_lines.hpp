#pragma once

// The relay's subscribe messages, the same JSON over both transports: the WebSocket client sends
// each as a text frame, the QUIC client as a line on its control stream.

#include <string>

namespace orvanta::relay {

/// {"action":"subscribe","symbol":...}, or "subscribe_l1" with `level_one`: compact JSON, values
/// escaped (invalid UTF-8 replaced), no newline.
std::string subscribe_message(const std::string& symbol, bool level_one);

/// {"action":"subscribe_luld","symbol":...}, written as the subscribe message is.
std::string luld_subscribe_message(const std::string& symbol);

/// The two messages as lines of the QUIC control stream: the message and its newline.
std::string subscribe_line(const std::string& symbol, bool level_one);
std::string luld_subscribe_line(const std::string& symbol);

}  // namespace orvanta::relay
