/*
 * Blocking socket helpers for the test's side of TCP: connect_to opens a client with 20 s send and
 * receive timeouts, and the send and read helpers loop until done or fail. Pattern produces a
 * seeded byte stream and Hash digests bytes in order with a byte count, so a sender's send_pattern
 * and a receiver's hash_to_end can be checked against pattern_hash(seed, n). TcpTarget listens on
 * an ephemeral loopback port and runs the given function on a new thread for each accepted
 * connection until destroyed.
 */
#pragma once

// The test's own side of TCP: blocking sockets for local clients, TCP targets that run one
// thread per accepted connection, and a seeded byte pattern with a hash that sees order, loss
// and duplication.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

using namespace std::chrono_literals;

// Move-only owner of one descriptor; a moved-from Fd holds -1 and closes nothing.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(std::exchange(fd, -1));
  }
};

// With these timeouts a blocked recv or send returns -1 after t instead of hanging the test.
inline void set_timeout(int fd, std::chrono::seconds t) {
  timeval tv{static_cast<time_t>(t.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Connects to 127.0.0.1:port; a receive or send waits at most 20 s.
inline Fd connect_to(int port) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // An empty Fd means failure; s closes the socket as it goes out of scope.
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd{};
  set_timeout(s.fd, 20s);
  return s;
}

inline std::string local_name(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

inline bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer an error return instead of SIGPIPE; the loop
    // covers partial sends.
    auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Everything until the end of the stream; nothing on a timeout or an error.
inline std::optional<std::string> read_to_end(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return out;
    // A timeout or reset lands here, and bytes already read are discarded.
    if (n < 0) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

inline std::optional<std::string> read_n(int fd, std::size_t want) {
  std::string out;
  char buf[65536];
  while (out.size() < want) {
    // Never asks for more than is still wanted, so bytes after the first want stay in the socket
    // for the next read.
    auto n = ::recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
    if (n <= 0) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// A deterministic byte stream per seed, and a hash that sees order, loss and duplication.
struct Pattern {
  std::uint64_t x;
  // Seed 0 starts at 1, not 0, a state these shift-xor steps would never leave.
  explicit Pattern(std::uint64_t seed) : x(seed * 0x9E3779B97F4A7C15ULL + 1) {}
  void fill(char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      // Each byte is bits 32 to 39 of the state after one round of three shift-xor steps.
      p[i] = static_cast<char>(x >> 32);
    }
  }
};
// Mixes every byte in turn, so reordered, lost or repeated bytes change h, and equality also
// compares the byte count.
struct Hash {
  std::uint64_t h = 1469598103934665603ULL;
  std::uint64_t bytes = 0;
  void add(const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ULL;
    bytes += n;
  }
  bool operator==(const Hash&) const = default;
};
// The hash that hash_to_end should give for a stream send_pattern sent with the same seed and n;
// chunk size does not matter since both go byte by byte.
inline Hash pattern_hash(std::uint64_t seed, std::size_t n) {
  Pattern p(seed);
  Hash h;
  std::vector<char> buf(65536);
  while (n > 0) {
    const std::size_t k = std::min(n, buf.size());
    p.fill(buf.data(), k);
    h.add(buf.data(), k);
    n -= k;
  }
  return h;
}
// progress grows only after a whole chunk was handed to send_all, so readers see bytes accepted by
// the kernel, not bytes received.
inline bool send_pattern(int fd, std::uint64_t seed, std::size_t n, std::atomic<std::uint64_t>* progress = nullptr) {
  Pattern p(seed);
  std::vector<char> buf(65536);
  while (n > 0) {
    const std::size_t k = std::min(n, buf.size());
    p.fill(buf.data(), k);
    if (!send_all(fd, std::string_view(buf.data(), k))) return false;
    if (progress != nullptr) *progress += k;
    n -= k;
  }
  return true;
}
// nullopt on error or timeout, so a stalled stream is not taken for a complete one.
inline std::optional<Hash> hash_to_end(int fd) {
  Hash h;
  std::vector<char> buf(65536);
  for (;;) {
    auto n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n == 0) return h;
    if (n < 0) return std::nullopt;
    h.add(buf.data(), static_cast<std::size_t>(n));
  }
}

// A TCP target on 127.0.0.1: every accepted connection runs `serve` on a thread of its own.
class TcpTarget {
 public:
  // Binding port 0 lets the kernel choose a free port, read back with getsockname; a failed bind
  // or listen aborts.
  explicit TcpTarget(std::function<void(int)> serve) : serve_(std::move(serve)) {
    listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_.fd, 64) != 0)
      std::abort();
    socklen_t n = sizeof a;
    ::getsockname(listener_.fd, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
        // accept fails once the destructor shuts down the listener, ending this thread.
        if (c < 0) return;
        set_timeout(c, 30s);
        std::lock_guard lock(mutex_);
        // workers_ is a list guarded by mutex_; keep closes the connection after serve_ returns.
        workers_.emplace_back([this, c] {
          Fd keep(c);
          serve_(c);
        });
      }
    });
  }
  // The acceptor is joined first so no worker is added while the rest are joined; each join waits
  // for serve_ to return, which the 30 s socket timeouts bound for blocking socket calls.
  ~TcpTarget() {
    ::shutdown(listener_.fd, SHUT_RDWR);
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (auto& w : workers_) w.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::function<void(int)> serve_;
  Fd listener_;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::list<std::thread> workers_;
};

}  // namespace test_support
