#pragma once

// A local TCP port that refuses connections for as long as this lives: bound, never listening,
// and without SO_REUSEADDR, so no other test's listener can take it and the kernel never hands it
// out as a connection's own port. A port closed again after a probe could be either, and a
// client that connects to its own port is connected to itself.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>

namespace test_support {

class RefusingPort {
 public:
  RefusingPort() {
    socket_.open(boost::asio::ip::tcp::v4());
    socket_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_{io_};
};

}  // namespace test_support
