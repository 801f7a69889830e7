#include "orvanta/ws_client.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "orvanta/json_text.hpp"
#include "orvanta/log/log.hpp"
#include "orvanta/relay/control_lines.hpp"
#include "orvanta/relay/dispatch.hpp"
#include "orvanta/relay/outage_notice.hpp"
#include "orvanta/relay/ws_read_ahead.hpp"
#include "orvanta/relay/ws_url.hpp"
#include "orvanta/relay/ws_text.hpp"
#include "orvanta/rt/op.hpp"
#include "orvanta/rt/rearmable_deadline.hpp"
#include "orvanta/rt/runtime.hpp"
#include "orvanta/rt/select.hpp"
#include "orvanta/rt/time.hpp"

namespace orvanta::ws_client {

namespace {

namespace asio = rt::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "orvanta::ws_client";
constexpr relay::GapLog kGapLog{kTarget, "L2"};

// Beast's suggested client timeouts with the given handshake time: the opening and closing
// handshakes are bounded, silence on an open connection is not. Connect and TLS handshake are
// bounded by the same time, on the TCP stream.
websocket::stream_base::timeout ws_timeouts(std::chrono::milliseconds handshake_time) {
  auto t = websocket::stream_base::timeout::suggested(beast::role_type::client);
  t.handshake_timeout = handshake_time;
  return t;
}

constexpr auto tuple_awaitable = asio::as_tuple(rt::use_awaitable);

// --- messages -------------------------------------------------------------------------------

// --- connection -----------------------------------------------------------------------------

// The TCP layer's rate policy: no limit, only a word after each completed write. After the
// server's Close frame the next write is Beast's answer to it (see CloseWait).
class WriteNotice {
 public:
  std::function<void()> written;

 private:
  friend class beast::rate_policy_access;
  static std::size_t available_read_bytes() noexcept { return std::numeric_limits<std::size_t>::max(); }
  static std::size_t available_write_bytes() noexcept { return std::numeric_limits<std::size_t>::max(); }
  static void transfer_read_bytes(std::size_t) noexcept {}
  void transfer_write_bytes(std::size_t) noexcept {
    if (written) written();
  }
  static void on_timer() noexcept {}
};

using TcpStream = beast::basic_stream<asio::ip::tcp, rt::Executor, WriteNotice>;
using PlainWs = websocket::stream<ReadAhead<TcpStream>>;
using TlsWs = websocket::stream<ReadAhead<beast::ssl_stream<TcpStream>>>;

Error step_error(std::string_view step, const error_code& ec) {
  return Error(fmt::format("{}: {}", step, ec.message()));
}

// One connection attempt's objects. Shared with the connect coroutine, which may outlive an
// abandoned attempt until its pending operation has returned.
struct Connection {
  explicit Connection(rt::Executor ex) : executor(ex), resolver(ex) {}

  void abort() {
    resolver.cancel();
    error_code ignored;
    if (auto* p = std::get_if<PlainWs>(&ws)) beast::get_lowest_layer(*p).socket().close(ignored);
    if (auto* t = std::get_if<TlsWs>(&ws)) beast::get_lowest_layer(*t).socket().close(ignored);
  }

