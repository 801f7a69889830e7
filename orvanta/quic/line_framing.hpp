#pragma once

// The framing rule of a reply line, one byte at a time, with neither the run time nor
// std::expected, so that the fuzz build (clang with libstdc++ 12) can take it as it is.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvanta::quic {

constexpr std::size_t kLineReserve = 256;
constexpr std::size_t kMaxLine = 4096;

enum class LineStep { more, done, too_large };

class LineFramer {
 public:
  LineFramer() { line_.reserve(kLineReserve); }
  /// A newline ends the line (and is not kept); any other byte is kept, and the line is too
  /// large once it holds more than kMaxLine bytes.
  LineStep push(std::uint8_t byte) {
    if (byte == '\n') return LineStep::done;
    line_.push_back(static_cast<char>(byte));
    return line_.size() > kMaxLine ? LineStep::too_large : LineStep::more;
  }
  std::string& line() { return line_; }

 private:
  std::string line_;
};

/// The authentication reply's rule: accepted when it holds the word ok in double quotes.
inline bool auth_accepted(std::string_view reply) { return reply.find("\"ok\"") != std::string_view::npos; }

}  // namespace orvanta::quic
