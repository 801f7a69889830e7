/*
 * Connects to the gateway, makes the version handshake and starts the API, then hands the socket
 * to a shared Core that owns the write queue, a table from request id to a bounded channel, and a
 * reader coroutine. Requests are encoded by the caller and posted to the connection's strand,
 * where frames are written one at a time. The reader decodes each frame, looks up its request id
 * and awaits the channel send, so a slow consumer stalls reading. Subscriptions and
 * contract_details each take a route, send their request, and on release give the route back and
 * send any cancel. When the socket ends, the reader drops every route, which ends each stream, and
 * closes the socket.
 */
#include "orvanta/tws/client.hpp"

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "orvanta/log/log.hpp"
#include "orvanta/rt/runtime.hpp"
#include "orvanta/tws/wire.hpp"

namespace orvanta::tws {
namespace {

constexpr std::string_view kTarget = "orvanta::tws";
// Messages queued per request before the reader waits for its consumer; the wait reaches the
// gateway as TCP back-pressure, so memory stays bounded.
constexpr std::size_t kRouteCapacity = 1024;
// Bytes per socket read in the reader; one read may hold part of a frame or several frames, and
// the reader drains every complete payload from FrameReader before reading again.
constexpr std::size_t kReadChunk = 64 * 1024;
// Inclusive range: 2100 and 2199 are warnings, 2200 is not; only market-depth streams turn these
// into notices.
constexpr int kFirstWarning = 2100;
constexpr int kLastWarning = 2199;
// Sent by the gateway after the API start when another connection holds the client id; connect
// turns it into a failure.
constexpr int kClientIdInUse = 326;
// Messages skipped while waiting for the server version before the gateway counts as broken.
constexpr int kMaxMessagesBeforeVersion = 100;

using rt::asio::as_tuple;
using rt::tcp;
using Strand = rt::asio::strand<rt::Executor>;

bool is_warning(int code) { return code >= kFirstWarning && code <= kLastWarning; }

Error broker_error(const ErrorMessage& e) { return Error(fmt::format("TWS error {}: {}", e.code, e.text)); }

}  // namespace

namespace detail {

// Shared by the session, the reader task, every RouteLease and every posted write handler through
// shared_from_this, so it lives until the last of them lets go. Routing state is guarded by
// `mutex` because the reader and any task opening or closing requests touch it; write state is
// touched only on `strand`.
struct Core : std::enable_shared_from_this<Core> {
  Core(Strand s, tcp::socket sock, int sv, int id)
      : strand(std::move(s)), socket(std::move(sock)), server_version(sv), client_id(id) {}

  Strand strand;
  tcp::socket socket;
  const int server_version;
  const int client_id;
  // Incremented only under `mutex` in add_route; the first request gets id 1.
  std::atomic<int> next_request_id{1};

  std::mutex mutex;
  bool open = true;  // false once the connection has ended; no new routes then
  // One Sender per live request; dropping a Sender is what ends that request's stream.
  std::map<int, rt::Sender<Message>> routes;

  // Write side, touched only on `strand`.
  std::deque<std::string> outgoing;
  // True while async_write owns the front buffer of `outgoing`; a second write must not start
  // until it completes.
  bool writing = false;
  // Set by close(); pump closes the socket once `outgoing` is empty.
  bool close_when_flushed = false;
  // Once set, send drops new frames and pump does nothing.
  bool closed = false;

  // Encoding happens on the calling thread; only the queue push runs on the strand, and frames
  // posted after the socket closed are dropped without an error.
  void send(Fields fields) {
    rt::asio::post(strand, [self = shared_from_this(), frame = encode_message(fields)]() mutable {
      if (self->closed) return;
      self->outgoing.push_back(std::move(frame));
      self->pump();
    });
  }

  /// Closes the socket once everything queued before has been written.
  void close() {
    // Posted like send, so it runs after sends posted earlier by the same caller, and their frames
    // are written before the socket closes.
    rt::asio::post(strand, [self = shared_from_this()] {
      self->close_when_flushed = true;
      self->pump();
    });
  }

  // Starts a write of the front frame unless one is running; each completion pops that frame and
  // calls pump again, so frames go out in queue order with at most one async_write on the socket
  // at a time.
  void pump() {
    if (writing || closed) return;
    if (outgoing.empty()) {
      if (close_when_flushed) close_now();
      return;
    }
    writing = true;
    rt::asio::async_write(socket, rt::asio::buffer(outgoing.front()),
                          rt::asio::bind_executor(strand, [self = shared_from_this()](boost::system::error_code ec,
                                                                                      std::size_t) {
                            // The front frame is popped on failure too; close_now left it in place
                            // for exactly this completion.
                            self->writing = false;
                            self->outgoing.pop_front();
                            if (ec) {
                              log::debug(kTarget, "write to the gateway failed: {}", ec.message());
                              self->close_now();
                              return;
                            }
                            self->pump();
                          }));
  }

