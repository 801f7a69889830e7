#pragma once

// A local TCP client that runs as another user: a forked child switches to that uid, connects
// to 127.0.0.1:port, ends its sending side at once, reads until the end and reports what it got.
// The test process has threads, so the child makes only async-signal-safe calls (no allocation,
// no locks, no sanitizer-visible threads) and leaves with _exit.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace test_support {

class ClientAsUser {
 public:
  /// How far the child got, and what it read.
  struct Outcome {
    enum Stage : int { setuid, socket, connect, read, done } stage = setuid;
    int error = 0;            // errno of the stage that failed
    std::uint16_t port = 0;   // the child's own port once connected
    std::int64_t bytes = 0;   // bytes read before the end
    std::string head;         // the first of them
  };

  ClientAsUser(uid_t uid, int port) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) child(uid, port, p[1]);
    ::close(p[1]);
    if (pid_ < 0) {
      ::close(p[0]);
      return;
    }
    from_child_ = p[0];
  }
  ~ClientAsUser() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap();
    }
    if (from_child_ >= 0) ::close(from_child_);
  }
  ClientAsUser(const ClientAsUser&) = delete;
  ClientAsUser& operator=(const ClientAsUser&) = delete;

  bool started() const { return from_child_ >= 0; }

  /// Waits for the child's report; none when it died without one. The child's reads time out
  /// after 20 s, so this returns in bounded time.
  std::optional<Outcome> wait() {
    Report r{};
    std::size_t got = 0;
    while (from_child_ >= 0 && got < sizeof r) {
      const auto n = ::read(from_child_, reinterpret_cast<char*>(&r) + got, sizeof r - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    reap();
    if (got != sizeof r) return std::nullopt;
    Outcome o;
    o.stage = static_cast<Outcome::Stage>(r.stage);
    o.error = r.error;
    o.port = r.port;
    o.bytes = r.bytes;
    o.head.assign(r.head, static_cast<std::size_t>(r.bytes < kHead ? r.bytes : kHead));
    return o;
  }

 private:
  static constexpr int kHead = 64;
  struct Report {
    int stage;
    int error;
    std::uint16_t port;
    std::int64_t bytes;
    char head[kHead];
  };

  [[noreturn]] static void child(uid_t uid, int port, int report_fd) {
    // Drop every inherited descriptor but the report pipe: the child must not keep the
    // parent's sockets open.
    if (report_fd > 3) ::close_range(3, static_cast<unsigned>(report_fd) - 1, 0);
    ::close_range(static_cast<unsigned>(report_fd) + 1, ~0u, 0);
    Report r{};
    r.stage = Outcome::setuid;
    int s = -1;
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) goto out;
    r.stage = Outcome::socket;
    s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) goto out;
    {
      timeval limit{20, 0};
      ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      r.stage = Outcome::connect;
      if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) goto out;
      socklen_t n = sizeof a;
      if (::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0) r.port = ntohs(a.sin_port);
      ::shutdown(s, SHUT_WR);
      r.stage = Outcome::read;
      for (;;) {
        char buf[4096];
        const auto got = ::read(s, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) goto out;
        if (got == 0) break;
        for (ssize_t i = 0; i < got && r.bytes + i < kHead; ++i) r.head[r.bytes + i] = buf[i];
        r.bytes += got;
      }
      r.stage = Outcome::done;
    }
  out:
    r.error = r.stage == Outcome::done ? 0 : errno;
    const char* p = reinterpret_cast<const char*>(&r);
    for (std::size_t left = sizeof r; left > 0;) {
      const auto n = ::write(report_fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }

  void reap() {
    if (pid_ <= 0) return;
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int from_child_ = -1;
};

}  // namespace test_support
