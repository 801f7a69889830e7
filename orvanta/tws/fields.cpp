#include "orvanta/tws/fields.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace orvanta::tws {
namespace {

// Writes a code point as one to four UTF-8 bytes, chosen by its range; 0xE9 is below 0x800, so it
// becomes 0xC3 0xA9.
void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Reads exactly four hex digits, so the caller must supply at least four characters; "12G4" stops
// at G and gives nullopt.
std::optional<std::uint32_t> hex4(std::string_view s) {
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + 4, v, 16);
  if (ec != std::errc{} || p != s.data() + 4) return std::nullopt;
  return v;
}

}  // namespace

// "a\0\0b" gives "a", "" and "b"; "a\0" gives only "a"; an empty payload gives no fields at all.
std::vector<std::string_view> split_fields(std::string_view payload) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < payload.size()) {
    const auto nul = payload.find('\0', pos);
    if (nul == std::string_view::npos) {
      fields.push_back(payload.substr(pos));
      break;
    }
    fields.push_back(payload.substr(pos, nul - pos));
    pos = nul + 1;
  }
  return fields;
}

std::optional<std::int64_t> parse_int(std::string_view f) {
  if (f.empty()) return 0;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
  // Text that is not wholly a number, such as "12x", gives nullopt, and so does a value beyond the
  // int64 range.
  if (ec != std::errc{} || p != f.data() + f.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_double(std::string_view f) {
  if (f.empty()) return 0.0;
  double v = 0;
  auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
  if (ec == std::errc::result_out_of_range) return std::nullopt;
  if (ec != std::errc{} || p != f.data() + f.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_decimal(std::string_view f) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // Gateways write an unset size as empty, INT_MAX, LLONG_MAX, LLONG_MIN or DBL_MAX.
  if (f.empty() || f == "2147483647" || f == "9223372036854775807" || f == "-9223372036854775808" ||
      f == "1.7976931348623157E308") {
    return kNaN;
  }
  // Only these exact spellings count as unset; any other spelling of the same value is parsed as
  // an ordinary number.
  return parse_double(f);
}

std::string unescape_unicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '\\' && i + 6 <= s.size() && s[i + 1] == 'u') {
      if (auto cp = hex4(s.substr(i + 2, 4))) {
        std::size_t used = 6;
        std::uint32_t code = *cp;
        if (code >= 0xD800 && code < 0xDC00) {
          // A high surrogate pairs with a following low one; alone it is not a character.
          std::optional<std::uint32_t> low;
          if (i + 12 <= s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') low = hex4(s.substr(i + 8, 4));
          if (low && *low >= 0xDC00 && *low < 0xE000) {
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
            used = 12;
          } else {
            // A high surrogate without a valid low partner becomes U+FFFD, and only its own six
            // characters are consumed, so whatever follows is read afresh.
            code = 0xFFFD;
          }
        } else if (code >= 0xDC00 && code < 0xE000) {
          // A low surrogate with no high one before it is not a character either.
          code = 0xFFFD;
        }
        put_utf8(out, code);
        i += used;
        continue;
      }
    }
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

}  // namespace orvanta::tws