  // Called on the strand; repeated calls return at once. Closing the socket also aborts the
  // reader's pending read, which ends the reader.
  void close_now() {
    if (closed) return;
    closed = true;
    // A write in flight still uses the front buffer; its completion removes it.
    outgoing.erase(writing ? std::next(outgoing.begin()) : outgoing.begin(), outgoing.end());
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  /// Ends every subscription: their receivers report the end once drained.
  void end_routes() {
    // The Senders are moved out under the lock and destroyed when `gone` leaves scope, after the
    // lock is released.
    std::map<int, rt::Sender<Message>> gone;
    {
      std::lock_guard lock(mutex);
      open = false;
      gone.swap(routes);
    }
  }

  // Once `open` is false, a new request fails here instead of getting a stream that would never
  // receive anything or end.
  Result<std::pair<int, rt::Receiver<Message>>> add_route() {
    auto [tx, rx] = rt::channel<Message>(kRouteCapacity);
    std::lock_guard lock(mutex);
    if (!open) return fail("not connected: the connection to the gateway has closed");
    const int id = next_request_id++;
    routes.emplace(id, std::move(tx));
    return std::pair<int, rt::Receiver<Message>>(id, std::move(rx));
  }

  // `gone` is declared before the lock, so the Sender is destroyed after the lock is released. A
  // missing id is a no-op, so removal after end_routes does nothing.
  void remove_route(int id) {
    rt::Sender<Message> gone;
    std::lock_guard lock(mutex);
    auto it = routes.find(id);
    if (it == routes.end()) return;
    gone = std::move(it->second);
    routes.erase(it);
  }

  // Returns a copy so the mutex is already released while the reader awaits the send.
  std::optional<rt::Sender<Message>> route_for(int id) {
    std::lock_guard lock(mutex);
    auto it = routes.find(id);
    if (it == routes.end()) return std::nullopt;
    return it->second;
  }
};

RouteLease::RouteLease(std::shared_ptr<Core> core, int id, Fields cancel, rt::Receiver<Message> rx)
    : core_(std::move(core)), id_(id), cancel_(std::move(cancel)), rx_(std::move(rx)) {}

// The route goes first so the reader stops delivering to this request, then the receiver is
// dropped; an empty cancel means the request has none. After the connection closed, the cancel is
// dropped by send.
RouteLease::~RouteLease() {
  core_->remove_route(id_);
  rx_.reset();
  if (!cancel_.empty()) core_->send(std::move(cancel_));
}

// Warnings become notices (code 2152 → Notice), any other broker error an Error item (code 200 →
// Error), an unreadable message an Error; any other message gives nullopt, which
// Subscription::next skips.
template <>
std::optional<DepthItem> to_item<DepthItem>(Message&& m) {
  if (auto* r = std::get_if<DepthRow>(&m)) return DepthItem(std::move(*r));
  if (auto* e = std::get_if<ErrorMessage>(&m)) {
    if (is_warning(e->code)) return DepthItem(Notice{e->code, std::move(e->text)});
    return DepthItem(broker_error(*e));
  }
  if (auto* x = std::get_if<Malformed>(&m)) return DepthItem(Error(std::move(x->text)));
  return std::nullopt;
}

// Every broker error is an Error item here, warnings included; the trade time is the broker's Unix
// seconds taken as a system-clock time.
template <>
std::optional<TradeItem> to_item<TradeItem>(Message&& m) {
  if (auto* t = std::get_if<TickByTickTrade>(&m)) {
    return TradeItem(Trade{std::chrono::sys_seconds(std::chrono::seconds(t->time)), t->price, t->size,
                           std::move(t->exchange)});
  }
  if (auto* e = std::get_if<ErrorMessage>(&m)) return TradeItem(broker_error(*e));
  if (auto* x = std::get_if<Malformed>(&m)) return TradeItem(Error(std::move(x->text)));
  return std::nullopt;
}

// Every broker error becomes a Notice here, whatever its code.
template <>
std::optional<TickItem> to_item<TickItem>(Message&& m) {
  if (auto* t = std::get_if<TickPrice>(&m)) return TickItem(std::move(*t));
  if (auto* t = std::get_if<TickSize>(&m)) return TickItem(std::move(*t));
  if (auto* t = std::get_if<TickGeneric>(&m)) return TickItem(std::move(*t));
  if (auto* t = std::get_if<TickString>(&m)) return TickItem(std::move(*t));
  if (auto* e = std::get_if<ErrorMessage>(&m)) return TickItem(Notice{e->code, std::move(e->text)});
  if (auto* x = std::get_if<Malformed>(&m)) return TickItem(Error(std::move(x->text)));
  return std::nullopt;
}

}  // namespace detail

// Every BrokerClient copy shares one Session, so its destructor runs once, when the last copy
// goes, and asks for a flush then a close. Leases hold the Core, not the Session, so live
// subscriptions do not keep the connection open; they end once the reader sees the socket close.
struct BrokerClient::Session {
  explicit Session(std::shared_ptr<detail::Core> c) : core(std::move(c)) {}
  ~Session() { core->close(); }
  std::shared_ptr<detail::Core> core;
};

namespace {

// Reads and routes incoming messages until the connection ends, then ends every subscription.
rt::Awaitable<void> read_loop(std::shared_ptr<detail::Core> core, FrameReader frames) {
  // Lives in the coroutine frame for the whole connection rather than on each iteration.
  std::array<char, kReadChunk> buf;
  for (;;) {
    bool stop = false;
    // Drains every complete payload already buffered before reading from the socket again.
    for (;;) {
      auto payload = frames.next();
      // A framing error cannot be recovered from, because later frame boundaries are unknown, so
      // the connection ends.
      if (!payload) {
        log::warn(kTarget, "closing the gateway connection: {}", payload.error().text);
        stop = true;
        break;
      }
      // No complete frame yet: read more bytes.
      if (!*payload) break;
      const auto fields = split_fields(**payload);
      Message msg = decode(fields, core->server_version);
      const auto id = request_id(msg);
      // Messages with no request id or a negative one (gateway-wide notices) are only logged;
      // nothing subscribes to them.
      if (!id || *id < 0) {
        if (const auto* e = std::get_if<ErrorMessage>(&msg)) {
          log::debug(kTarget, "gateway message {}: {}", e->code, e->text);
        } else if (const auto* x = std::get_if<Malformed>(&msg)) {
          log::debug(kTarget, "skipped a message: {}", x->text);
        }
        continue;
      }
      auto route = core->route_for(*id);
      if (!route) continue;  // released or never ours
      // Waits while the route's channel is full; this stalls all reading, which is the
      // back-pressure kRouteCapacity relies on.
      auto sent = co_await route->send(std::move(msg));
      (void)sent;  // a receiver that has gone just drops the message
    }
    if (stop) break;
    auto [ec, n] = co_await core->socket.async_read_some(rt::asio::buffer(buf), as_tuple(rt::use_awaitable));
    if (ec) {
      // EOF is the gateway closing and operation_aborted is close_now cancelling the read; both
      // are normal ends and are not logged.
      if (ec != rt::asio::error::eof && ec != rt::asio::error::operation_aborted) {
        log::debug(kTarget, "gateway connection ended: {}", ec.message());
      }
      break;
    }
    frames.feed(std::string_view(buf.data(), n));
  }
  // Reached on every ordinary exit, whether by framing error, read error or EOF.
  core->end_routes();
  core->close_now();
}

// The reader as a task of the run time, so its shutdown ends the reader too (at its wait, as
// the end of the connection does); an abort is no failure.
rt::Awaitable<void> reader_task(std::shared_ptr<detail::Core> core, FrameReader frames) {
  try {
    co_await read_loop(std::move(core), std::move(frames));
  } catch (const boost::system::system_error& e) {
    // An abort comes from the runtime shutting down or the socket closing, so it is not reported
    // as a failure.
    if (e.code() != rt::asio::error::operation_aborted) log::error(kTarget, "gateway reader failed: {}", e.what());
  } catch (const std::exception& e) {
    log::error(kTarget, "gateway reader failed: {}", e.what());
  }
}

// Splits at the last colon so IPv6 hosts keep their colons: "::1:4002" gives ("::1", "4002").
// ":4002", "host:" and "host" give nullopt.
std::optional<std::pair<std::string, std::string>> split_address(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) return std::nullopt;
  return std::pair(address.substr(0, colon), address.substr(colon + 1));
}

// Holds references into connect's locals, so it is valid only inside connect.
struct Handshake {
  tcp::socket& socket;
  FrameReader& frames;
  const std::string& address;

