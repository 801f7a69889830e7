#pragma once

// Our client for the broker's TWS socket API: connect with a client id, then streaming
// requests as subscriptions and the one-shot contract-details lookup.
//
// `BrokerClient` is a shared handle; any number of tasks may use copies of it at once. The
// connection closes when the last copy is released (requests still queued are written first).
// A `Subscription` yields its items one at a time and reports the end of the stream once the
// connection has closed; releasing it sends the request's cancel message.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvanta/error.hpp"
#include "orvanta/rt/asio.hpp"
#include "orvanta/rt/channel.hpp"
#include "orvanta/tws/messages.hpp"
#include "orvanta/tws/requests.hpp"

namespace orvanta::tws {

/// A message of the broker about a request with a code in the warning range 2100-2199.
struct Notice {
  int code = 0;
  std::string text;
};

/// One trade of a tick-by-tick "Last" or "AllLast" stream.
struct Trade {
  std::chrono::sys_seconds time;  // from the broker's Unix seconds, so always UTC
  double price = 0;
  double size = 0;
  std::string exchange;
};

/// Items of a market-depth subscription: broker errors in the warning range are notices.
using DepthItem = std::variant<DepthRow, Notice, Error>;
/// Items of a tick-by-tick subscription: every broker error about it is an error item.
using TradeItem = std::variant<Trade, Error>;
/// Items of a market-data subscription: every broker error about it is a notice; error items
/// are the client's own (a message it could not read).
using TickItem = std::variant<TickPrice, TickSize, TickGeneric, TickString, Notice, Error>;

struct ContractDetails {
  std::string long_name;
  std::string industry;
  std::string category;
};

namespace detail {

struct Core;

/// A request's place in the connection's routing table, with its cancel message.
class RouteLease {
 public:
  RouteLease(std::shared_ptr<Core> core, int id, Fields cancel, rt::Receiver<Message> rx);
  ~RouteLease();
  RouteLease(const RouteLease&) = delete;
  RouteLease& operator=(const RouteLease&) = delete;
  rt::Receiver<Message>& messages() { return rx_; }
  int id() const { return id_; }

 private:
  std::shared_ptr<Core> core_;
  int id_;
  Fields cancel_;
  rt::Receiver<Message> rx_;
};

template <class Item>
std::optional<Item> to_item(Message&& m);

}  // namespace detail

template <class Item>
class Subscription {
 public:
  explicit Subscription(std::unique_ptr<detail::RouteLease> lease) : lease_(std::move(lease)) {}

  /// The next item, or nullopt at the end of the stream (the connection closed).
  rt::Awaitable<std::optional<Item>> next() {
    for (;;) {
      auto m = co_await lease_->messages().recv();
      if (!m) co_return std::nullopt;
      auto item = detail::to_item<Item>(std::move(*m));
      if (item) co_return item;
    }
  }

  /// The request id the subscription was made with.
  int request_id() const { return lease_->id(); }

 private:
  std::unique_ptr<detail::RouteLease> lease_;
};

class BrokerClient {
 public:
  /// Connects to "host:port" (the port after the last colon; a host name goes through the
  /// system resolver), makes the handshake and starts the API with `client_id`. A client id
  /// the gateway refuses gives an error whose text contains "326" and "already in use"; a
  /// connection closed by the far end during the handshake one that contains "early eof".
  static rt::Awaitable<Result<BrokerClient>> connect(std::string address, int client_id);

  int server_version() const;
  int client_id() const;

  rt::Awaitable<Result<Subscription<DepthItem>>> market_depth(const Contract& c, int rows, bool smart_depth) const;
  rt::Awaitable<Result<Subscription<TradeItem>>> tick_by_tick(const Contract& c, std::string tick_type,
                                                              int number_of_ticks, bool ignore_size) const;
  rt::Awaitable<Result<Subscription<TickItem>>> market_data(const Contract& c, std::string generic_ticks,
                                                            bool snapshot, bool regulatory_snapshot) const;
  /// Waits for every record and the end of the list; a broker error about the request, a
  /// record that cannot be read or the connection closing first give an error.
  rt::Awaitable<Result<std::vector<ContractDetails>>> contract_details(const Contract& c) const;

 private:
  struct Session;
  explicit BrokerClient(std::shared_ptr<Session> s) : session_(std::move(s)) {}
  std::shared_ptr<Session> session_;
};

}  // namespace orvanta::tws
