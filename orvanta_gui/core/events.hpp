#pragma once

// The seven events the page listens to, their payload records and JSON forms.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/app_handle.hpp"
#include "orvanta/book.hpp"

namespace orvanta_gui {

namespace event {
inline constexpr std::string_view kDepthUpdate = "depth-update";
inline constexpr std::string_view kConnectionStatus = "connection-status";
inline constexpr std::string_view kCompanyInfo = "company-info";
inline constexpr std::string_view kTradeUpdate = "trade-update";
inline constexpr std::string_view kLuldConnectionStatus = "luld-connection-status";
inline constexpr std::string_view kLuldUpdate = "luld-update";
inline constexpr std::string_view kDepthStatus = "depth-status";
}  // namespace event

struct ConnectionStatusPayload {
  bool connected = false;
  std::optional<std::string> symbol;
  std::int32_t ibkr_rows = 0;
  std::optional<std::string> protocol;
};

struct CompanyInfoPayload {
  std::string long_name;
  std::string industry;
  std::string category;
  bool operator==(const CompanyInfoPayload&) const = default;
};

struct TradeUpdatePayload {
  std::string time;
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;
};

struct LuldConnectionStatusPayload {
  bool connected = false;
};

struct LuldUpdatePayload {
  std::string symbol;
  double limit_up = 0.0;
  double limit_down = 0.0;
  std::optional<std::string> indicator;  // always null as emitted
};

/// The ladder and statistics the page draws, emitted as "depth-update".
struct DepthUpdatePayload {
  std::vector<orvanta::AggregatedLevel> bids;  // highest price first
  std::vector<orvanta::AggregatedLevel> asks;  // lowest price first
  std::optional<double> spread;
  std::optional<double> best_bid;
  std::optional<double> best_ask;
  std::uint64_t update_count = 0;
  double pressure = 1.0;
  std::optional<double> pressure_z;
  double cum100 = 0.0;
  double cum20 = 0.0;
  double cum5 = 0.0;
  std::uint32_t upticks = 0;
  std::uint32_t downticks = 0;
  double total_volume = 0.0;
  double vwap = 0.0;
};

/// JSON texts: keys in field order, null for absent values and non-finite numbers.
std::string to_json(const ConnectionStatusPayload& p);
std::string to_json(const CompanyInfoPayload& p);
std::string to_json(const TradeUpdatePayload& p);
std::string to_json(const LuldConnectionStatusPayload& p);
std::string to_json(const LuldUpdatePayload& p);
std::string to_json(const DepthUpdatePayload& p);
/// The company record as a JSON value, for the records that hold one ("company_info" of the
/// state snapshot).
void to_json(nlohmann::ordered_json& j, const CompanyInfoPayload& p);
/// A "depth-status" payload: the text itself as a JSON string.
std::string to_json(std::string_view text);

/// Emits `payload` under `name`; every caller ignores the result.
template <class Payload>
orvanta::Result<void> emit(AppHandle& app, std::string_view name, const Payload& payload) {
  return app.emit(name, to_json(payload));
}

/// The two shared emitters.
orvanta::Result<void> emit_connection_status(AppHandle& app, const ConnectionStatusPayload& payload);
orvanta::Result<void> emit_luld_connection_status(AppHandle& app, bool connected);

}  // namespace orvanta_gui
