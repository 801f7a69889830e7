/*
 * Opens the connection's UDP socket as a plain non-blocking descriptor connected to one remote,
 * and puts it alone in a private epoll set whose descriptor `watch_` waits on for readability.
 * `open` must come first. `want_read` and `want_write` then change the set's interest through
 * `want`, which mirrors the mask in `events_` so that only real changes reach epoll_ctl. `close`
 * releases both and resets the mask, and `open` calls it first, so reopening starts clean.
 */
#include "orvanta/quic/udp_port.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace orvanta::quic::detail {
namespace {

boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }

}  // namespace

Result<rt::udp::endpoint> UdpPort::open(const rt::udp::endpoint& remote, int receive_buffer) {
  close();
  // The socket is AF_INET, so `remote` must be an IPv4 endpoint for the connect below to succeed.
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return fail(last_error().message());
  const rt::udp::endpoint any(rt::udp::v4(), 0);
  // Connecting lets `send` use ::send without an address, and the kernel then delivers only
  // datagrams from that peer.
  if (::bind(fd_, any.data(), static_cast<socklen_t>(any.size())) != 0 ||
      ::connect(fd_, remote.data(), static_cast<socklen_t>(remote.size())) != 0)
    return fail(last_error().message());
  // A smaller buffer only costs more drops.
  (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  rt::udp::endpoint local;
  // getsockname writes back the real address length, and resize records it in the endpoint.
  socklen_t len = static_cast<socklen_t>(local.capacity());
  if (::getsockname(fd_, local.data(), &len) != 0) return fail(last_error().message());
  local.resize(len);

  const int set = ::epoll_create1(EPOLL_CLOEXEC);
  if (set < 0) return fail(last_error().message());
  // ev.events stays 0, so the socket joins the set with no interest and nothing wakes a waiter
  // until want_read or want_write turns some on.
  epoll_event ev{};
  ev.data.fd = fd_;
  if (::epoll_ctl(set, EPOLL_CTL_ADD, fd_, &ev) != 0) {
    const auto ec = last_error();
    ::close(set);
    return fail(ec.message());
  }
  boost::system::error_code ec;
  // Once assigned, `watch_` owns `set` and closes it; until then every failure path closes it by
  // hand.
  watch_.assign(set, ec);
  if (ec) {
    ::close(set);
    return fail(ec.message());
  }
  events_ = 0;
  return local;
}

void UdpPort::want_read(bool on) { want(on ? events_ | EPOLLIN : events_ & ~EPOLLIN); }
void UdpPort::want_write(bool on) { want(on ? events_ | EPOLLOUT : events_ & ~EPOLLOUT); }

void UdpPort::want(std::uint32_t events) {
  // Skips calls that would change nothing, and calls made before `open` or after `close`.
  if (events == events_ || fd_ < 0 || !watch_.is_open()) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd_;
  // `events_` changes only when epoll_ctl succeeds, so a failed change is tried again by the next
  // call that asks for the same mask.
  if (::epoll_ctl(watch_.native_handle(), EPOLL_CTL_MOD, fd_, &ev) == 0) events_ = events;
}

boost::system::error_code UdpPort::send(const std::uint8_t* data, std::size_t n) {
  if (fd_ < 0) return rt::asio::error::bad_descriptor;
  if (::send(fd_, data, n, 0) < 0) return last_error();
  return {};
}

void UdpPort::close() {
  boost::system::error_code ignored;
  watch_.close(ignored);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  events_ = 0;
}

}  // namespace orvanta::quic::detail
