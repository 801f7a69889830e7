#pragma once

// The connection's UDP socket, kept out of the run time's reactor. The reactor watches an epoll
// set of our own that holds the socket, so the driver decides which readiness wakes it: the
// reactor registers its own sockets edge-triggered, and every packet that lands while its thread
// sleeps is a wake-up, also while the driver waits between the rounds of a busy feed on purpose.
// With the set's read interest off, those packets only queue in the socket. Private to
// orvanta/quic.

#include <cstddef>
#include <cstdint>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>

#include "orvanta/error.hpp"
#include "orvanta/rt/asio.hpp"

namespace orvanta::quic::detail {

class UdpPort {
 public:
  explicit UdpPort(const rt::asio::strand<rt::Executor>& strand) : watch_(strand) {}
  ~UdpPort() { close(); }
  UdpPort(const UdpPort&) = delete;
  UdpPort& operator=(const UdpPort&) = delete;

  /// A non-blocking socket bound to 0.0.0.0:0 and connected to `remote`, with (at most) the
  /// given receive buffer; its local address.
  Result<rt::udp::endpoint> open(const rt::udp::endpoint& remote, int receive_buffer);
  int native_handle() const { return fd_; }

  /// Which readiness the watch reports; only a change costs a system call. Both off after `open`.
  void want_read(bool on);
  void want_write(bool on);
  /// Completes once the socket is ready in a way that is wanted (a wait for nothing ends only by
  /// `close`), with operation_aborted after `close`. Any number may wait; each sees every wake-up.
  template <class Token>
  auto async_wait(Token&& token) {
    return watch_.async_wait(rt::asio::posix::descriptor_base::wait_read, std::forward<Token>(token));
  }

  /// Sends one datagram; would_block while the socket's buffer is full.
  boost::system::error_code send(const std::uint8_t* data, std::size_t n);
  /// Closes the socket and the watch; pending waits end with operation_aborted.
  void close();

 private:
  void want(std::uint32_t events);

  int fd_ = -1;
  rt::asio::posix::stream_descriptor watch_;  // owns the epoll set
  std::uint32_t events_ = 0;
};

}  // namespace orvanta::quic::detail
