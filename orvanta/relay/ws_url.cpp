/*
 * Splits a ws or wss URL into the parts the connection needs, appends an API key as a
 * percent-encoded `api_key` query parameter, and blanks that parameter's value for logging.
 * `parse_url` works on views of the input and copies only the final parts; the two key functions
 * edit the URL as plain text.
 */
#include "orvanta/relay/ws_url.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace orvanta::ws_client {
namespace {

// The RFC 3986 unreserved set; every other byte, including any at or above 0x80, is
// percent-encoded.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High nibble, then low nibble: '&' (0x26) becomes "%26".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace

Result<WsUrl> parse_url(std::string_view url) {
  WsUrl out;
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return fail("invalid URL: no scheme");
  std::string scheme(url.substr(0, sep));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "ws") {
    out.port = "80";
  } else if (scheme == "wss") {
    out.tls = true;
    out.port = "443";
  } else {
    return fail("unsupported URL scheme (expected ws or wss)");
  }
  auto rest = url.substr(sep + 3);
  // The fragment is cut off before the authority and target are split.
  rest = rest.substr(0, rest.find('#'));
  // The authority ends at the first '/' or '?'; with neither, the target stays empty and becomes
  // "/" below.
  const auto authority_end = rest.find_first_of("/?");
  const auto authority = rest.substr(0, authority_end);
  auto target = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) return fail("invalid URL: user information is not supported");

  std::string_view host = authority;
  std::string_view port;
  // With brackets, the host is the text inside them, and only ":port" may follow the ']'.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("invalid URL: unclosed IPv6 address");
    host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return fail("invalid URL: bad authority");
      port = after.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return fail("invalid URL: no host");
  if (!port.empty()) {
    // The length and digit checks come first, so `stoul` never sees non-digits or an overflowing
    // value; "99999" then fails the 65535 limit.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoul(std::string(port)) > 65535) {
      return fail("invalid URL: bad port");
    }
    out.port = std::string(port);
  }
  out.host = std::string(host);
  out.host_header = std::string(authority);
  // "?a=1" becomes "/?a=1".
  out.target = target.starts_with('/') ? std::string(target) : "/" + std::string(target);
  return out;
}

std::string url_with_key(const std::string& remote, const std::optional<std::string>& api_key) {
  if (!api_key) return remote;
  std::string url = remote;
  url += remote.find('?') != std::string::npos ? "&api_key=" : "?api_key=";
  url += percent_encoded(*api_key);
  return url;
}

std::string without_api_key(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  constexpr std::string_view key = "api_key=";
  const auto query = url.find('?');
  if (query == std::string_view::npos) return std::string(url);
  out.append(url.substr(0, query + 1));
  std::size_t i = query + 1;
  while (i < url.size()) {
    // Each parameter runs to the next '&' or '#', and that delimiter is copied back:
    // "h?x=1&api_key=s#f" gives "h?x=1&api_key=#f".
    const auto end = std::min(url.find_first_of("&#", i), url.size());
    auto param = url.substr(i, end - i);
    out.append(param.starts_with(key) ? key : param);
    if (end < url.size()) out.push_back(url[end]);
    i = end + 1;
  }
  return out;
}

}  // namespace orvanta::ws_client
