#include "orvanta/relay/ws_url.hpp"

#include <algorithm>

namespace orvanta::ws_client {
namespace {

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
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace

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
    const auto end = std::min(url.find_first_of("&#", i), url.size());
    auto param = url.substr(i, end - i);
    out.append(param.starts_with(key) ? key : param);
    if (end < url.size()) out.push_back(url[end]);
    i = end + 1;
  }
  return out;
}

}  // namespace orvanta::ws_client
