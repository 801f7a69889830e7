#pragma once

// The one way an endpoint is written in a log line or an error text.

#include <string>

#include <boost/asio/ip/basic_endpoint.hpp>

namespace orvanta {

/// "ip:port", an IPv6 address in brackets ("[::1]:4001") so that the port stands apart. For TCP
/// and UDP endpoints alike.
template <class Protocol>
std::string endpoint_text(const boost::asio::ip::basic_endpoint<Protocol>& ep) {
  const auto ip = ep.address();
  std::string text;
  if (ip.is_v6()) text += '[';
  text += ip.to_string();
  if (ip.is_v6()) text += ']';
  text += ':';
  text += std::to_string(ep.port());
  return text;
}

}  // namespace orvanta
