/*
 * Serializes each event payload to JSON text with keys in insertion order, turning absent
 * optionals and non-finite doubles into null. It also wraps the two status events that several
 * tasks send. The header's templated emit picks one of these overloads by payload type.
 */
#include "core/events.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "orvanta/json_text.hpp"

namespace orvanta_gui {

namespace {

using Json = nlohmann::ordered_json;

// NaN and infinities become null, since JSON has no form for them.
Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
Json number(const std::optional<double>& v) { return v ? number(*v) : Json(nullptr); }
Json text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

std::string to_json(const ConnectionStatusPayload& p) {
  Json j;
  j["connected"] = p.connected;
  j["symbol"] = text(p.symbol);
  j["ibkr_rows"] = p.ibkr_rows;
  j["protocol"] = text(p.protocol);
  return orvanta::json_text(j);
}

// The nlohmann conversion hook lets Json(p), and any JSON record holding this payload, convert it;
// starting from an empty object fixes the key order.
void to_json(Json& j, const CompanyInfoPayload& p) {
  j = Json::object();
  j["long_name"] = p.long_name;
  j["industry"] = p.industry;
  j["category"] = p.category;
}

std::string to_json(const CompanyInfoPayload& p) { return orvanta::json_text(Json(p)); }

std::string to_json(const TradeUpdatePayload& p) {
  Json j;
  j["time"] = p.time;
  j["price"] = number(p.price);
  // Size is emitted as an integer, while price passes through the finite check.
  j["size"] = p.size;
  j["exchange"] = p.exchange;
  return orvanta::json_text(j);
}

std::string to_json(const LuldConnectionStatusPayload& p) {
  Json j;
  j["connected"] = p.connected;
  return orvanta::json_text(j);
}

std::string to_json(const LuldUpdatePayload& p) {
  Json j;
  j["symbol"] = p.symbol;
  j["limit_up"] = number(p.limit_up);
  j["limit_down"] = number(p.limit_down);
  j["indicator"] = text(p.indicator);
  return orvanta::json_text(j);
}

std::string to_json(const DepthUpdatePayload& p) {
  Json j;
  j["bids"] = p.bids;
  j["asks"] = p.asks;
  j["spread"] = number(p.spread);
  j["best_bid"] = number(p.best_bid);
  j["best_ask"] = number(p.best_ask);
  j["update_count"] = p.update_count;
  j["pressure"] = number(p.pressure);
  j["pressure_z"] = number(p.pressure_z);
  j["cum100"] = number(p.cum100);
  j["cum20"] = number(p.cum20);
  j["cum5"] = number(p.cum5);
  j["upticks"] = p.upticks;
  j["downticks"] = p.downticks;
  // Volume and VWAP are plain doubles but still go through the finite check, so a non-finite
  // figure reads null.
  j["total_volume"] = number(p.total_volume);
  j["vwap"] = number(p.vwap);
  return orvanta::json_text(j);
}

// The text becomes a quoted, escaped JSON string, so an empty status is sent as "" rather than
// nothing.
std::string to_json(std::string_view text) { return orvanta::json_text(Json(std::string(text))); }

orvanta::Result<void> emit_connection_status(AppHandle& app, const ConnectionStatusPayload& payload) {
  return emit(app, event::kConnectionStatus, payload);
}

// Builds the one-field payload here, so callers pass only the flag.
orvanta::Result<void> emit_luld_connection_status(AppHandle& app, bool connected) {
  return emit(app, event::kLuldConnectionStatus, LuldConnectionStatusPayload{.connected = connected});
}

}  // namespace orvanta_gui
