#pragma once

// What a text frame from the relay is, by its top-level "type": the WebSocket client's reading
// of text frames, kept apart from the connection so it can be fuzzed on its own.

#include <string_view>

namespace orvanta::ws_client {

enum class TextKind { NotJson, Ping, Status, Other };

/// NotJson for a text that is not one JSON value; Ping or Status for an object whose "type" is
/// that text (a repeated key: the last one counts); Other for any other JSON value.
TextKind classify_text(std::string_view text);

}  // namespace orvanta::ws_client