  // A far end that closes during the handshake may show as a reset rather than an EOF (it
  // closed with our bytes unread): both are "early eof".
  Error failure(boost::system::error_code ec) const {
    if (ec == rt::asio::error::eof || ec == rt::asio::error::connection_reset || ec == rt::asio::error::broken_pipe) {
      return Error(fmt::format("connection to {} closed by the gateway during the handshake (early eof)", address));
    }
    return Error(fmt::format("handshake with {} failed: {}", address, ec.message()));
  }

  // The next payload, or the failure that ended the wait.
  rt::Awaitable<Result<std::string>> next_payload() {
    // Buffered frames are returned before any read, and bytes past the returned frame stay in
    // `frames` for the next call or the reader.
    std::array<char, 4096> buf;
    for (;;) {
      auto p = frames.next();
      if (!p) co_return std::unexpected(p.error());
      if (*p) co_return std::move(**p);
      auto [ec, n] = co_await socket.async_read_some(rt::asio::buffer(buf), as_tuple(rt::use_awaitable));
      if (ec) co_return std::unexpected(failure(ec));
      frames.feed(std::string_view(buf.data(), n));
    }
  }

  rt::Awaitable<Result<void>> write(std::string bytes) {
    auto [ec, n] = co_await rt::asio::async_write(socket, rt::asio::buffer(bytes), as_tuple(rt::use_awaitable));
    (void)n;
    if (ec) co_return std::unexpected(failure(ec));
    co_return Result<void>{};
  }
};

}  // namespace

// Resolver and socket are bound to the strand so that the reader and the write queue later share
// it with the socket.
rt::Awaitable<Result<BrokerClient>> BrokerClient::connect(std::string address, int client_id) {
  auto parts = split_address(address);
  if (!parts) co_return fail(fmt::format("invalid gateway address {}: expected host:port", address));
  Strand strand = rt::asio::make_strand(rt::Runtime::current().executor());

  tcp::resolver resolver(strand);
  auto [rec, endpoints] = co_await resolver.async_resolve(parts->first, parts->second, as_tuple(rt::use_awaitable));
  if (rec) co_return fail(fmt::format("failed to resolve {}: {}", address, rec.message()));

  tcp::socket socket(strand);
  auto [cec, ep] = co_await rt::asio::async_connect(socket, endpoints, as_tuple(rt::use_awaitable));
  (void)ep;
  if (cec) co_return fail(fmt::format("failed to connect to {}: {}", address, cec.message()));
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);

