#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace orvanta::utf8 {

// Length of the longest prefix of s[i..] that starts a well-formed sequence (the "maximal
// subpart"), and whether that prefix is a complete sequence.
inline std::size_t sequence(std::string_view s, std::size_t i, bool& complete) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  complete = false;
  if (b0 < 0x80) {
    complete = true;
    return 1;
  }
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xbf;  // range of the second byte
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 1;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 2;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 3;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return 1;
  }
  std::size_t n = 1;
  for (; n <= need; ++n) {
    if (i + n >= s.size()) return n;
    const auto b = static_cast<unsigned char>(s[i + n]);
    if (n == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xbf)) return n;
  }
  complete = true;
  return n;
}

inline bool valid(std::string_view s) {
  std::size_t i = 0;
  // ASCII runs eight bytes at a time: the relay's texts are almost always ASCII.
  while (i < s.size()) {
    if (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    bool complete;
    i += sequence(s, i, complete);
    if (!complete) return false;
  }
  return true;
}

// The text with every ill-formed maximal subpart replaced by U+FFFD.
inline std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    bool complete;
    const std::size_t n = sequence(s, i, complete);
    if (complete)
      out.append(s.substr(i, n));
    else
      out.append("\xef\xbf\xbd");
    i += n;
  }
  return out;
}

}  // namespace orvanta::utf8
