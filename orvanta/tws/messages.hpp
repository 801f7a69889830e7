#pragma once

// Incoming messages of the TWS socket protocol that the broker feed uses, decoded from the
// fields of one payload (server versions 100 to 187).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace orvanta::tws {

/// Message ids of the incoming messages decoded here.
enum class InId : int {
  TickPrice = 1,
  TickSize = 2,
  ErrMsg = 4,
  NextValidId = 9,
  ContractData = 10,
  MarketDepth = 12,
  MarketDepthL2 = 13,
  ManagedAccounts = 15,
  TickGeneric = 45,
  TickString = 46,
  ContractDataEnd = 52,
  MarketDataType = 58,
  TickReqParams = 81,
  TickByTick = 99,
};

/// ERR_MSG: `id` is the request it concerns, -1 for none.
struct ErrorMessage {
  int id = -1;
  int code = 0;
  std::string text;
};
struct NextValidId {
  std::int64_t order_id = 0;
};
/// MARKET_DEPTH (a plain row) or MARKET_DEPTH_L2 (a row with its market maker).
struct DepthRow {
  int id = 0;
  int position = 0;
  std::optional<std::string> market_maker;  // none in a plain row
  int operation = 0;
  int side = 0;
  double price = 0;
  double size = 0;
  bool smart_depth = false;  // L2 rows only
};
struct TickPrice {
  int id = 0;
  int tick_type = 0;
  double price = 0;
  double size = 0;
};
struct TickSize {
  int id = 0;
  int tick_type = 0;
  double size = 0;
};
struct TickGeneric {
  int id = 0;
  int tick_type = 0;
  double value = 0;
};
struct TickString {
  int id = 0;
  int tick_type = 0;
  std::string value;
};
/// TICK_BY_TICK of type 1 (Last) or 2 (AllLast); other types are not decoded.
struct TickByTickTrade {
  int id = 0;
  int tick_type = 0;
  std::int64_t time = 0;  // Unix seconds
  double price = 0;
  double size = 0;
  std::string exchange;
  std::string special_conditions;
};
/// The three texts of a CONTRACT_DATA record that the feed uses.
struct ContractData {
  int id = 0;
  std::string symbol;
  std::string long_name;
  std::string industry;
  std::string category;
};
struct ContractDataEnd {
  int id = 0;
};
/// A message with a request id that is decoded no further (market data type, tick parameters,
/// other tick-by-tick kinds).
struct OtherForRequest {
  int id = 0;
  int msg_id = 0;
};
/// A message that concerns no request here (account list, unknown ids).
struct Unrouted {
  int msg_id = 0;
};
/// A message that could not be read; `id` is its request id when that much was readable.
struct Malformed {
  std::optional<int> id;
  std::string text;
};

using Message = std::variant<ErrorMessage, NextValidId, DepthRow, TickPrice, TickSize, TickGeneric, TickString,
                             TickByTickTrade, ContractData, ContractDataEnd, OtherForRequest, Unrouted, Malformed>;

/// Decodes the fields of one payload as sent by a gateway of `server_version`. Never throws.
Message decode(std::span<const std::string_view> fields, int server_version);

/// The request id a decoded message is about, if any.
std::optional<int> request_id(const Message& m);

}  // namespace orvanta::tws
