#include "core/symbol.hpp"

#include <glib.h>

namespace orvanta_gui {
namespace {

// The Unicode White_Space property. g_unichar_isspace is not it: it leaves out U+0085 and
// takes in other separators.
bool is_white_space(gunichar c) {
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D: case 0x0020: case 0x0085:
    case 0x00A0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view s) {
  const char* begin = s.data();
  const char* end = s.data() + s.size();
  while (begin < end && is_white_space(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  while (end > begin) {
    const char* prev = g_utf8_find_prev_char(begin, end);
    if (prev == nullptr || !is_white_space(g_utf8_get_char(prev))) break;
    end = prev;
  }
  return {begin, static_cast<std::size_t>(end - begin)};
}

// GLib's g_utf8_strup applies the full mappings (ß to SS) but also the Turkic and Lithuanian
// rules of the process locale, which GTK sets from the environment; those rules touch only
// 'i' and U+0307 in context, so ASCII is mapped here and every other character on its own.
std::string to_upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const char* p = s.data();
  const char* end = s.data() + s.size();
  while (p < end) {
    const auto byte = static_cast<unsigned char>(*p);
    if (byte < 0x80) {
      out.push_back(byte >= 'a' && byte <= 'z' ? static_cast<char>(byte - 'a' + 'A') : static_cast<char>(byte));
      ++p;
      continue;
    }
    const char* next = g_utf8_next_char(p);
    if (g_utf8_get_char(p) == 0x0307) {
      out.append(p, next);
    } else {
      gchar* upper = g_utf8_strup(p, next - p);
      out += upper;
      g_free(upper);
    }
    p = next;
  }
  return out;
}

}  // namespace

std::string clean_symbol(std::string_view text) {
  // A command line need not be UTF-8; what is not becomes U+FFFD rather than cut the text.
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out = to_upper(trim_white_space(valid));
  g_free(valid);
  return out;
}

}  // namespace orvanta_gui
