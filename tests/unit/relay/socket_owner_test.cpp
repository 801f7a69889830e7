// The kernel's answer to "who owns the far end of this loopback connection", on real sockets:
// our own clients, a child running as another user, and tuples no live socket answers for.

#include "orvanta/relay/socket_owner.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/client_as_user.hpp"
#include "support/tcp_peer.hpp"

namespace orvanta {
namespace {

using boost::asio::ip::tcp;
using test_support::ClientAsUser;
using test_support::Fd;
using tunnel_client::detail::tcp_socket_owner;

constexpr uid_t kNobody = 65534;

tcp::endpoint v4(std::uint16_t port) { return {boost::asio::ip::address_v4::loopback(), port}; }

// Either end of an IPv4 or dual-stack socket, as the IPv4 endpoint it stands for.
tcp::endpoint end_of(int fd, bool far) {
  sockaddr_storage a{};
  socklen_t n = sizeof a;
  far ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n) : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  if (a.ss_family == AF_INET6) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(&a);
    std::uint32_t addr = 0;
    std::memcpy(&addr, &s->sin6_addr.s6_addr[12], 4);
    return {boost::asio::ip::address_v4(ntohl(addr)), ntohs(s->sin6_port)};
  }
  const auto* s = reinterpret_cast<const sockaddr_in*>(&a);
  return {boost::asio::ip::address_v4(ntohl(s->sin_addr.s_addr)), ntohs(s->sin_port)};
}

struct Listener {
  Fd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;
  Listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd.fd, 8) == 0 &&
        ::getsockname(fd.fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      port = ntohs(a.sin_port);
  }
  Fd accept() const { return Fd(::accept4(fd.fd, nullptr, nullptr, SOCK_CLOEXEC)); }
};

// A client socket of the given family connected to the listener (IPv6: to ::ffff:127.0.0.1).
Fd client(int family, std::uint16_t port) {
  Fd c(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (family == AF_INET6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd{};
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd{};
  }
  return c;
}

// Looked up from the accepting side: the peer's socket has our remote end as its own.
Result<uid_t> owner_of_peer(int accepted) { return tcp_socket_owner(end_of(accepted, true), end_of(accepted, false)); }

TEST(SocketOwner, OurOwnClientsAreOurs) {
  Listener l;
  ASSERT_NE(l.port, 0);
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4 socket" : "dual-stack IPv6 socket");
    Fd c = client(family, l.port);
    ASSERT_GE(c.fd, 0);
    Fd s = l.accept();
    ASSERT_GE(s.fd, 0);
    auto owner = owner_of_peer(s.fd);
    ASSERT_TRUE(owner) << owner.error().text;
    EXPECT_EQ(*owner, ::geteuid());
    // A client that has ended its sending side still holds its socket.
    ::shutdown(c.fd, SHUT_WR);
    owner = owner_of_peer(s.fd);
    ASSERT_TRUE(owner) << owner.error().text;
    EXPECT_EQ(*owner, ::geteuid());
  }
}

TEST(SocketOwner, AnotherUsersClientIsTheirs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as uid " << kNobody;
  Listener l;
  ASSERT_NE(l.port, 0);
  ClientAsUser other(kNobody, l.port);
  ASSERT_TRUE(other.started());
  Fd s = l.accept();
  ASSERT_GE(s.fd, 0);
  auto owner = owner_of_peer(s.fd);
  ASSERT_TRUE(owner) << owner.error().text;
  EXPECT_EQ(*owner, kNobody);
  s.reset();
  auto seen = other.wait();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->stage, ClientAsUser::Outcome::done) << seen->error;
  EXPECT_EQ(seen->bytes, 0);
}

// Nothing the kernel reports may stand in for the peer: no socket at that tuple (the kernel then
// offers a listener on the local end), a client that has closed (the kernel keeps its remains,
// uid 0 and no inode, which a root process would otherwise take for its own), not IPv4.
TEST(SocketOwner, NoLiveSocketNoOwner) {
  Listener l;
  ASSERT_NE(l.port, 0);
  Fd c = client(AF_INET, l.port);
  ASSERT_GE(c.fd, 0);
  Fd s = l.accept();
  ASSERT_GE(s.fd, 0);
  const auto peer = end_of(s.fd, true), ours = end_of(s.fd, false);
  c.reset();

  struct Case {
    const char* what;
    tcp::endpoint local, remote;
    std::string error;
  };
  const std::vector<Case> cases{
      {"a port nobody holds", v4(1), ours, "no such connection"},
      {"the listener's own end", v4(l.port), v4(1), "no such connection"},
      {"a closed client", peer, ours, "the connection is closed"},
      {"an IPv6 endpoint", tcp::endpoint(boost::asio::ip::address_v6::loopback(), peer.port()), ours,
       "not an IPv4 connection"},
  };
  for (const auto& k : cases) {
    auto owner = tcp_socket_owner(k.local, k.remote);
    if (owner)
      ADD_FAILURE() << k.what << ": uid " << *owner;
    else
      EXPECT_EQ(owner.error().text, k.error) << k.what;
  }
}

}  // namespace
}  // namespace orvanta
