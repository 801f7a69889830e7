#include "orvanta/tunnel_client.hpp"

#include <unistd.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvanta/endpoint_text.hpp"
#include "orvanta/json_text.hpp"
#include "orvanta/log/log.hpp"
#include "orvanta/quic/connection.hpp"
#include "orvanta/quic/line.hpp"
#include "orvanta/quic/target.hpp"
#include "orvanta/quic/tls.hpp"
#include "orvanta/relay/socket_owner.hpp"
#include "orvanta/relay/tunnel_reply.hpp"
#include "orvanta/rt/mutex.hpp"
#include "orvanta/rt/op.hpp"
#include "orvanta/rt/pool.hpp"
#include "orvanta/rt/runtime.hpp"
#include "orvanta/rt/select.hpp"

namespace orvanta::tunnel_client {
namespace {

namespace asio = rt::asio;
using rt::tcp;
using boost::system::error_code;

constexpr std::string_view kTarget = "orvanta::tunnel_client";
// Size of each copy direction's buffer: one read moves at most 8192 bytes.
constexpr std::size_t kCopyBuffer = 8192;

// The shared connection: empty at first, then the latest one made (which may have ended).
using SharedTunnelConnection = std::shared_ptr<rt::Mutex<std::optional<quic::Connection>>>;

// accept_loop passes its one Inputs by value to every connection_task, so each connection gets its
// own copy of the URL, key and service.
struct Inputs {
  std::string quic_url;
  std::string api_key;
  std::string service;
  RelayTiming timing;
};

rt::Awaitable<Result<std::string>> read_line(quic::RecvStream& stream) { return quic::read_line(stream); }

// Keeps the authentication stream open, untouched, until its connection has ended.
rt::Awaitable<void> hold_auth_stream([[maybe_unused]] quic::BiStream stream, quic::Connection::ClosedSource closed) {
  // The stream is a by-value parameter, so the coroutine frame owns it until this wait on the
  // connection's closed source returns.
  co_await rt::next(closed);
}

// Steps run in this order: resolve, build the TLS config, connect, QUIC handshake, open a stream,
// authenticate on it. The first failure is returned as is.
rt::Awaitable<Result<quic::Connection>> connect_and_auth(const std::string& quic_url, const std::string& api_key,
                                                        const RelayTiming& timing) {
  auto target = co_await quic::resolve_quic_url_async(quic_url);
  if (!target) co_return std::unexpected(target.error());
  auto config = quic::quic_client_config(kAlpn, timing);
  if (!config) co_return std::unexpected(config.error());
  const std::string remote = endpoint_text(target->address);
  log::info(kTarget, "Tunnel connecting to {} ({})", quic_url, remote);
  auto conn = quic::Connection::connect(rt::pool_of(co_await asio::this_coro::executor), *config, *target);
  if (!conn) co_return std::unexpected(conn.error());
  auto handshake = co_await rt::next(conn->handshake());
  if (!handshake) co_return std::unexpected(handshake.error());
  log::info(kTarget, "Tunnel QUIC connected to {}", remote);

  auto stream = co_await conn->open_bi();
  if (!stream) co_return std::unexpected(stream.error());
  auto auth = co_await quic::authenticate(*stream, api_key, "Tunnel auth failed: ");
  if (!auth) co_return std::unexpected(auth.error());
  log::info(kTarget, "Tunnel authenticated with {}", quic_url);
  // Detached so the authentication stream stays open after this function returns without holding
  // up the caller.
  rt::spawn(rt::pool_of(co_await asio::this_coro::executor), hold_auth_stream(std::move(*stream), conn->closed()));
  co_return std::move(*conn);
}

rt::Awaitable<Result<quic::Connection>> ensure_connection(const SharedTunnelConnection& slot,
                                                          const std::string& quic_url, const std::string& api_key,
                                                          const RelayTiming& timing) {
  // Held across a whole connect-and-authenticate: connections are made one at a time.
  auto held = co_await slot->lock();
  if (*held) {
    // A stored connection with no close reason is handed back without reconnecting; one with a
    // close reason falls through to a new attempt.
    if (!(*held)->close_reason()) co_return **held;
    log::info(kTarget, "Tunnel QUIC connection lost, reconnecting...");
  }
  auto made = co_await connect_and_auth(quic_url, api_key, timing);
  // On failure the slot keeps the ended connection, so the next caller tries again.
  if (!made) co_return std::unexpected(made.error());
  *held = *made;
  co_return std::move(*made);
}

// The outcome of one copy direction: the bytes copied, or why it stopped.
struct Outcome {
  std::uint64_t bytes = 0;
  std::optional<std::string> failure;
};

std::string debug_text(const Outcome& o) {
  // fmt's {:?} quotes and escapes the failure text.
  if (o.failure) return fmt::format("Err({:?})", *o.failure);
  return fmt::format("Ok({})", o.bytes);
}

rt::Awaitable<Outcome> local_to_tunnel(tcp::socket& local, quic::SendStream& send) {
  Outcome out;
  std::array<std::uint8_t, kCopyBuffer> buf{};
  for (;;) {
    auto [ec, n] = co_await local.async_read_some(asio::buffer(buf), asio::as_tuple(rt::use_awaitable));
    // End of file from the local peer is a normal end: failure stays empty.
    if (ec == asio::error::eof) break;
    if (ec) {
      out.failure = ec.message();
      break;
    }
    auto written = co_await send.write_all(std::span<const std::uint8_t>(buf.data(), n));
    if (!written) {
      out.failure = written.error().text;
      break;
    }
    out.bytes += n;
  }
  (void)send.finish();
  co_return out;
}

rt::Awaitable<Outcome> tunnel_to_local(quic::RecvStream& recv, tcp::socket& local) {
  Outcome out;
  std::array<std::uint8_t, kCopyBuffer> buf{};
  for (;;) {
    auto n = co_await recv.read_some(buf);
    if (!n) {
      out.failure = n.error().text;
      break;
    }
    // A read of zero bytes is taken as the end of the tunnel stream.
    if (*n == 0) break;
    auto [ec, written] =
        co_await asio::async_write(local, asio::buffer(buf.data(), *n), asio::as_tuple(rt::use_awaitable));
    if (ec) {
      out.failure = ec.message();
      break;
    }
    out.bytes += written;
  }
  error_code ignored;
  // Only the sending side is shut: the local peer sees end of file while its own uploads may still
  // flow.
  local.shutdown(tcp::socket::shutdown_send, ignored);
  co_return out;
}

rt::Awaitable<Result<void>> handle_tcp_connection(tcp::socket& local, const std::string& peer, const Inputs& in,
                                                  const SharedTunnelConnection& slot) {
  auto conn = co_await ensure_connection(slot, in.quic_url, in.api_key, in.timing);
  if (!conn) co_return std::unexpected(conn.error());
  auto stream = co_await conn->open_bi();
  if (!stream) co_return std::unexpected(Error("Failed to open tunnel stream", stream.error()));
  // The service request goes out before any relayed byte. The reply line must contain "connected"
  // in double quotes, or the session fails with the reply in the message.
  auto sent = co_await stream->send.write_all(service_line(in.service));
  if (!sent) co_return std::unexpected(Error("Failed to send service request", sent.error()));
  auto reply = co_await read_line(stream->recv);
  if (!reply) co_return std::unexpected(reply.error());
  if (!service_accepted(*reply)) co_return fail(fmt::format("Tunnel handshake failed: {}", *reply));
  log::debug(kTarget, "Tunnel established: {} -> {} (service: {})", peer, in.quic_url, in.service);

  // Both directions on this task's strand, each to its own end.
  using namespace asio::experimental::awaitable_operators;
  // Waits for both directions; each reports its stop in its Outcome rather than throwing.
  auto [up, down] = co_await (local_to_tunnel(local, stream->send) && tunnel_to_local(stream->recv, local));
  log::debug(kTarget, "Tunnel closed: {} (tcp->quic: {}, quic->tcp: {})", peer, debug_text(up), debug_text(down));
  co_return Result<void>{};
}

// The port reaches the user's broker session with the user's key, so only the user's own
// programs may use it: why a local connection is refused, or nothing when its peer socket is
// ours. An owner the kernel cannot name counts as a stranger.
std::optional<std::string> refusal(const tcp::socket& local) {
  error_code ec;
  const auto ours = local.local_endpoint(ec);
  if (ec) return "owner unknown: " + ec.message();
  const auto theirs = local.remote_endpoint(ec);
  if (ec) return "owner unknown: " + ec.message();
  const auto owner = detail::tcp_socket_owner(theirs, ours);
  if (!owner) return "owner unknown: " + owner.error().text;
  // Compared with the effective uid, so a root-owned peer is refused unless this process runs as
  // root.
  if (*owner != ::geteuid()) return fmt::format("owned by uid {}", *owner);
  return std::nullopt;
}

rt::Awaitable<void> connection_task(tcp::socket local, std::string peer, Inputs in, SharedTunnelConnection slot) {
  // Checked here rather than in the accept loop: the kernel answers at once, and whatever it
  // costs holds up only this connection.
  if (auto why = refusal(local)) {
    log::warn(kTarget, "Tunnel refused TCP from {}: {}", peer, *why);
    co_return;  // closed before any stream or relay connection
  }
  // Any failure here happens before or instead of relaying. The local socket closes when this
  // coroutine's frame goes, in both cases.
  auto done = co_await handle_tcp_connection(local, peer, in, slot);
  if (!done)
    log::warn(kTarget, "Tunnel session from {} ended: {}", peer, quic::without_key(done.error().text, in.api_key));
  // the local connection closes with `local`
}

rt::Awaitable<void> accept_loop(tcp::acceptor listener, Inputs in, rt::WatchReceiver<bool> shutdown,
                                SharedTunnelConnection slot) {
  using Accepted = std::tuple<error_code, tcp::socket>;
  std::optional<rt::Op<Accepted>> accept;
  bool stop = shutdown.borrow();  // a stop set before the loop began waiting
  while (!stop) {
    // A new accept is started only when none is pending, so a pass woken by the watch keeps the
    // pending accept.
    if (!accept) accept.emplace([&listener](auto handler) { listener.async_accept(std::move(handler)); });
    auto changed = shutdown.changed_source();
    auto ready = co_await rt::select(changed, *accept);
    if (ready.index() == 0) {
      // A change to false goes on waiting; a change to true or a gone sender stops.
      stop = !std::get<0>(ready) || shutdown.borrow();
      continue;
    }
    auto [ec, socket] = std::move(std::get<1>(ready));
    // Cleared after taking its result, so the next pass starts a fresh accept.
    accept.reset();
    if (ec) {
      log::warn(kTarget, "Tunnel accept error: {}", ec.message());
      co_return;  // the listener closes; the shared connection and open tunnels go on
    }
    error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    // The peer may already have gone; it is then logged as "unknown" and still handed to a task.
    const std::string peer_text = peer_ec ? std::string("unknown") : endpoint_text(peer);
    log::debug(kTarget, "Tunnel accepted TCP from {}", peer_text);
    rt::spawn(rt::pool_of(listener.get_executor()), connection_task(std::move(socket), peer_text, in, slot));
  }
  // The pending accept is dropped before the lock wait; the listener closes when this coroutine
  // ends.
  accept.reset();
  log::info(kTarget, "Tunnel accept loop shutting down");
  auto held = co_await slot->lock();
  // The slot is left empty, and the connection, if there was one, is closed for shutdown.
  if (auto conn = std::exchange(*held, std::nullopt)) quic::close_shutdown(*conn);
}

}  // namespace

// Builds the one-key object {"service": name} and turns it into a line with json_line.
std::string service_line(const std::string& service) {
  nlohmann::ordered_json j;
  j["service"] = service;
  return json_line(j);
}

bool service_accepted(std::string_view reply) { return detail::reply_opens_tunnel(reply); }

rt::Awaitable<Result<tcp::endpoint>> start_tunnel(std::string quic_url, std::string api_key, std::string service,
                                                   rt::WatchReceiver<bool> shutdown, RelayTiming timing) {
  tcp::acceptor listener(rt::pool_of(co_await asio::this_coro::executor));
  error_code ec;
  // Port 0 lets the kernel choose a free port, and the loopback address keeps the listener local.
  const tcp::endpoint any_port(asio::ip::make_address_v4("127.0.0.1"), 0);
  listener.open(any_port.protocol(), ec);
  if (!ec) listener.bind(any_port, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return std::unexpected(Error("Failed to bind tunnel listener", Error(ec.message())));
  const auto local = listener.local_endpoint(ec);
  if (ec) co_return fail(ec.message());
  log::info(kTarget, "Tunnel listener bound on {}", endpoint_text(local));

  auto slot = std::make_shared<rt::Mutex<std::optional<quic::Connection>>>();
  const auto ex = listener.get_executor();
  rt::spawn(ex, accept_loop(std::move(listener),
                            Inputs{std::move(quic_url), std::move(api_key), std::move(service), timing},
                            std::move(shutdown), std::move(slot)));
  // Returns before any accept completes, so the caller learns the port to give its local clients.
  co_return local;
}

}  // namespace orvanta::tunnel_client
