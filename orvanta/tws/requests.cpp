/*
 * Builds outgoing TWS requests as lists of text fields. Each list starts with the message id and,
 * for most messages, a message version, then the request id. The contract follows: the block
 * written by head, the primary exchange where sent, then the block written by tail. Fields that
 * only newer gateways read are appended once the negotiated server version reaches the matching
 * gate. Requests that a too-old gateway cannot serve return an error instead of fields.
 */
#include "orvanta/tws/requests.hpp"

#include <fmt/format.h>

namespace orvanta::tws {
namespace {

// Outgoing message ids and the versions we send them with.
constexpr const char* kReqMktData = "1";
constexpr const char* kCancelMktData = "2";
constexpr const char* kReqContractData = "9";
constexpr const char* kReqMktDepth = "10";
constexpr const char* kCancelMktDepth = "11";
constexpr const char* kStartApi = "71";
constexpr const char* kReqTickByTick = "97";
constexpr const char* kCancelTickByTick = "98";

// Field gates of the server versions we accept.
constexpr int kSvRegulatorySnapshot = 114;
constexpr int kSvTickByTick = 137;
constexpr int kSvTickByTickIgnoreSize = 140;
constexpr int kSvSmartDepth = 146;
constexpr int kSvMktDepthPrimExch = 149;
constexpr int kSvBondIssuerId = 176;

std::string num(long long v) { return std::to_string(v); }
std::string flag(bool b) { return b ? "1" : "0"; }
// Prices as the official client writes them: "0.0" for a whole number.
std::string price(double v) {
  // fmt's "{}" gives the shortest text that reads back to the same double. 150.0 prints as "150"
  // and becomes "150.0". "1e+20", "nan" and "inf" already hold one of the searched characters, so
  // they stay as they are.
  auto s = fmt::format("{}", v);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// Writes the contract's leading eight fields; callers that send a primary exchange put it between
// head and tail.
void head(Fields& f, const Contract& c) {
  f.push_back(num(c.con_id));
  f.push_back(c.symbol);
  f.push_back(c.sec_type);
  f.push_back(c.last_trade_date);
  f.push_back(price(c.strike));
  f.push_back(c.right);
  f.push_back(c.multiplier);
  f.push_back(c.exchange);
}

void tail(Fields& f, const Contract& c) {
  f.push_back(c.currency);
  f.push_back(c.local_symbol);
  f.push_back(c.trading_class);
}

}  // namespace

Contract stock_contract(std::string symbol) {
  Contract c;
  c.symbol = std::move(symbol);
  c.sec_type = "STK";
  c.exchange = "SMART";
  c.currency = "USD";
  return c;
}

Fields start_api(int client_id) { return {kStartApi, "2", num(client_id), ""}; }

Result<Fields> req_mkt_depth(int sv, int id, const Contract& c, int rows, bool smart_depth) {
  // Smart depth is refused for gateways below 146. When smart depth is not asked for, an older
  // gateway simply gets no flag field.
  if (smart_depth && sv < kSvSmartDepth) {
    return fail(fmt::format("the gateway's server version {} does not support smart depth (needs {})", sv,
                            kSvSmartDepth));
  }
  Fields f{kReqMktDepth, "5", num(id)};
  head(f, c);
  if (sv >= kSvMktDepthPrimExch) f.push_back(c.primary_exchange);
  tail(f, c);
  f.push_back(num(rows));
  // At server version 150 the message has 18 fields: three header fields, eight from head, the
  // primary exchange, three from tail, rows, the smart-depth flag and the empty options.
  if (sv >= kSvSmartDepth) f.push_back(flag(smart_depth));
  f.push_back("");  // market depth options
  return f;
}

Fields cancel_mkt_depth(int sv, int id, bool smart_depth) {
  Fields f{kCancelMktDepth, "1", num(id)};
  if (sv >= kSvSmartDepth) f.push_back(flag(smart_depth));
  return f;
}

Result<Fields> req_tick_by_tick(int sv, int id, const Contract& c, const std::string& tick_type, int number_of_ticks,
                                bool ignore_size) {
  if (sv < kSvTickByTick) {
    return fail(fmt::format("the gateway's server version {} does not support tick-by-tick data (needs {})", sv,
                            kSvTickByTick));
  }
  // Tick-by-tick requests carry no message version after the message id.
  Fields f{kReqTickByTick, num(id)};
  head(f, c);
  f.push_back(c.primary_exchange);
  tail(f, c);
  f.push_back(tick_type);
  // Gateways from 137 to 139 get a request that ends with the tick type.
  if (sv >= kSvTickByTickIgnoreSize) {
    f.push_back(num(number_of_ticks));
    f.push_back(flag(ignore_size));
  }
  return f;
}

Fields cancel_tick_by_tick(int id) { return {kCancelTickByTick, num(id)}; }

Fields req_mkt_data(int sv, int id, const Contract& c, const std::string& generic_ticks, bool snapshot,
                    bool regulatory_snapshot) {
  Fields f{kReqMktData, "11", num(id)};
  head(f, c);
  f.push_back(c.primary_exchange);
  tail(f, c);
  f.push_back("0");  // no delta-neutral contract
  f.push_back(generic_ticks);
  f.push_back(flag(snapshot));
  // Gateways below 114 get no regulatory-snapshot field; the empty options field ends the message
  // either way.
  if (sv >= kSvRegulatorySnapshot) f.push_back(flag(regulatory_snapshot));
  f.push_back("");  // market data options
  return f;
}

Fields cancel_mkt_data(int id) { return {kCancelMktData, "2", num(id)}; }

Fields req_contract_details(int sv, int id, const Contract& c) {
  Fields f{kReqContractData, "8", num(id)};
  head(f, c);
  f.push_back(c.primary_exchange);
  tail(f, c);
  f.push_back("0");  // include expired
  f.push_back("");   // security id type
  f.push_back("");   // security id
  // The empty issuer id is written only for server version 176 and above.
  if (sv >= kSvBondIssuerId) f.push_back("");  // issuer id
  return f;
}

}  // namespace orvanta::tws
