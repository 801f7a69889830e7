#pragma once

// The broker connection and its streams: connect with client-id retry, the market-depth,
// trade and RT-volume streams (each in a task of its own) and the company-information lookup.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvanta/book.hpp"
#include "orvanta/error.hpp"
#include "orvanta/l2_types.hpp"
#include "orvanta/rt/channel.hpp"
#include "orvanta/tws/client.hpp"

namespace orvanta::ibkr {

/// The shared handle on one open broker connection; it closes when the last copy goes.
using BrokerClient = tws::BrokerClient;

/// Where the broker is and who the program is to it: the three settings the connection reads.
struct ConnectSettings {
  std::optional<std::string> host{};    // absent: 127.0.0.1
  std::optional<std::uint16_t> port{};  // absent: 4001
  std::int32_t client_id = 1100;        // the first attempt's; each retry takes the next
};

/// Connects to the broker at `settings`' address, trying up to ten successive client ids
/// while the broker reports the id in use. The error is the client library's, unchanged.
rt::Awaitable<Result<BrokerClient>> connect(const ConnectSettings& settings);

struct DepthStream {
  rt::Receiver<DepthUpdate> depth_rx;
  std::shared_ptr<std::atomic<bool>> depth_active;
};

/// Starts the broker depth task; returns at once.
rt::Awaitable<DepthStream> subscribe_depth(BrokerClient client, std::string symbol, std::int32_t rows);
/// Starts the broker trade task; returns at once.
rt::Awaitable<rt::Receiver<TradeUpdate>> subscribe_trades(BrokerClient client, std::string symbol);
/// Starts the broker RT-volume task; returns at once.
rt::Awaitable<rt::Receiver<RtVolumeUpdate>> subscribe_rtvolume(BrokerClient client, std::string symbol);
/// Looks up the contract details once; every failure gives none after a log line.
rt::Awaitable<CompanyInfo> fetch_company_info(BrokerClient client, std::string symbol);

/// "host:port" from `settings`, with 127.0.0.1 and 4001 for what is absent.
std::string address_text(const ConnectSettings& settings);
/// True when a connect failure's text says the client id is taken (case-sensitive). The
/// gateway's `address`, where the text quotes it, is not read.
bool is_client_id_in_use(std::string_view error_text, std::string_view address = {});
/// A broker size as a signed 64-bit size: truncated toward zero, saturated, NaN gives 0.
std::int64_t size_from_broker(double size) noexcept;
/// The UTC time of day "HH:MM:SS" of a trade time.
std::string trade_time_text(std::chrono::sys_seconds time);
/// The VWAP of an RT Volume text: its fifth ";"-separated field, when that is a number.
std::optional<double> rt_volume_vwap(std::string_view text);
/// A depth row as an update; a plain row has the empty exchange.
DepthUpdate depth_update(tws::DepthRow row);

namespace detail {
/// The library's connect, replaceable so the retry rule can be exercised on any failure text.
using Connector = std::function<rt::Awaitable<Result<BrokerClient>>(std::string address, std::int32_t client_id)>;
rt::Awaitable<Result<BrokerClient>> connect_with(const ConnectSettings& settings, Connector connector);
}  // namespace detail

}  // namespace orvanta::ibkr