  rt::Executor executor;
  rt::tcp::resolver resolver;
  std::optional<ssl::context> tls;
  std::variant<std::monostate, PlainWs, TlsWs> ws;
};

template <class Ws>
rt::Awaitable<Result<void>> upgrade(Ws& ws, const WsUrl& url, std::chrono::milliseconds handshake_time) {
  // From here on the WebSocket layer keeps time itself; the TCP stream's own limit would also
  // end a quiet open connection.
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(ws_timeouts(handshake_time));
  auto [ec] = co_await ws.async_handshake(url.host_header, url.target, tuple_awaitable);
  if (ec) co_return std::unexpected(step_error("WebSocket handshake", ec));
  co_return Result<void>{};
}

rt::Awaitable<Result<void>> connect(std::shared_ptr<Connection> c, std::string url_text,
                                    std::chrono::milliseconds handshake_time) {
  auto url = parse_url(url_text);
  if (!url) co_return std::unexpected(url.error());

  auto [rec, endpoints] = co_await c->resolver.async_resolve(url->host, url->port, tuple_awaitable);
  if (rec) co_return std::unexpected(step_error("resolve", rec));

  if (!url->tls) {
    auto& ws = c->ws.emplace<PlainWs>(c->executor);
    beast::get_lowest_layer(ws).expires_after(handshake_time);
    auto [cec, ep] = co_await beast::get_lowest_layer(ws).async_connect(endpoints, tuple_awaitable);
    if (cec) co_return std::unexpected(step_error("connect", cec));
    co_return co_await upgrade(ws, *url, handshake_time);
  }

  auto& ctx = c->tls.emplace(ssl::context::tls_client);
  error_code ec;
  ctx.set_default_verify_paths(ec);  // honours SSL_CERT_FILE / SSL_CERT_DIR
  if (ec) co_return std::unexpected(step_error("TLS trust anchors", ec));
  ctx.set_verify_mode(ssl::verify_peer);
  auto& ws = c->ws.emplace<TlsWs>(c->executor, ctx);
  auto& tls = ws.next_layer().next_layer();
  error_code not_ip;
  asio::ip::make_address(url->host, not_ip);
  // SNI carries host names only, never an address literal.
  if (not_ip && !SSL_set_tlsext_host_name(tls.native_handle(), url->host.c_str())) {
    co_return fail("TLS: cannot set the server name");
  }
  tls.set_verify_callback(ssl::host_name_verification(url->host));

  beast::get_lowest_layer(ws).expires_after(handshake_time);
  auto [cec, ep] = co_await beast::get_lowest_layer(ws).async_connect(endpoints, tuple_awaitable);
  if (cec) co_return std::unexpected(step_error("connect", cec));
  auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, tuple_awaitable);
  if (hec) {
    auto err = step_error("TLS handshake", hec);
    const long verify = SSL_get_verify_result(tls.native_handle());
    if (verify != X509_V_OK) err.text += fmt::format(" ({})", X509_verify_cert_error_string(verify));
    co_return std::unexpected(std::move(err));
  }
  co_return co_await upgrade(ws, *url, handshake_time);
}

std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown failure";
  }
}

// The connect task's result as a `select` source. The feed task never aborts it: an abandoned
// attempt has its socket closed and runs on, against this shared state, until its pending
// operation returns. The run time's shutdown aborts it like any task.
class ConnectAttempt {
  struct Shared {
    std::mutex mutex;
    std::optional<Result<void>> result;
    std::weak_ptr<rt::Waker> waker;
  };

  static rt::Awaitable<void> attempt(std::shared_ptr<Shared> s, std::shared_ptr<Connection> conn, std::string url,
                                     std::chrono::milliseconds handshake_time) {
    Result<void> result;
    try {
      result = co_await connect(std::move(conn), std::move(url), handshake_time);
    } catch (...) {
      result = fail(exception_text(std::current_exception()));
    }
    std::shared_ptr<rt::Waker> w;
    {
      std::lock_guard lock(s->mutex);
      s->result.emplace(std::move(result));
      w = s->waker.lock();
    }
    if (w) w->wake();
  }

 public:
  using value_type = Result<void>;

  // `ex` is the feed task's strand; the connect task's own strand runs inside it, so `abort`
  // and the connect steps never overlap.
  ConnectAttempt(rt::Executor ex, std::shared_ptr<Connection> conn, std::string url,
                 std::chrono::milliseconds handshake_time) {
    rt::spawn(ex, attempt(shared_, std::move(conn), std::move(url), handshake_time));
  }

  std::optional<Result<void>> poll() {
    std::lock_guard lock(shared_->mutex);
    return std::exchange(shared_->result, std::nullopt);
  }
  void subscribe(const std::shared_ptr<rt::Waker>& w, const rt::Executor&) {
    bool ready = false;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->waker = w;
      ready = shared_->result.has_value();
    }
    if (ready) w->wake();
  }

 private:
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// --- the task -------------------------------------------------------------------------------

struct Task {
  std::string url;
  std::string shown_url;
  std::string symbol;
  rt::WatchReceiver<bool> shutdown;
  std::shared_ptr<std::atomic<bool>> feed_connected;
  FeedSenders tx;
  bool level_one;
  bool with_luld;
  RelayTiming timing;
  relay::OutageNotice notice{};
};

