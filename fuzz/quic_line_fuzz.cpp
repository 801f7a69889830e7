// The QUIC reply line on arbitrary bytes as they arrive on the stream: the line rule against a
// plain reading of the same bytes (the first newline within 4096 bytes ends the line, more than
// 4096 bytes before it are too large, fewer with no newline wait for more), the UTF-8 check of
// the line against a reference decoder, and the "ok" rule against a plain search.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvanta/quic/line_framing.hpp"
#include "orvanta/utf8.hpp"

namespace quic = orvanta::quic;

namespace {

// Well-formed UTF-8 as Unicode's table 3-7 has it, one code point at a time.
bool reference_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = cp << 6 | (b & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

bool holds_quoted_ok(std::string_view s) {
  for (std::size_t i = 0; i + 4 <= s.size(); ++i) {
    if (s[i] == '"' && s[i + 1] == 'o' && s[i + 2] == 'k' && s[i + 3] == '"') return true;
  }
  return false;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  quic::LineFramer framer;
  auto step = quic::LineStep::more;
  std::size_t used = 0;
  while (used < size && step == quic::LineStep::more) step = framer.push(data[used++]);
  const std::string& line = framer.line();

  const auto newline = bytes.find('\n');
  const std::size_t before = newline == std::string_view::npos ? size : newline;
  if (newline != std::string_view::npos && newline <= quic::kMaxLine) {
    check(step == quic::LineStep::done && used == newline + 1 && line == bytes.substr(0, newline));
    check(orvanta::utf8::valid(line) == reference_utf8(line));
    check(quic::auth_accepted(line) == holds_quoted_ok(line));
  } else if (before > quic::kMaxLine) {
    check(step == quic::LineStep::too_large && used == quic::kMaxLine + 1 && line == bytes.substr(0, used));
  } else {
    check(step == quic::LineStep::more && used == size && line == bytes);
  }
  // The whole input too: the check, and the lossy form that the logs use, which is always valid
  // and leaves valid text unchanged.
  const bool valid = orvanta::utf8::valid(bytes);
  check(valid == reference_utf8(bytes));
  const auto lossy = orvanta::utf8::lossy(bytes);
  check(reference_utf8(lossy));
  check((lossy == bytes) == valid);
  return 0;
}
