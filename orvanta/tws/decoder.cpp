/*
 * Turns the split fields of one gateway message into a Message variant: field 0 picks the message,
 * and a Cursor reads the fields in order, throwing Fail at the first missing or non-numeric one.
 * decode catches that Fail and returns Malformed, and where the message type places its request
 * id, it reads that id so the client can still route the failure to its request. The server
 * version decides whether some contract-data fields exist, where that message's id sits and
 * whether text is unescaped. request_id gives the routing id of a decoded message, or none for
 * messages no request owns.
 */
#include <limits>

#include <fmt/format.h>

#include "orvanta/tws/messages.hpp"
#include "orvanta/tws/fields.hpp"

namespace orvanta::tws {
namespace {

// Field gates of the server versions we accept.
constexpr int kSvEncodeAscii7 = 153;
constexpr int kSvSizeRules = 164;
constexpr int kSvLastTradeDate = 182;
// The market-data size multiplier field exists only for server versions from 110 up to but not
// including 164.
constexpr int kSvMdSizeMultiplier = 110;

// Thrown only by Cursor and caught only in decode, so it never leaves this file.
struct Fail {
  std::string text;
};

// Reads the fields in order; the first bad or missing field ends the message.
class Cursor {
 public:
  Cursor(std::span<const std::string_view> f, std::string_view what) : f_(f), what_(what) {}

  std::string_view text() {
    // Reports the message's total field count: a two-field tick price reading its price says
    // "truncated after 2 fields".
    if (i_ >= f_.size()) throw Fail{fmt::format("{}: truncated after {} fields", what_, f_.size())};
    return f_[i_++];
  }
  void skip(std::size_t n = 1) {
    for (std::size_t k = 0; k < n; ++k) text();
  }
  bool more() const { return i_ < f_.size(); }
  // Reads 64 bits and then checks the range, so "3000000000" fails as not a number rather than
  // wrapping; the position is saved before the read so the error names the bad field.
  int i32() {
    const auto pos = i_;
    const auto v = i64();
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) throw not_a_number(pos);
    return static_cast<int>(v);
  }
  std::int64_t i64() { return number(parse_int); }
  double f64() { return number(parse_double); }
  double decimal() { return number(parse_decimal); }
  std::string str() { return std::string(text()); }

 private:
  template <class T>
  T number(std::optional<T> (*parse)(std::string_view)) {
    const auto pos = i_;
    auto v = parse(text());
    if (!v) throw not_a_number(pos);
    return *v;
  }
  Fail not_a_number(std::size_t pos) const { return Fail{fmt::format("{}: field {} is not a number", what_, pos)}; }

