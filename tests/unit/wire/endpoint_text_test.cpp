#include "orvanta/endpoint_text.hpp"

#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

namespace {

namespace ip = boost::asio::ip;

// An IPv6 address goes in brackets, or its last group could not be told from the port.
struct Case {
  const char* address;
  unsigned short port;
  std::string text;
};

const Case kCases[] = {
    {"127.0.0.1", 4001, "127.0.0.1:4001"},
    {"0.0.0.0", 0, "0.0.0.0:0"},
    {"::1", 54321, "[::1]:54321"},
    {"fe80::1:2", 443, "[fe80::1:2]:443"},
    {"::ffff:10.0.0.1", 65535, "[::ffff:10.0.0.1]:65535"},
};

TEST(EndpointText, TcpAndUdpAlike) {
  for (const auto& c : kCases) {
    const auto address = ip::make_address(c.address);
    EXPECT_EQ(orvanta::endpoint_text(ip::tcp::endpoint(address, c.port)), c.text) << c.address;
    EXPECT_EQ(orvanta::endpoint_text(ip::udp::endpoint(address, c.port)), c.text) << c.address;
  }
}

}  // namespace