enum class Ending { TaskEnds, SubscribeFailed, Disconnected };

// The receive loop's wait (60 s) as a `select` source, re-armed on every pass. Re-arming only
// marks the wait fresh: a fresh wait cannot have expired, so a pass that finds a frame at once
// reads no clock, and the 60 s are counted from the moment the pass starts to wait. The one
// timer stays armed at an earlier expiry, and when it fires the select looks again and arms it
// for the later one. A timer reset per frame would cost two system calls per message.
class ReceiveWait {
 public:
  using value_type = rt::Clock::time_point;

  explicit ReceiveWait(rt::Clock::duration wait) : wait_(wait) {}

  void rearm() { fresh_ = true; }

  std::optional<rt::Clock::time_point> poll() {
    if (fresh_) return std::nullopt;
    return deadline_.poll();
  }
  // Runs on the task's strand, as does the timer's handler.
  void subscribe(const std::shared_ptr<rt::Waker>& w, const rt::Executor& ex) {
    if (fresh_) {
      deadline_.set(rt::Clock::now() + wait_);
      fresh_ = false;
    }
    deadline_.subscribe(w, ex);
  }

 private:
  rt::Clock::duration wait_;
  bool fresh_ = true;
  rt::RearmableDeadline deadline_;
};

// After a Close frame from the server Beast answers it and then waits, with no time limit of
// its own, for the server to end TCP. The Close has ended the connection all the same: this
// source is ready as soon as the answer has gone out (the first write after the Close), or,
// should it never go out, once the closing handshake has had Beast's suggested time. Runs on
// the task's strand, as do Beast's control callback, the TCP layer's write completions and the
// timer's handler.
class CloseWait {
 public:
  using value_type = rt::Clock::time_point;

  explicit CloseWait(rt::Clock::duration bound) : bound_(bound) {}

  void close_received() {
    if (deadline_.is_set()) return;
    deadline_.set(rt::Clock::now() + bound_);
    deadline_.wake();
  }
  void written() {
    if (!deadline_.is_set() || answered_) return;
    answered_ = true;
    deadline_.wake();
  }

  std::optional<rt::Clock::time_point> poll() {
    if (answered_) return rt::Clock::now();
    return deadline_.poll();
  }
  void subscribe(const std::shared_ptr<rt::Waker>& w, const rt::Executor& ex) {
    if (answered_) return;  // ready: poll says so
    deadline_.subscribe(w, ex);
  }

 private:
  rt::Clock::duration bound_;
  bool answered_ = false;
  rt::RearmableDeadline deadline_;
};

template <class Ws>
rt::Awaitable<Result<void>> send_text(Ws& ws, const std::string& text) {
  ws.text(true);
  auto [ec, n] = co_await ws.async_write(asio::buffer(text), tuple_awaitable);
  if (ec) co_return fail(ec.message());
  co_return Result<void>{};
}

// Ends every pending operation on the connection promptly (with an error).
template <class Ws>
void drop_socket(Ws& ws) {
  error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
}

// An operation is never left pending when its rt::Op goes: its cancellation signal dies with the
// Op, and a late completion would touch it. Dropping the socket makes the operation return.
template <class O, class Ws>
rt::Awaitable<void> settle(O& op, Ws& ws) {
  if (!op.finished()) drop_socket(ws);
  auto ignored = co_await rt::next(op);
  (void)ignored;
}

// Sends a Close frame without code or reason; the outcome does not matter. Beast's close waits
// for the server's answering Close frame; a server that never sends one must not keep a
// stopping task alive, so the wait ends after `linger_time`.
template <class Ws>
rt::Awaitable<void> close_connection(Ws& ws, std::chrono::milliseconds linger_time) {
  rt::Op<std::tuple<error_code>> closing([&ws](auto handler) {
    ws.async_close(websocket::close_reason{}, std::move(handler));
  });
  auto linger = rt::after(linger_time);
  auto r = co_await rt::select(closing, linger);
  if (r.index() == 1) co_await settle(closing, ws);
}

// What one pass of the receive loop got: the index of the source `select` answered with, the
// sources in the order it looks at them.
enum PassGot : std::size_t { kStopChanged = 0, kFrame = 1, kQuiet = 2, kServerClosed = 3 };

