/*
 * Frames TWS messages for the socket. encode_handshake builds the one-time prefix with the
 * advertised version range, and encode_message puts each payload's length in front of it.
 * FrameReader collects incoming bytes through feed and hands out one payload per call to next,
 * checking the announced length and the field count before it copies anything.
 */
#include "orvanta/tws/wire.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace orvanta::tws {
namespace {

// Writes the most significant byte first, so 9 becomes 00 00 00 09.
void put_be32(std::string& out, std::uint32_t n) {
  out.push_back(static_cast<char>((n >> 24) & 0xFF));
  out.push_back(static_cast<char>((n >> 16) & 0xFF));
  out.push_back(static_cast<char>((n >> 8) & 0xFF));
  out.push_back(static_cast<char>(n & 0xFF));
}

std::uint32_t get_be32(std::string_view b) {
  // Each byte goes through unsigned char so that a byte of 0x80 or more is not sign-extended into
  // the high bits.
  auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[i])); };
  return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}

}  // namespace

std::string encode_handshake() {
  const std::string version = fmt::format("v{}..{}", kMinServerVersion, kMaxServerVersion);
  std::string out("API\0", 4);
  // For the range 100 to 187 the text "v100..187" is 9 bytes long, so the length field is 00 00 00
  // 09.
  put_be32(out, static_cast<std::uint32_t>(version.size()));
  out += version;
  return out;
}

std::string encode_message(std::span<const std::string> fields) {
  std::size_t len = 0;
  // Counts one NUL per field: {"71", "2", "5", ""} needs 3 + 2 + 2 + 1 = 8 bytes.
  for (const auto& f : fields) len += f.size() + 1;
  std::string out;
  out.reserve(4 + len);
  put_be32(out, static_cast<std::uint32_t>(len));
  for (const auto& f : fields) {
    out += f;
    out.push_back('\0');
  }
  return out;
}

Result<std::optional<std::string>> FrameReader::next() {
  const std::string_view avail = std::string_view(buffer_).substr(start_);
  if (avail.size() < 4) return std::optional<std::string>{};
  const std::uint32_t len = get_be32(avail);
  // The length is checked as soon as its four bytes are in, before the body arrives. start_ does
  // not move on an error, so later calls report the same error again.
  if (len > kMaxPayload) return fail(fmt::format("message length {} exceeds the limit of {} bytes", len, kMaxPayload));
  if (avail.size() < 4 + static_cast<std::size_t>(len)) return std::optional<std::string>{};
  const std::string_view body = avail.substr(4, len);
  // As split_fields counts them: every NUL ends one, and a text after the last NUL is one more.
  const std::size_t fields = static_cast<std::size_t>(std::count(body.begin(), body.end(), '\0')) +
                             (!body.empty() && body.back() != '\0' ? 1 : 0);
  // For the body "a\0b" this counts one NUL plus the trailing "b", giving two fields.
  if (fields > kMaxFields) {
    return fail(fmt::format("message of {} fields exceeds the limit of {} fields", fields, kMaxFields));
  }
  // The payload is copied before any compaction, because body points into buffer_.
  std::string payload(body);
  start_ += 4 + len;
  // Compact once the consumed part dominates, so the buffer stays bounded by one message.
  if (start_ > 4096 && start_ * 2 > buffer_.size()) {
    // With 6000 of 10000 buffered bytes consumed, both tests pass and those 6000 bytes are erased.
    buffer_.erase(0, start_);
    start_ = 0;
  }
  return std::optional<std::string>(std::move(payload));
}

}  // namespace orvanta::tws
