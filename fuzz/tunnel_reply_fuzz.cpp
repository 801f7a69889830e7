// The tunnel's service reply as the server's stream delivers it: the reply-line framing (the
// rule `read_line` follows), the UTF-8 check and the "connected" verdict on arbitrary bytes.
// Beyond not crashing, each outcome must equal a plain reading of the rules: the first newline
// ends the line if at most 4096 bytes come before it, the 4097th byte without one is too much,
// and the line opens the tunnel when it holds the 11 characters "connected" with the quotes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvanta/quic/line_framing.hpp"
#include "orvanta/relay/tunnel_reply.hpp"
#include "orvanta/utf8.hpp"

namespace {

// RFC 3629 well-formedness, written out on its own.
bool plain_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      n = 1;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 2;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      n = 3;
      cp = b & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

bool plain_connected(std::string_view line) {
  constexpr std::string_view word = "\"connected\"";
  if (line.size() < word.size()) return false;
  for (std::size_t i = 0; i + word.size() <= line.size(); ++i) {
    bool same = true;
    for (std::size_t k = 0; k < word.size() && same; ++k) same = line[i + k] == word[k];
    if (same) return true;
  }
  return false;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  orvanta::quic::LineFramer framer;
  std::size_t taken = 0;
  auto step = orvanta::quic::LineStep::more;
  while (taken < size && step == orvanta::quic::LineStep::more) step = framer.push(data[taken++]);

  const auto nl = bytes.find('\n');
  const std::size_t limit = orvanta::quic::kMaxLine;
  if (nl != std::string_view::npos && nl <= limit) {
    // a line: everything before the first newline, nothing read past it
    check(step == orvanta::quic::LineStep::done);
    check(taken == nl + 1);
    const std::string_view line = bytes.substr(0, nl);
    check(framer.line() == line);
    check(orvanta::utf8::valid(line) == plain_utf8(line));
    check(orvanta::tunnel_client::detail::reply_opens_tunnel(line) == plain_connected(line));
  } else if (size > limit) {
    // too much: exactly the 4097th byte without a newline fails
    check(step == orvanta::quic::LineStep::too_large);
    check(taken == limit + 1);
  } else {
    // the stream ends before a newline: still waiting for more
    check(step == orvanta::quic::LineStep::more);
    check(taken == size);
  }
  return 0;
}