template <class Ws>
rt::Awaitable<Ending> run_session(Ws& ws, Task& t) {
  const auto subscribe = relay::subscribe_message(t.symbol, t.level_one);
  auto sent = co_await send_text(ws, subscribe);
  if (!sent) {
    log::warn(kTarget, "L2 WS subscribe send failed: {}", sent.error().text);
    co_return Ending::SubscribeFailed;
  }
  if (t.with_luld) {
    const auto luld = relay::luld_subscribe_message(t.symbol);
    auto luld_sent = co_await send_text(ws, luld);
    if (!luld_sent) log::warn(kTarget, "L2 WS LULD subscribe send failed: {}", luld_sent.error().text);
  }
  t.feed_connected->store(true);
  t.notice.subscribed();
  log::info(kTarget, "{} WS connected, subscribed to {}{}", t.level_one ? "L1" : "L2", t.symbol,
            t.with_luld ? " (with LULD)" : "");
  std::uint64_t last_seq = 0;

  using ReadOp = rt::Op<std::tuple<error_code, std::size_t>>;
  beast::flat_buffer buffer;  // one for the connection: a message is decoded where Beast put it
  // Kept across passes, so a quiet pass loses no frame; restarted after each read. A frame Beast
  // already holds completes inside the look, without a scheduler round. Read frame by frame into
  // the buffer: Beast's whole-message read wraps the same reads in an operation of its own that
  // cost about a sixth of the receive; a message is whole once `is_message_done`.
  ReadOp reading(beast::get_lowest_layer(ws).get_executor(), [&](auto handler) {
    ws.async_read_some(buffer.prepare(ws.read_size_hint(buffer)), std::move(handler));
  });
  ReceiveWait quiet(t.timing.ws_receive_wait);  // silence only starts the next pass
  CloseWait closing(t.timing.ws_handshake_time);
  ws.control_callback([&closing](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) closing.close_received();
  });
  beast::get_lowest_layer(ws).rate_policy().written = [&closing] { closing.written(); };
  struct Unhook {
    Ws& ws;
    ~Unhook() {
      ws.control_callback();
      beast::get_lowest_layer(ws).rate_policy().written = nullptr;
    }
  } unhook{ws};
  for (;;) {
    auto stop = t.shutdown.changed_source();
    quiet.rearm();
    // A frame Beast or the read-ahead layer already holds is taken without a select.
    auto next = rt::ready(stop, reading, quiet, closing);
    if (!next) next = co_await rt::select(stop, reading, quiet, closing);
    if (next->index() == kStopChanged) {
      const bool changed = std::get<kStopChanged>(*next);
      if (changed && !t.shutdown.borrow()) continue;
      log::info(kTarget, "L2 WS task: shutdown signal for {}, closing", t.symbol);
      co_await close_connection(ws, t.timing.ws_close_linger);
      co_await settle(reading, ws);
      t.feed_connected->store(false);
      co_return Ending::TaskEnds;
    }
    if (next->index() == kQuiet) continue;
    if (next->index() == kServerClosed) {
      // The server's Close ended the connection and TCP is still open: once the Close is
      // answered (or had its time) closing TCP is ours (RFC 6455 7.1.1).
      co_await settle(reading, ws);
      co_return Ending::Disconnected;
    }

    const auto [ec, size] = std::get<kFrame>(*next);
    reading.again();
    if (ec) {
      // A Close frame ends the connection quietly; the library has answered it.
      if (ec != websocket::error::closed) log::error(kTarget, "L2 WS error: {}", ec.message());
      co_return Ending::Disconnected;
    }
    buffer.commit(size);
    if (!ws.is_message_done()) continue;  // the next read adds the message's next bytes

    if (ws.got_binary()) {
      const auto data = buffer.cdata();
      std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data.data()), data.size());
      auto envelope = L2Envelope::decode(bytes);
      buffer.consume(buffer.size());
      if (!envelope) {
        log::debug(kTarget, "Failed to decode msgpack L2 message: {}", envelope.error().text);
        continue;
      }
      relay::track_sequence(envelope->seq, last_seq, kGapLog);
      const bool relay_status = relay::OutageNotice::is_relay_status(envelope->msg);
      const bool receiver_gone = co_await relay::dispatch_l2_message(std::move(envelope->msg), t.tx);
      if (receiver_gone) {
        log::debug(kTarget, "Receiver dropped, closing WS");
        co_await close_connection(ws, t.timing.ws_close_linger);
        t.feed_connected->store(false);
        co_return Ending::TaskEnds;
      }
      if (t.notice.clear_after(relay_status)) {
        std::string clear;  // a named local: see dispatch.cpp on co_await arguments
        co_await relay::send_status(t.tx.status_tx, std::move(clear), t.shutdown);
      }
      continue;
    }

    const auto text = beast::buffers_to_string(buffer.cdata());
    buffer.consume(buffer.size());
    switch (classify_text(text)) {
      case TextKind::NotJson:
        break;
      case TextKind::Ping: {
        nlohmann::ordered_json pong;
        pong["action"] = "pong";
        const auto answer = json_text(pong);
        auto ignored = co_await send_text(ws, answer);
        (void)ignored;
        break;
      }
      case TextKind::Status:
        log::debug(kTarget, "L2 WS status message: {}", text);
        break;
      case TextKind::Other:
        log::debug(kTarget, "L2 WS unknown text message: {}", text);
        break;
    }
  }
}

