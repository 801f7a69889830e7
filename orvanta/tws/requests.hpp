#pragma once

// Outgoing messages of the TWS socket protocol that the broker feed sends, as field lists
// (frame them with `encode_message`). Field gates follow the negotiated server version.

#include <string>
#include <vector>

#include "orvanta/error.hpp"

namespace orvanta::tws {

/// The contract fields the requests carry; everything not set keeps its empty default.
struct Contract {
  int con_id = 0;
  std::string symbol;
  std::string sec_type;
  std::string last_trade_date;
  double strike = 0.0;
  std::string right;
  std::string multiplier;
  std::string exchange;
  std::string primary_exchange;
  std::string currency;
  std::string local_symbol;
  std::string trading_class;
};

/// Security type stock, the symbol unchanged, exchange SMART, currency USD.
Contract stock_contract(std::string symbol);

using Fields = std::vector<std::string>;

Fields start_api(int client_id);
Result<Fields> req_mkt_depth(int server_version, int id, const Contract& c, int rows, bool smart_depth);
Fields cancel_mkt_depth(int server_version, int id, bool smart_depth);
/// Tick-by-tick data of `tick_type` ("AllLast", ...).
Result<Fields> req_tick_by_tick(int server_version, int id, const Contract& c, const std::string& tick_type,
                                int number_of_ticks, bool ignore_size);
Fields cancel_tick_by_tick(int id);
Fields req_mkt_data(int server_version, int id, const Contract& c, const std::string& generic_ticks, bool snapshot,
                    bool regulatory_snapshot);
Fields cancel_mkt_data(int id);
Fields req_contract_details(int server_version, int id, const Contract& c);

}  // namespace orvanta::tws
