#include "orvanta/quic/target.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "orvanta/rt/blocking.hpp"

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

namespace orvanta::quic {
namespace {

constexpr std::string_view kScheme = "quic://";

// "a.b.c.d:port" or "[v6]:port" only; anything else is a host name.
std::optional<rt::udp::endpoint> literal_socket_address(std::string_view rest) {
  boost::system::error_code ec;
  if (rest.starts_with('[')) {
    // For "[::1]:443" the bracket close is at index 4, so the address text is "::1" and the port
    // text is "443"; without "]:" the text is treated as a host name.
    const auto close = rest.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto ip = boost::asio::ip::make_address_v6(std::string(rest.substr(1, close - 1)), ec);
    if (ec) return std::nullopt;
    auto port = parse_port(rest.substr(close + 2));
    if (!port) return std::nullopt;
    return rt::udp::endpoint(ip, *port);
  }
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = boost::asio::ip::make_address_v4(std::string(rest.substr(0, colon)), ec);
  if (ec) return std::nullopt;
  auto port = parse_port(rest.substr(colon + 1));
  if (!port) return std::nullopt;
  return rt::udp::endpoint(ip, *port);
}

}  // namespace

Result<std::uint16_t> parse_port(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return fail("cannot parse integer from empty string");
  std::uint32_t value = 0;
  bool too_large = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    // Digits stop accumulating once the value passes 65535, so the 32-bit sum cannot overflow, yet
    // later characters are still checked. "70000x" fails as an invalid digit, "65536" as too
    // large, and "+80" gives 80.
    if (!too_large) {
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      too_large = value > std::numeric_limits<std::uint16_t>::max();
    }
  }
  if (too_large) return fail("number too large to fit in target type");
  return static_cast<std::uint16_t>(value);
}

Result<QuicTarget> resolve_quic_url(std::string_view url) {
  if (!url.starts_with(kScheme)) return fail("QUIC URL must start with quic://");
  const std::string_view rest = url.substr(kScheme.size());

  if (auto literal = literal_socket_address(rest))
    return QuicTarget{*literal, literal->address().to_string()};

  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return fail(fmt::format("QUIC URL must include port: {}", rest));
  const std::string host(rest.substr(0, colon));
  const std::string_view port_text = rest.substr(colon + 1);
  auto port = parse_port(port_text);
  if (!port) return fail(fmt::format("Invalid port '{}': {}", port_text, port.error().text));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Answers are restricted to datagram sockets; AF_UNSPEC lets IPv6 answers through as well.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(*port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM means the failure is described by errno rather than by gai_strerror.
    const char* why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return fail(fmt::format("DNS resolution failed for '{}': {}", host, why));
  }
  // The guard frees the answer list on every return after this point.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);
  if (found == nullptr) return fail(fmt::format("No addresses found for '{}'", host));

  rt::udp::endpoint address;
  // The first answer's raw socket address is copied byte for byte, with the endpoint resized to
  // its length first.
  address.resize(found->ai_addrlen);
  std::memcpy(address.data(), found->ai_addr, found->ai_addrlen);
  return QuicTarget{address, host};
}

rt::Awaitable<Result<QuicTarget>> resolve_quic_url_async(std::string url) {
  // The lambda owns the URL because the lookup runs on another thread while this coroutine is
  // suspended.
  auto lookup = [url = std::move(url)] { return resolve_quic_url(url); };
  co_return co_await rt::spawn_blocking(std::move(lookup));
}

}  // namespace orvanta::quic
