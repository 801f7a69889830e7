#pragma once

// Shared pieces of the broker tests: settings pointing at the fake gateway, bounded receives,
// and the broker log lines in order.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/broker/ibkr.hpp"
#include "orvanta/config.hpp"
#include "orvanta/log/capture.hpp"
#include "orvanta/rt/channel.hpp"
#include "orvanta/rt/runtime.hpp"
#include "orvanta/rt/select.hpp"
#include "orvanta/rt/time.hpp"
#include "support/tws_gateway.hpp"

namespace test_support {

namespace rt = orvanta::rt;
namespace olog = orvanta::log;
using namespace std::chrono_literals;

inline orvanta::Args args_for(const Gateway& gw) {
  auto a = orvanta::Args::defaults();
  a.host = "127.0.0.1";
  a.port = static_cast<std::uint16_t>(gw.port());
  return a;
}

/// What a receive within `d` gave: an item, the channel's end, or nothing in time.
template <class T>
struct Got {
  bool timed_out = false;
  std::optional<T> item;  // nullopt with !timed_out: closed
};

template <class T>
rt::Awaitable<Got<T>> recv_within(rt::Receiver<T>& rx, rt::Clock::duration d = 5s) {
  auto deadline = rt::after(d);
  auto r = co_await rt::select(rx, deadline);
  if (r.index() == 1) co_return Got<T>{true, std::nullopt};
  co_return Got<T>{false, std::move(std::get<0>(r))};
}

/// The next `n` items of `rx`; fewer when it closes or an item takes longer than 5 s.
template <class T>
rt::Awaitable<std::vector<T>> recv_n(rt::Receiver<T>& rx, std::size_t n) {
  std::vector<T> got;
  while (got.size() < n) {
    auto r = co_await recv_within(rx);
    if (!r.item) break;
    got.push_back(std::move(*r.item));
  }
  co_return got;
}

/// Connects to `gw` and runs the coroutine `body(client)`, blocking this thread (never a
/// worker of the run time) until both are done.
template <class Body>
void with_client(const Gateway& gw, Body body) {
  rt::block_on([&]() -> rt::Awaitable<void> {
    const auto args = args_for(gw);
    const orvanta::ibkr::ConnectSettings settings{args.host, args.port, args.client_id};
    auto client = co_await orvanta::ibkr::connect(settings);
    EXPECT_TRUE(client.has_value());
    if (!client) co_return;
    co_await body(std::move(*client));
  }());
}

/// "LEVEL message" of every event of `target`, in order.
inline std::vector<std::string> lines(const olog::Capture& cap, std::string_view target = "orvanta::ibkr") {
  static const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  std::vector<std::string> out;
  for (const auto& e : cap.events()) {
    if (e.target == target) out.push_back(std::string(names[static_cast<int>(e.level)]) + " " + e.message);
  }
  return out;
}

/// The last `n` lines of `lines` (all of them when there are fewer).
inline std::vector<std::string> last_lines(const olog::Capture& cap, std::size_t n) {
  auto l = lines(cap);
  if (l.size() > n) l.erase(l.begin(), l.end() - static_cast<std::ptrdiff_t>(n));
  return l;
}

inline json reply(std::vector<std::string> fields) { return json(fields); }

/// One depth row, one trade, a volume tick and the contract details for AAPL, each once.
inline json feed_script() {
  return json{{"replies",
                         {{"10", {reply({"12", "1", "$id", "0", "0", "1", "100.5", "10"})}},
                          {"97", {reply({"99", "$id", "2", "1700000000", "187.5", "100", "0", "E", ""})}},
                          {"1", {reply({"2", "6", "$id", "8", "5000"})}},
                          {"9", {reply({"10", "$id", "AAPL", "STK", "", "", "0", "", "SMART", "USD", "AAPL", "NMS",
                                        "NMS", "1", "0.01", "", "LMT", "SMART", "1", "0", "APPLE INC", "NASDAQ", "",
                                        "Technology", "Computers", "C", "", "", "", "", "", "0"}),
                                 reply({"52", "1", "$id"})}}}}};
}

}  // namespace test_support
