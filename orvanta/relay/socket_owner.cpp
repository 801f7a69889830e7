#include "orvanta/relay/socket_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>


namespace orvanta::tunnel_client::detail {
namespace {

using boost::asio::ip::tcp;

std::string os_text(int err) { return std::system_category().message(err); }

struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// The four 32-bit words the kernel reports for an address: an IPv4 socket's address in the first
// word, a dual-stack IPv6 socket's as ::ffff:a.b.c.d.
bool same_v4(const std::uint32_t (&words)[4], std::uint8_t family, std::uint32_t want) {
  if (family == AF_INET) return words[0] == want;
  if (family == AF_INET6) return words[0] == 0 && words[1] == 0 && words[2] == htonl(0xffff) && words[3] == want;
  return false;
}

}  // namespace

Result<uid_t> tcp_socket_owner(const tcp::endpoint& local, const tcp::endpoint& remote) {
  if (!local.address().is_v4() || !remote.address().is_v4()) return fail("not an IPv4 connection");
  const std::uint32_t src = htonl(local.address().to_v4().to_uint());
  const std::uint32_t dst = htonl(remote.address().to_v4().to_uint());
  const std::uint16_t sport = htons(local.port());
  const std::uint16_t dport = htons(remote.port());

  Descriptor nl{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (nl.fd < 0) return fail("sock_diag: " + os_text(errno));

  // Not a dump: the kernel looks up exactly this connection.
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST;
  ask.head.nlmsg_seq = 1;
  ask.req.sdiag_family = AF_INET;
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0u;
  ask.req.id.idiag_sport = sport;
  ask.req.id.idiag_dport = dport;
  ask.req.id.idiag_src[0] = src;
  ask.req.id.idiag_dst[0] = dst;
  ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.fd, &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
    return fail("sock_diag: " + os_text(errno));

  // The kernel handles a netlink request inside the send, so its answer is queued by now; an
  // empty queue is no answer, not something to wait for.
  alignas(nlmsghdr) std::array<char, 8192> buf;
  const auto n = ::recv(nl.fd, buf.data(), buf.size(), MSG_DONTWAIT);
  if (n < 0) return fail("sock_diag: " + os_text(errno));
  auto len = static_cast<unsigned>(n);
  for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_seq != ask.head.nlmsg_seq) continue;
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      if (e->error == -ENOENT) return fail("no such connection");
      return fail("sock_diag: " + os_text(-e->error));
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // With no connection of that tuple, the lookup falls back to a listener on the local end;
    // a closed socket in its last state reports uid 0 and no inode. Neither is the peer's owner.
    if (m->idiag_state == TCP_LISTEN || m->id.idiag_sport != sport || m->id.idiag_dport != dport ||
        !same_v4(m->id.idiag_src, m->idiag_family, src) || !same_v4(m->id.idiag_dst, m->idiag_family, dst))
      return fail("no such connection");
    if (m->idiag_inode == 0) return fail("the connection is closed");
    return static_cast<uid_t>(m->idiag_uid);
  }
  return fail("sock_diag: no answer");
}

}  // namespace orvanta::tunnel_client::detail