  FrameReader frames;
  Handshake hs{socket, frames, address};
  if (auto w = co_await hs.write(encode_handshake()); !w) co_return std::unexpected(w.error());

  // The version answer is the first message of exactly two fields (server version, connection
  // time); a gateway may send others before it, which are skipped as the official client does.
  std::string answer;
  std::vector<std::string_view> head;
  // A message is read at each `skipped` from 0 through 100, so up to 100 messages may be skipped
  // and the 101st must be the version answer, else the check fails when `skipped` reaches 101.
  for (int skipped = 0;; ++skipped) {
    if (skipped > kMaxMessagesBeforeVersion) {
      co_return fail(fmt::format("handshake with {} failed: no server version in the first {} messages", address,
                                 kMaxMessagesBeforeVersion));
    }
    auto payload = co_await hs.next_payload();
    if (!payload) co_return std::unexpected(payload.error());
    answer = std::move(*payload);
    head = split_fields(answer);
    if (head.size() == 2) break;
    log::debug(kTarget, "skipped a message of {} fields before the server version", head.size());
  }
  const auto version = parse_int(head[0]);
  // The empty field is refused separately, since parse_int reads it as 0.
  if (!version || head[0].empty()) {
    co_return fail(fmt::format("handshake with {} failed: unexpected first message", address));
  }
  if (*version < kMinServerVersion || *version > kMaxServerVersion) {
    co_return fail(fmt::format("handshake with {} failed: server version {} is outside {}..{}", address, *version,
                               kMinServerVersion, kMaxServerVersion));
  }
  const int sv = static_cast<int>(*version);

  const auto start = start_api(client_id);
  if (auto w = co_await hs.write(encode_message(start)); !w) co_return std::unexpected(w.error());

  // The API is ready with NEXT_VALID_ID; a refused client id comes as error 326, after which
  // the gateway closes the connection.
  for (;;) {
    auto payload = co_await hs.next_payload();
    if (!payload) co_return std::unexpected(payload.error());
    const auto fields = split_fields(*payload);
    auto msg = decode(fields, sv);
    if (std::holds_alternative<NextValidId>(msg)) break;
    if (const auto* e = std::get_if<ErrorMessage>(&msg)) {
      if (e->code == kClientIdInUse) {
        co_return fail(fmt::format("client id {} is already in use (TWS error 326: {})", client_id, e->text));
      }
      log::debug(kTarget, "gateway message {}: {}", e->code, e->text);
    }
  }

