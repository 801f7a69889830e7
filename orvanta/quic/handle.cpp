// The Connection handle: connect, its select sources, opening streams and closing.

#include <mutex>

#include "orvanta/quic/core.hpp"
#include "orvanta/rt/select.hpp"

namespace orvanta::quic {
namespace asio = rt::asio;

// Runs when the last shared owner of the Link goes: the Connection handle, a stream half made from
// it, or a UniStreamSource. Sources that hold only the core do not keep the connection from being
// released.
detail::Link::~Link() { core->release(); }

using detail::Core;

// ---- Connection --------------------------------------------------------------------------

Result<Connection> Connection::connect(rt::Executor ex, const ClientConfig& config, const QuicTarget& target) {
  // The core is shared, so the driver loops and the posted flush can each capture it and keep it
  // alive.
  auto core = std::make_shared<Core>(ex, config);
  {
    detail::Guard lock(*core);
    // A failed start marks the core finished and closed with the error text before the error is
    // returned, so anything already holding the core sees it as closed.
    if (auto ok = core->start(target); !ok) {
      core->finished = true;
      core->closed = ok.error().text;
      return std::unexpected(ok.error());
    }
  }
  // Not tasks of the run time: the driver loops run on the connection's strand itself, beside
  // the handlers posted to it, where `rt::spawn` would give each a strand of its own on top (a
  // second queue on every receive round). They end with the connection, whose owner is a task:
  // when the shutdown aborts that task its handle goes and releases the connection.
  asio::co_spawn(core->strand, core->read_loop(), asio::detached);
  asio::co_spawn(core->strand, core->timer_loop(), asio::detached);
  // The first flush runs on the strand under the core's lock, the same way every other handler
  // touches the ngtcp2 state.
  asio::post(core->strand, [core] {
    detail::Guard lock(*core);
    core->flush();  // the first Initial packet
  });
  return Connection(std::make_shared<detail::Link>(std::move(core)));
}

// The handshake, closed and datagram sources take only the core. uni_streams takes the link
// because each RecvStream it yields needs the link to keep the connection alive.
Connection::HandshakeSource Connection::handshake() const { return HandshakeSource(link_->core); }
Connection::ClosedSource Connection::closed() const { return ClosedSource(link_->core); }
Connection::DatagramSource Connection::datagrams() const { return DatagramSource(link_->core); }
Connection::UniStreamSource Connection::uni_streams() const { return UniStreamSource(link_); }

// Handshake completion is checked first, so once handshake_done is set, poll keeps reporting
// success even after a later close.
std::optional<Connection::HandshakeSource::value_type> Connection::HandshakeSource::poll() {
  detail::Guard lock(*core_);
  if (core_->handshake_done) return value_type{};
  if (core_->closed) return fail(*core_->closed);
  return std::nullopt;
}
// The waker is registered first, and a wake is deferred if the outcome is already decided, so a
// completion that happened before subscribing still wakes the waiter. Every source here follows
// this pattern.
void Connection::HandshakeSource::subscribe(const std::shared_ptr<rt::Waker>& w, const rt::Executor&) {
  detail::Guard lock(*core_);
  core_->handshake_wakers.add(w);
  if (core_->handshake_done || core_->closed) (*core_).defer(w);
}

std::optional<Connection::ClosedSource::value_type> Connection::ClosedSource::poll() {
  detail::Guard lock(*core_);
  return core_->closed;
}
void Connection::ClosedSource::subscribe(const std::shared_ptr<rt::Waker>& w, const rt::Executor&) {
  detail::Guard lock(*core_);
  core_->closed_wakers.add(w);
  if (core_->closed) core_->defer(w);
}

std::optional<Connection::DatagramSource::value_type> Connection::DatagramSource::poll() {
  detail::Guard lock(*core_);
  // Queued datagrams are handed out before a close is reported, so those that arrived before the
  // close still reach the reader. datagram_bytes keeps the queued total and drops by each
  // datagram's size.
  if (!core_->datagrams.empty()) {
    Bytes d = std::move(core_->datagrams.front());
    core_->datagrams.pop_front();
    core_->datagram_bytes -= d.size();
    return value_type(std::move(d));
  }
  if (core_->closed) return fail(*core_->closed);
  return std::nullopt;
}
void Connection::DatagramSource::subscribe(const std::shared_ptr<rt::Waker>& w, const rt::Executor&) {
  detail::Guard lock(*core_);
  core_->datagram_wakers.add(w);
  if (!core_->datagrams.empty() || core_->closed) (*core_).defer(w);
}

std::optional<Connection::UniStreamSource::value_type> Connection::UniStreamSource::poll() {
  auto& core = *link_->core;
  detail::Guard lock(core);
  // Accepted one-way streams come out in arrival order, each wrapped with the link so the reader
  // keeps the connection alive.
  if (!core.accept_queue.empty()) {
    const auto id = core.accept_queue.front();
    core.accept_queue.pop_front();
    return value_type(RecvStream(link_, id));
  }
  if (core.closed) return fail(*core.closed);
  return std::nullopt;
}
void Connection::UniStreamSource::subscribe(const std::shared_ptr<rt::Waker>& w, const rt::Executor&) {
  auto& core = *link_->core;
  detail::Guard lock(core);
  core.accept_wakers.add(w);
  if (!core.accept_queue.empty() || core.closed) core.defer(w);
}

namespace {
struct OpenSource {
  using value_type = Result<std::int64_t>;
  Core& core;
  // rt::next retries this until ngtcp2 allows a new bidirectional stream. STREAM_ID_BLOCKED means
  // the peer's stream limit is used up, so the source waits on open_wakers; any other error fails
  // at once.
  std::optional<value_type> poll() {
    detail::Guard lock(core);
    if (core.closed) return fail(*core.closed);
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(core.conn, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::nullopt;
    if (rv != 0) return fail(ngtcp2_strerror(rv));
    // The stream's state entry is created here, before either half exists, and is marked as having
    // a send side.
    auto& s = core.streams[id];
    s.has_send = true;
    return value_type(id);
  }
  void subscribe(const std::shared_ptr<rt::Waker>& w, const rt::Executor&) {
    detail::Guard lock(core);
    core.open_wakers.add(w);
    if (core.closed) core.defer(w);
  }
};
}  // namespace

rt::Awaitable<Result<BiStream>> Connection::open_bi() {
  // The link copy keeps the core alive across the suspension, since OpenSource holds only a
  // reference to it.
  auto link = link_;
  auto id = co_await rt::next(OpenSource{*link->core});
  if (!id) co_return std::unexpected(id.error());
  co_return BiStream{SendStream(link, *id), RecvStream(link, *id)};
}

std::optional<std::string> Connection::close_reason() const {
  std::lock_guard lock(link_->core->mutex);
  return link_->core->closed;
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  auto core = link_->core;
  {
    detail::Guard lock(*core);
    // Closing twice, or after a remote close, does nothing. Otherwise the reason is set and every
    // waiter is woken under the lock, so pending reads, writes and opens fail with "closed
    // locally" without waiting for the strand.
    if (core->closed) return;
    core->closed = "closed locally";
    core->wake_all_locked();
  }
  // The CONNECTION_CLOSE itself is built on the strand. The reason is copied into a std::string
  // because the caller's view need not outlive this call.
  asio::post(core->strand, [core, code, reason = std::string(reason)] {
    detail::Guard lock(*core);
    ngtcp2_connection_close_error e{};
    ngtcp2_connection_close_error_set_application_error(&e, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                        reason.size());
    core->fail_locked(*core->closed, &e);
  });
}

rt::udp::endpoint Connection::remote_address() const { return link_->core->remote; }

}  // namespace orvanta::quic
