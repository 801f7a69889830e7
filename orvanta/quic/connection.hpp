#pragma once

// One QUIC client connection over ngtcp2, on a UDP socket of its own bound to 0.0.0.0:0.
//
// The connection is driven on a strand of its own (packet receive, expiry timer, sends); every
// touch of the ngtcp2 state, from the driver or from a user's task, happens under the
// connection's mutex, so handles may be used from any task. Waiting is done through `select`
// sources (see orvanta/rt/select.hpp): datagrams, accepted server streams, stream reads.
//
// Lifetime: `Connection`, `SendStream` and `RecvStream` share the connection. When the last of
// them is gone the connection is released: closed with application code 0 and no reason, and
// its socket is closed. `close` ends it at once with the given code and reason.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/error.hpp"
#include "orvanta/quic/target.hpp"
#include "orvanta/quic/tls.hpp"
#include "orvanta/rt/asio.hpp"
#include "orvanta/rt/waker.hpp"

namespace orvanta::quic {

using Bytes = std::vector<std::uint8_t>;

/// The flow-control window each stream grants the peer: one relay message of up to 1,000,000
/// bytes plus its prefix. A stream's receive buffer never holds more than this.
inline constexpr std::size_t kStreamWindow = 1'250'000;

/// The most storage one stream's receive buffer has held so far in this process, in bytes.
std::size_t stream_receive_peak();

namespace detail {
struct Core;
/// A user's share of a connection; the last one releases it.
struct Link {
  std::shared_ptr<Core> core;
  explicit Link(std::shared_ptr<Core> c) : core(std::move(c)) {}
  Link(const Link&) = delete;
  ~Link();
};
}  // namespace detail

/// The receiving half of a stream. Dropping it before the end asks the peer to stop sending.
class RecvStream {
 public:
  RecvStream() = default;
  RecvStream(std::shared_ptr<detail::Link> link, std::int64_t id) : link_(std::move(link)), id_(id) {}
  RecvStream(RecvStream&& o) noexcept : link_(std::move(o.link_)), id_(o.id_) {}
  RecvStream& operator=(RecvStream&& o) noexcept;
  ~RecvStream();

  /// A `select` source: up to `buf.size()` bytes read into `buf`; 0 once the stream has ended.
  class ReadSource {
   public:
    using value_type = Result<std::size_t>;
    ReadSource(RecvStream& s, std::span<std::uint8_t> buf) : stream_(s), buf_(buf) {}
    std::optional<value_type> poll();
    void subscribe(const std::shared_ptr<rt::Waker>& w, const rt::Executor&);

   private:
    RecvStream& stream_;
    std::span<std::uint8_t> buf_;
  };
  ReadSource read_source(std::span<std::uint8_t> buf) { return ReadSource(*this, buf); }

  rt::Awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf);
  /// Fails with "stream finished early" when the stream ends first.
  rt::Awaitable<Result<void>> read_exact(std::span<std::uint8_t> buf);

  std::int64_t id() const { return id_; }
  explicit operator bool() const { return link_ != nullptr; }

 private:
  std::shared_ptr<detail::Link> link_;
  std::int64_t id_ = -1;
};

/// The sending half of a stream. Dropping it unfinished finishes it.
class SendStream {
 public:
  SendStream() = default;
  SendStream(std::shared_ptr<detail::Link> link, std::int64_t id) : link_(std::move(link)), id_(id) {}
  SendStream(SendStream&& o) noexcept : link_(std::move(o.link_)), id_(o.id_) {}
  SendStream& operator=(SendStream&& o) noexcept;
  ~SendStream();

  /// Queues all of `data`, waiting while too much is still unacknowledged.
  rt::Awaitable<Result<void>> write_all(std::span<const std::uint8_t> data);
  rt::Awaitable<Result<void>> write_all(std::string_view text) {
    return write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  /// Ends the stream after the queued data.
  Result<void> finish();

  std::int64_t id() const { return id_; }
  explicit operator bool() const { return link_ != nullptr; }

 private:
  std::shared_ptr<detail::Link> link_;
  std::int64_t id_ = -1;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

class Connection {
 public:
  /// Opens a fresh endpoint (a UDP socket bound to 0.0.0.0:0) and starts the handshake with
  /// `target`. Fails at once for a bad socket, address or TLS set-up.
  static Result<Connection> connect(rt::Executor ex, const ClientConfig& config, const QuicTarget& target);

  /// Ready when the handshake has completed (ok) or failed (the connection error).
  class HandshakeSource {
   public:
    using value_type = Result<void>;
    explicit HandshakeSource(std::shared_ptr<detail::Core> c) : core_(std::move(c)) {}
    std::optional<value_type> poll();
    void subscribe(const std::shared_ptr<rt::Waker>& w, const rt::Executor&);

   private:
    std::shared_ptr<detail::Core> core_;
  };
  /// The next datagram; once the connection has ended and none is left, its error.
  class DatagramSource {
   public:
    using value_type = Result<Bytes>;
    explicit DatagramSource(std::shared_ptr<detail::Core> c) : core_(std::move(c)) {}
    std::optional<value_type> poll();
    void subscribe(const std::shared_ptr<rt::Waker>& w, const rt::Executor&);

   private:
    std::shared_ptr<detail::Core> core_;
  };
  /// The next one-way stream opened by the server; once the connection has ended, its error.
  class UniStreamSource {
   public:
    using value_type = Result<RecvStream>;
    explicit UniStreamSource(std::shared_ptr<detail::Link> l) : link_(std::move(l)) {}
    std::optional<value_type> poll();
    void subscribe(const std::shared_ptr<rt::Waker>& w, const rt::Executor&);

   private:
    std::shared_ptr<detail::Link> link_;
  };

  /// Ready with the reason once the connection has ended (closed, lost or timed out).
  class ClosedSource {
   public:
    using value_type = std::string;
    explicit ClosedSource(std::shared_ptr<detail::Core> c) : core_(std::move(c)) {}
    std::optional<value_type> poll();
    void subscribe(const std::shared_ptr<rt::Waker>& w, const rt::Executor&);

   private:
    std::shared_ptr<detail::Core> core_;
  };

  HandshakeSource handshake() const;
  ClosedSource closed() const;
  DatagramSource datagrams() const;
  UniStreamSource uni_streams() const;

  /// Opens a client bidirectional stream, waiting for stream credit if need be.
  rt::Awaitable<Result<BiStream>> open_bi();

  /// Why the connection ended; nothing while it is alive.
  std::optional<std::string> close_reason() const;
  /// Closes at once with an application error code and reason; nothing is awaited.
  void close(std::uint64_t code, std::string_view reason);

  rt::udp::endpoint remote_address() const;

 private:
  explicit Connection(std::shared_ptr<detail::Link> l) : link_(std::move(l)) {}
  std::shared_ptr<detail::Link> link_;
};

}  // namespace orvanta::quic
