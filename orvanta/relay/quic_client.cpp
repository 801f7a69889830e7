/*
 * Runs the QUIC relay feed for one symbol. `subscribe` spawns `run_task`, which repeats
 * `run_connection` until the stop signal, posting outage warnings and waiting the reconnect delay
 * between attempts. Each connection resolves the target, completes the handshake, then
 * authenticates and subscribes on a bidirectional control stream. After that `receive_loop`
 * selects over the stop signal, datagrams and unidirectional streams. Both kinds of traffic carry
 * envelopes that `handle_message` decodes, checks for sequence gaps and dispatches to the feed
 * channels through a per-connection `Link`. `connect_and_run` runs a single connection without the
 * loop or the notice.
 */
#include "orvanta/quic_client.hpp"

#include <array>
#include <chrono>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "orvanta/endpoint_text.hpp"
#include "orvanta/log/log.hpp"
#include "orvanta/quic/connection.hpp"
#include "orvanta/quic/line.hpp"
#include "orvanta/quic/target.hpp"
#include "orvanta/quic/tls.hpp"
#include "orvanta/relay/control_lines.hpp"
#include "orvanta/relay/dispatch.hpp"
#include "orvanta/relay/outage_notice.hpp"
#include "orvanta/relay/quic_connection.hpp"
#include "orvanta/rt/runtime.hpp"
#include "orvanta/rt/select.hpp"
#include "orvanta/rt/time.hpp"