  std::span<const std::string_view> f_;
  // Message readers that skip the version field call after_version, so their first read is at
  // field 2.
  std::size_t i_ = 1;  // field 0 is the message id
  std::string_view what_;
};

// Most messages carry a version field after their id, which nothing here depends on.
Cursor after_version(std::span<const std::string_view> fields, std::string_view what) {
  Cursor c(fields, what);
  c.skip();
  return c;
}

// MARKET_DEPTH and MARKET_DEPTH_L2 differ only in the market maker and the smart-depth flag.
DepthRow depth_row(Cursor& c, bool with_market_maker) {
  DepthRow r;
  r.id = c.i32();
  r.position = c.i32();
  if (with_market_maker) r.market_maker = c.str();
  r.operation = c.i32();
  r.side = c.i32();
  r.price = c.f64();
  r.size = c.decimal();
  if (with_market_maker && c.more()) r.smart_depth = c.i32() > 0;
  return r;
}

// The request id and tick type that lead every tick message.
template <class Tick>
Tick tick_head(Cursor& c) {
  Tick t;
  t.id = c.i32();
  t.tick_type = c.i32();
  return t;
}

// From server version 164 there is no version field, so the id is field 1; below it the id is
// field 2, matching id_position. The skip counts must match the server's field order for the
// version, or every later field is read from the wrong place.
ContractData contract_data(Cursor& c, int sv) {
  ContractData d;
  if (sv < kSvSizeRules) c.skip();  // version
  d.id = c.i32();
  d.symbol = c.str();
  c.skip(2);                              // secType, lastTradeDateOrContractMonth
  if (sv >= kSvLastTradeDate) c.skip();   // lastTradeDate
  c.skip(8);                              // strike, right, exchange, currency, localSymbol, marketName, tradingClass, conId
  c.skip();                               // minTick
  if (sv >= kSvMdSizeMultiplier && sv < kSvSizeRules) c.skip();  // mdSizeMultiplier
  c.skip(5);                              // multiplier, orderTypes, validExchanges, priceMagnifier, underConId
  d.long_name = c.str();
  if (sv >= kSvEncodeAscii7) d.long_name = unescape_unicode(d.long_name);
  c.skip(2);                              // primaryExchange, contractMonth
  d.industry = c.str();
  d.category = c.str();
  return d;
}

// Each case reads only the leading fields it needs; fields past them are ignored.
Message decode_checked(std::span<const std::string_view> fields, int sv, int msg_id) {
  switch (static_cast<InId>(msg_id)) {
    case InId::ErrMsg: {
      auto c = after_version(fields, "error message");
      ErrorMessage e;
      e.id = c.i32();
      e.code = c.i32();
      e.text = c.str();
      if (sv >= kSvEncodeAscii7) e.text = unescape_unicode(e.text);
      return e;
    }
    case InId::NextValidId:
      return NextValidId{after_version(fields, "next valid id").i64()};
    case InId::MarketDepth: {
      auto c = after_version(fields, "market depth");
      return depth_row(c, false);
    }
    case InId::MarketDepthL2: {
      auto c = after_version(fields, "market depth L2");
      return depth_row(c, true);
    }
    case InId::TickPrice: {
      auto c = after_version(fields, "tick price");
      auto t = tick_head<TickPrice>(c);
      t.price = c.f64();
      t.size = c.decimal();
      return t;
    }
    case InId::TickSize: {
      auto c = after_version(fields, "tick size");
      auto t = tick_head<TickSize>(c);
      t.size = c.decimal();
      return t;
    }
    case InId::TickGeneric: {
      auto c = after_version(fields, "tick generic");
      auto t = tick_head<TickGeneric>(c);
      t.value = c.f64();
      return t;
    }
    case InId::TickString: {
      auto c = after_version(fields, "tick string");
      auto t = tick_head<TickString>(c);
      t.value = c.str();
      return t;
    }
    case InId::TickByTick: {
      Cursor c(fields, "tick-by-tick");
      const int id = c.i32();
      const int type = c.i32();
      // Tick types other than 1 and 2 are passed on as OtherForRequest, which the trade stream
      // skips.
      if (type != 1 && type != 2) return OtherForRequest{id, msg_id};
      TickByTickTrade t;
      t.id = id;
      t.tick_type = type;
      t.time = c.i64();
      t.price = c.f64();
      t.size = c.decimal();
      c.skip();  // attribute mask
      t.exchange = c.str();
      t.special_conditions = c.str();
      return t;
    }
    case InId::ContractData: {
      Cursor c(fields, "contract data");
      return contract_data(c, sv);
    }
    case InId::ContractDataEnd:
      return ContractDataEnd{after_version(fields, "contract data end").i32()};
    case InId::MarketDataType:
      return OtherForRequest{after_version(fields, "market data type").i32(), msg_id};
    case InId::TickReqParams:
      // This message has no version field, so the id is field 1.
      return OtherForRequest{Cursor(fields, "tick parameters").i32(), msg_id};
    case InId::ManagedAccounts:
    default:
      return Unrouted{msg_id};
  }
}

// Where the request id sits, for naming the request of a message that fails to decode.
std::optional<int> id_position(int msg_id, int sv) {
  switch (static_cast<InId>(msg_id)) {
    case InId::ErrMsg:
    case InId::MarketDepth:
    case InId::MarketDepthL2:
    case InId::TickPrice:
    case InId::TickSize:
    case InId::TickGeneric:
    case InId::TickString:
    case InId::ContractDataEnd:
    case InId::MarketDataType:
      return 2;
    case InId::TickByTick:
    case InId::TickReqParams:
      return 1;
    case InId::ContractData:
      return sv < kSvSizeRules ? 2 : 1;
    default:
      return std::nullopt;
  }
}

// A field holding a 32-bit id; unlike elsewhere, the empty field does not read as 0 here.
std::optional<int> id_field(std::string_view field) {
  const auto v = parse_int(field);
  if (!v || field.empty() || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(*v);
}

}  // namespace

// A negative or non-numeric message id gives a Malformed with no request id, which the reader only
// logs.
Message decode(std::span<const std::string_view> fields, int server_version) {
  if (fields.empty()) return Malformed{std::nullopt, "empty message"};
  const auto msg_id = id_field(fields[0]);
  if (!msg_id || *msg_id < 0) return Malformed{std::nullopt, "message id is not a number"};
  try {
    return decode_checked(fields, server_version, *msg_id);
  } catch (const Fail& f) {
    Malformed m{std::nullopt, f.text};
    // The bounds check covers messages cut short before their id: a TickPrice of two fields has no
    // field 2, so its Malformed keeps no id.
    if (auto pos = id_position(*msg_id, server_version); pos && static_cast<std::size_t>(*pos) < fields.size()) {
      m.id = id_field(fields[*pos]);
    }
    return m;
  }
}

// Every alternative other than NextValidId and Unrouted must have an `id` member usable as
// optional<int>, or this fails to compile; a Malformed whose id was not found yields nullopt.
std::optional<int> request_id(const Message& m) {
  return std::visit(
      [](const auto& v) -> std::optional<int> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, NextValidId> || std::is_same_v<T, Unrouted>) {
          return std::nullopt;
        } else {
          return v.id;
        }
      },
      m);
}

}  // namespace orvanta::tws