rt::Awaitable<Ending> run_connection(Connection& c, Task& t) {
  if (auto* p = std::get_if<PlainWs>(&c.ws)) co_return co_await run_session(*p, t);
  co_return co_await run_session(std::get<TlsWs>(c.ws), t);
}

// Tells the page, once per outage, that the feed is down.
rt::Awaitable<void> announce_down(Task& t) {
  if (auto warning = t.notice.down()) co_await relay::send_status(t.tx.status_tx, std::move(*warning), t.shutdown);
}

// Waits 5 s unless the stop signal changes or closes first; false: the task must end.
rt::Awaitable<bool> retry_wait(Task& t) {
  auto stop = t.shutdown.changed_source();
  auto timer = rt::after(t.timing.ws_retry_wait);
  auto r = co_await rt::select(stop, timer);
  co_return r.index() == 1;
}

rt::Awaitable<void> run(Task t) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    if (t.shutdown.borrow()) {
      log::info(kTarget, "L2 WS task: shutdown before connect for {}", t.symbol);
      co_return;
    }

    auto conn = std::make_shared<Connection>(ex);
    Result<void> connected;
    {
      ConnectAttempt connecting(ex, conn, t.url, t.timing.ws_handshake_time);
      auto stop = t.shutdown.changed_source();
      auto first = co_await rt::select(stop, connecting);
      if (first.index() == 0) {
        log::info(kTarget, "L2 WS task: shutdown during connect for {}", t.symbol);
        conn->abort();
        co_return;
      }
      connected = std::move(std::get<1>(first));
    }

    if (!connected) {
      log::warn(kTarget, "L2 WS connect failed ({}): {}", t.shown_url, connected.error().text);
      co_await announce_down(t);
    } else {
      const auto ending = co_await run_connection(*conn, t);
      if (ending == Ending::TaskEnds) co_return;
      if (ending == Ending::SubscribeFailed) {
        co_await announce_down(t);
        const bool again = co_await retry_wait(t);
        if (!again) co_return;
        continue;  // the connection goes without a Close frame
      }
      t.feed_connected->store(false);
      conn.reset();
      co_await announce_down(t);
    }

    log::info(kTarget, "L2 WS disconnected for {}, reconnecting in 5s...", t.symbol);
    const bool again = co_await retry_wait(t);
    if (!again) co_return;
  }
}

}  // namespace

void subscribe(FeedRequest request, rt::WatchReceiver<bool> shutdown,
               std::shared_ptr<std::atomic<bool>> feed_connected, FeedSenders tx) {
  auto url = url_with_key(request.url, request.api_key);
  auto shown_url = without_api_key(url);
  rt::spawn(run(Task{
      .url = std::move(url),
      .shown_url = std::move(shown_url),
      .symbol = std::move(request.symbol),
      .shutdown = std::move(shutdown),
      .feed_connected = std::move(feed_connected),
      .tx = std::move(tx),
      .level_one = request.level_one,
      .with_luld = request.with_luld,
      .timing = request.timing,
  }));
}

}  // namespace orvanta::ws_client