  // `frames` moves into the reader with any bytes received after NEXT_VALID_ID, so none are lost.
  auto core = std::make_shared<detail::Core>(strand, std::move(socket), sv, client_id);
  // Its own strand runs inside the connection's, beside the connection's writes.
  rt::spawn(strand, reader_task(core, std::move(frames)));
  co_return BrokerClient(std::make_shared<Session>(std::move(core)));
}

int BrokerClient::server_version() const { return session_->core->server_version; }
int BrokerClient::client_id() const { return session_->core->client_id; }

namespace {

// The route is added before the request is sent, so a reply arriving at once finds it; if building
// the request fails, the route is given back and no lease exists. The cancel message is built now,
// while the request's arguments are at hand.
template <class Item, class MakeRequest, class MakeCancel>
Result<Subscription<Item>> open_subscription(const std::shared_ptr<detail::Core>& core, MakeRequest make,
                                             MakeCancel make_cancel) {
  auto route = core->add_route();
  if (!route) return std::unexpected(route.error());
  auto [id, rx] = std::move(*route);
  Result<Fields> request = make(id);
  if (!request) {
    core->remove_route(id);
    return std::unexpected(request.error());
  }
  auto lease = std::make_unique<detail::RouteLease>(core, id, make_cancel(id), std::move(rx));
  core->send(std::move(*request));
  return Subscription<Item>(std::move(lease));
}

}  // namespace

rt::Awaitable<Result<Subscription<DepthItem>>> BrokerClient::market_depth(const Contract& c, int rows,
                                                                        bool smart_depth) const {
  // The lambdas capture by reference, which holds because open_subscription calls them before
  // returning; this coroutine never suspends.
  const auto& core = session_->core;
  const int sv = core->server_version;
  auto result = open_subscription<DepthItem>(
      core, [&](int id) { return req_mkt_depth(sv, id, c, rows, smart_depth); },
      [&](int id) { return cancel_mkt_depth(sv, id, smart_depth); });
  co_return result;
}

rt::Awaitable<Result<Subscription<TradeItem>>> BrokerClient::tick_by_tick(const Contract& c, std::string tick_type,
                                                                        int number_of_ticks,
                                                                        bool ignore_size) const {
  const auto& core = session_->core;
  const int sv = core->server_version;
  auto result = open_subscription<TradeItem>(
      core, [&](int id) { return req_tick_by_tick(sv, id, c, tick_type, number_of_ticks, ignore_size); },
      [](int id) { return cancel_tick_by_tick(id); });
  co_return result;
}

rt::Awaitable<Result<Subscription<TickItem>>> BrokerClient::market_data(const Contract& c, std::string generic_ticks,
                                                                      bool snapshot,
                                                                      bool regulatory_snapshot) const {
  const auto& core = session_->core;
  const int sv = core->server_version;
  auto result = open_subscription<TickItem>(
      core,
      [&](int id) -> Result<Fields> { return req_mkt_data(sv, id, c, generic_ticks, snapshot, regulatory_snapshot); },
      [](int id) { return cancel_mkt_data(id); });
  co_return result;
}

// The local lease gives the route back on every return path, including errors and the connection
// closing.
rt::Awaitable<Result<std::vector<ContractDetails>>> BrokerClient::contract_details(const Contract& c) const {
  const auto& core = session_->core;
  auto route = core->add_route();
  if (!route) co_return std::unexpected(route.error());
  auto [id, rx] = std::move(*route);
  // No cancel message exists for this request; the lease only gives the route back.
  detail::RouteLease lease(core, id, {}, std::move(rx));
  core->send(req_contract_details(core->server_version, id, c));
  std::vector<ContractDetails> records;
  for (;;) {
    auto m = co_await lease.messages().recv();
    // The channel ended: the connection closed and end_routes dropped this route's Sender.
    if (!m) co_return fail("connection to the gateway closed before the end of the contract details");
    if (auto* d = std::get_if<ContractData>(&*m)) {
      records.push_back({std::move(d->long_name), std::move(d->industry), std::move(d->category)});
    } else if (std::holds_alternative<ContractDataEnd>(*m)) {
      co_return records;
    } else if (const auto* e = std::get_if<ErrorMessage>(&*m)) {
      co_return std::unexpected(broker_error(*e));
    } else if (auto* x = std::get_if<Malformed>(&*m)) {
      co_return fail(std::move(x->text));
    }
  }
}

}  // namespace orvanta::tws
