#pragma once

// The TWS socket protocol's framing: after the one-time "API\0" prefix every message is a
// 4-byte big-endian length and a payload of NUL-terminated text fields.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orvanta/error.hpp"
#include "orvanta/tws/fields.hpp"

namespace orvanta::tws {

/// Payloads above this are treated as a corrupt stream (the official clients use the same bound).
inline constexpr std::size_t kMaxPayload = 0xFFFFFF;
/// So are payloads of more fields than this: each field costs a view 16 times the size of its
/// NUL. The longest message we decode (contract details) has a few hundred.
inline constexpr std::size_t kMaxFields = 65536;

/// The version range we advertise: the text protocol up to the last layout we decode.
inline constexpr int kMinServerVersion = 100;
inline constexpr int kMaxServerVersion = 187;

/// "API\0", the length and "v100..187".
std::string encode_handshake();

/// One framed message whose payload is the fields, each followed by a NUL.
std::string encode_message(std::span<const std::string> fields);

/// Collects received bytes and cuts them into payloads.
class FrameReader {
 public:
  void feed(std::string_view bytes) { buffer_.append(bytes); }
  /// The next complete payload, nullopt when more bytes are needed, or an error when the
  /// announced length is beyond `kMaxPayload` or the payload holds more than `kMaxFields`.
  Result<std::optional<std::string>> next();
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;
};

}  // namespace orvanta::tws