namespace orvanta::quic_client {
namespace {

constexpr std::string_view kTarget = "orvanta::quic_client";
// The label starts the gap warning, for example "L2 QUIC seq gap: 2 messages missed (last=5,
// got=8)".
constexpr relay::GapLog kGapLog{kTarget, "L2 QUIC"};

// go_on keeps the receive loop running; clean ends the connection with Ok.
enum class Step { go_on, clean };

// What one connection's receive loop works with.
struct Link {
  FeedSenders& tx;
  rt::WatchReceiver<bool>& shutdown;
  relay::OutageNotice* notice;  // none: the caller tells the page nothing
  // A fresh Link is built for each connection, so every connection starts at 0, which
  // track_sequence reads as nothing seen yet.
  std::uint64_t last_seq = 0;
};

// One message's bytes: decode, sequence check, dispatch. `clean` when a feed receiver is gone.
rt::Awaitable<Step> handle_message(std::span<const std::uint8_t> bytes, std::string_view what, Link& link) {
  auto envelope = L2Envelope::decode(bytes);
  // An undecodable message is logged at debug level and skipped, and the connection stays up.
  if (!envelope) {
    log::debug(kTarget, "Failed to decode QUIC {}: {}", what, envelope.error().text);
    co_return Step::go_on;
  }
  relay::track_sequence(envelope->seq, link.last_seq, kGapLog);
  // This is read before the next line moves the message into dispatch.
  const bool relay_status = relay::OutageNotice::is_relay_status(envelope->msg);
  const bool gone = co_await relay::dispatch_l2_message(std::move(envelope->msg), link.tx);
  if (gone) co_return Step::clean;
  // The clear is sent only after a message has been dispatched successfully, and only once per
  // warning.
  if (link.notice && link.notice->clear_after(relay_status)) {
    std::string clear;  // a named local: see dispatch.cpp on co_await arguments
    co_await relay::send_status(link.tx.status_tx, std::move(clear), link.shutdown);
  }
  co_return Step::go_on;
}

// One server stream: a 4-byte big-endian length and one message. Streams that end early are
// dropped without a word; whatever follows the payload is never read.
rt::Awaitable<Step> handle_stream(quic::RecvStream stream, Link& link) {
  std::array<std::uint8_t, 4> prefix{};
  auto got = co_await stream.read_exact(prefix);
  // A stream that ends before its 4-byte prefix is complete is dropped silently, as is one that
  // ends mid-payload below.
  if (!got) co_return Step::go_on;
  // For example, the bytes 00 00 01 2C give n = 300.
  const std::uint32_t n = std::uint32_t{prefix[0]} << 24 | std::uint32_t{prefix[1]} << 16 |
                          std::uint32_t{prefix[2]} << 8 | std::uint32_t{prefix[3]};
  // The length is checked before the vector is sized, so an oversized prefix never causes a large
  // allocation; only that stream is abandoned.
  if (n > kMaxStreamPayload) {
    log::warn(kTarget, "QUIC reliable stream payload too large: {} bytes", n);
    co_return Step::go_on;
  }
  std::vector<std::uint8_t> payload(n);
  auto body = co_await stream.read_exact(payload);
  if (!body) co_return Step::go_on;
  co_return co_await handle_message(payload, "stream payload", link);
}

rt::Awaitable<Result<void>> receive_loop(quic::Connection& conn, const FeedRequest& sub, Link link) {
  auto& shutdown = link.shutdown;
  auto datagrams = conn.datagrams();
  auto streams = conn.uni_streams();
  for (;;) {
    auto stop = shutdown.changed_source();
    // A datagram already queued is taken without a select.
    auto ready = rt::ready(stop, datagrams, streams);
    if (!ready) ready = co_await rt::select(stop, datagrams, streams);
    switch (ready->index()) {
      case 0: {
        const bool changed = std::get<0>(*ready);
        // Only a change to false keeps the loop going. A gone sender (changed false) or a true
        // value closes the connection and returns Ok.
        if (changed && !shutdown.borrow()) break;  // a change to false
        log::info(kTarget, "L2 QUIC: shutdown signal for {}", sub.symbol);
        quic::close_shutdown(conn);
        co_return Result<void>{};
      }
      case 1: {
        auto& datagram = std::get<1>(*ready);
        // A read or accept error fails the whole connection, and run_task then reconnects.
        if (!datagram) {
          log::error(kTarget, "QUIC datagram read error: {}", datagram.error().text);
          co_return fail(fmt::format("QUIC datagram read error: {}", datagram.error().text));
        }
        auto step = co_await handle_message(*datagram, "datagram", link);
        if (step == Step::clean) co_return Result<void>{};
        break;
      }
      case 2: {
        auto& stream = std::get<2>(*ready);
        if (!stream) {
          log::error(kTarget, "QUIC uni stream accept error: {}", stream.error().text);
          co_return fail(fmt::format("QUIC uni stream accept error: {}", stream.error().text));
        }
        auto step = co_await handle_stream(std::move(*stream), link);
        if (step == Step::clean) co_return Result<void>{};
        break;
      }
    }
  }
}

// Clears the flag on every path out of run_connection after subscribing, error returns included.
struct ConnectedFlag {
  std::atomic<bool>& flag;
  ~ConnectedFlag() { flag.store(false); }
};

rt::Awaitable<Result<void>> run_connection(const FeedRequest& sub, rt::WatchReceiver<bool>& shutdown,
                                           std::atomic<bool>& feed_connected, FeedSenders& tx,
                                           relay::OutageNotice* notice);

rt::Awaitable<void> run_task(FeedRequest sub, rt::WatchReceiver<bool> shutdown,
                             std::shared_ptr<std::atomic<bool>> feed_connected, FeedSenders tx) {
  relay::OutageNotice notice;
  for (;;) {
    // Checked before each attempt, so a stop that is already set means no new connection is made.
    if (shutdown.borrow()) {
      log::info(kTarget, "L2 QUIC task: shutdown before connect for {}", sub.symbol);
      co_return;
    }
    auto result = co_await run_connection(sub, shutdown, *feed_connected, tx, &notice);
    if (result)
      log::info(kTarget, "L2 QUIC: clean disconnect for {}", sub.symbol);
    else
      log::warn(kTarget, "L2 QUIC connection error for {}: {}", sub.symbol, result.error().text);
    feed_connected->store(false);
    if (shutdown.borrow()) co_return;
    // down() yields text only for the first failure of an outage. The text says "connection lost"
    // if the last connection had subscribed, and "unreachable" if it had not.
    if (auto warning = notice.down()) co_await relay::send_status(tx.status_tx, std::move(*warning), shutdown);
    log::info(kTarget, "L2 QUIC disconnected for {}, reconnecting in 3s...", sub.symbol);
    auto stop = shutdown.changed_source();
    auto wait = rt::after(sub.timing.quic_reconnect_wait);
    auto woke = co_await rt::select(stop, wait);
    // Any change to the watch ends the task here, even a change to false, and so does a gone
    // sender.
    if (woke.index() == 0) co_return;  // any change, or the sender gone
  }
}

rt::Awaitable<Result<void>> run_connection(const FeedRequest& sub, rt::WatchReceiver<bool>& shutdown,
                                           std::atomic<bool>& feed_connected, FeedSenders& tx,
                                           relay::OutageNotice* notice) {
  auto target = co_await quic::resolve_quic_url_async(sub.url);
  // Every setup failure returns its error as it is; run_task logs it and retries.
  if (!target) co_return std::unexpected(target.error());
  auto config = quic::quic_client_config(kAlpn, sub.timing);
  if (!config) co_return std::unexpected(config.error());
  auto conn = quic::Connection::connect(co_await rt::asio::this_coro::executor, *config, *target);
  if (!conn) co_return std::unexpected(conn.error());

  {
    auto stop = shutdown.changed_source();
    auto handshake = conn->handshake();
    auto first = co_await rt::select(stop, handshake);
    // Any change ends the attempt with Ok. run_task then reads the flag itself, and if it is false
    // it reconnects as after any other end.
    if (first.index() == 0) co_return Result<void>{};  // abandoned for the stop signal
    if (!std::get<1>(first)) co_return std::unexpected(std::get<1>(first).error());
  }
  log::info(kTarget, "L2 QUIC: connected to {}", endpoint_text(conn->remote_address()));

  // The control stream stays open, untouched, for the connection's whole life.
  auto control = co_await conn->open_bi();
  if (!control) co_return std::unexpected(control.error());
  // Authentication is awaited before the subscribe lines are written, so they go out in that order
  // on the control stream.
  auto auth = co_await quic::authenticate(*control, sub.api_key, "QUIC auth failed: ");
  if (!auth) co_return auth;
  auto subscribed = co_await control->send.write_all(relay::subscribe_line(sub.symbol, sub.level_one));
  if (!subscribed) co_return subscribed;
  if (sub.with_luld) {
    auto luld = co_await control->send.write_all(relay::luld_subscribe_line(sub.symbol));
    if (!luld) co_return luld;
  }

  // Set only once the subscribe lines are written. The ConnectedFlag made next resets it however
  // the receive loop ends.
  feed_connected.store(true);
  ConnectedFlag connected{feed_connected};
  if (notice) notice->subscribed();
  log::info(kTarget, "{} QUIC: authenticated and subscribed to {}{}", sub.level_one ? "L1" : "L2", sub.symbol,
            sub.with_luld ? " (with LULD)" : "");
  co_return co_await receive_loop(*conn, sub, Link{.tx = tx, .shutdown = shutdown, .notice = notice});
}

}  // namespace

rt::Awaitable<Result<void>> connect_and_run(const FeedRequest& sub, rt::WatchReceiver<bool>& shutdown,
                                            std::atomic<bool>& feed_connected, FeedSenders& tx) {
  // Passing nullptr means no outage notice, so handle_message never sends a clear.
  co_return co_await run_connection(sub, shutdown, feed_connected, tx, nullptr);
}

void subscribe(FeedRequest request, rt::WatchReceiver<bool> shutdown,
               std::shared_ptr<std::atomic<bool>> feed_connected, FeedSenders tx) {
  // run_task takes its arguments by value, so the spawned coroutine owns them after subscribe
  // returns.
  rt::spawn(run_task(std::move(request), std::move(shutdown), std::move(feed_connected), std::move(tx)));
}

}  // namespace orvanta::quic_client
