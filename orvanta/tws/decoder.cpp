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
constexpr int kSvMdSizeMultiplier = 110;

struct Fail {
  std::string text;
};

// Reads the fields in order; the first bad or missing field ends the message.
class Cursor {
 public:
  Cursor(std::span<const std::string_view> f, std::string_view what) : f_(f), what_(what) {}

  std::string_view text() {
    if (i_ >= f_.size()) throw Fail{fmt::format("{}: truncated after {} fields", what_, f_.size())};
    return f_[i_++];
  }
  void skip(std::size_t n = 1) {
    for (std::size_t k = 0; k < n; ++k) text();
  }
  int i32() {
    const auto pos = i_;
    auto v = parse_int(text());
    if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) {
      throw Fail{fmt::format("{}: field {} is not a number", what_, pos)};
    }
    return static_cast<int>(*v);
  }
  std::int64_t i64() {
    const auto pos = i_;
    auto v = parse_int(text());
    if (!v) throw Fail{fmt::format("{}: field {} is not a number", what_, pos)};
    return *v;
  }
  double f64() {
    const auto pos = i_;
    auto v = parse_double(text());
    if (!v) throw Fail{fmt::format("{}: field {} is not a number", what_, pos)};
    return *v;
  }
  double decimal() {
    const auto pos = i_;
    auto v = parse_decimal(text());
    if (!v) throw Fail{fmt::format("{}: field {} is not a number", what_, pos)};
    return *v;
  }
  std::string str() { return std::string(text()); }

 private:
  std::span<const std::string_view> f_;
  std::size_t i_ = 1;  // field 0 is the message id
  std::string_view what_;
};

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

Message decode_checked(std::span<const std::string_view> fields, int sv, int msg_id) {
  switch (static_cast<InId>(msg_id)) {
    case InId::ErrMsg: {
      Cursor c(fields, "error message");
      c.skip();  // version
      ErrorMessage e;
      e.id = c.i32();
      e.code = c.i32();
      e.text = c.str();
      if (sv >= kSvEncodeAscii7) e.text = unescape_unicode(e.text);
      return e;
    }
    case InId::NextValidId: {
      Cursor c(fields, "next valid id");
      c.skip();
      return NextValidId{c.i64()};
    }
    case InId::MarketDepth: {
      Cursor c(fields, "market depth");
      c.skip();
      DepthRow r;
      r.id = c.i32();
      r.position = c.i32();
      r.operation = c.i32();
      r.side = c.i32();
      r.price = c.f64();
      r.size = c.decimal();
      return r;
    }
    case InId::MarketDepthL2: {
      Cursor c(fields, "market depth L2");
      c.skip();
      DepthRowL2 r;
      r.id = c.i32();
      r.position = c.i32();
      r.market_maker = c.str();
      r.operation = c.i32();
      r.side = c.i32();
      r.price = c.f64();
      r.size = c.decimal();
      if (fields.size() > 9) r.smart_depth = c.i32() > 0;
      return r;
    }
    case InId::TickPrice: {
      Cursor c(fields, "tick price");
      c.skip();
      TickPrice t;
      t.id = c.i32();
      t.tick_type = c.i32();
      t.price = c.f64();
      t.size = c.decimal();
      return t;
    }
    case InId::TickSize: {
      Cursor c(fields, "tick size");
      c.skip();
      TickSize t;
      t.id = c.i32();
      t.tick_type = c.i32();
      t.size = c.decimal();
      return t;
    }
    case InId::TickGeneric: {
      Cursor c(fields, "tick generic");
      c.skip();
      TickGeneric t;
      t.id = c.i32();
      t.tick_type = c.i32();
      t.value = c.f64();
      return t;
    }
    case InId::TickString: {
      Cursor c(fields, "tick string");
      c.skip();
      TickString t;
      t.id = c.i32();
      t.tick_type = c.i32();
      t.value = c.str();
      return t;
    }
    case InId::TickByTick: {
      Cursor c(fields, "tick-by-tick");
      const int id = c.i32();
      const int type = c.i32();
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
    case InId::ContractDataEnd: {
      Cursor c(fields, "contract data end");
      c.skip();
      return ContractDataEnd{c.i32()};
    }
    case InId::MarketDataType: {
      Cursor c(fields, "market data type");
      c.skip();
      return OtherForRequest{c.i32(), msg_id};
    }
    case InId::TickReqParams: {
      Cursor c(fields, "tick parameters");
      return OtherForRequest{c.i32(), msg_id};
    }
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

}  // namespace

Message decode(std::span<const std::string_view> fields, int server_version) {
  if (fields.empty()) return Malformed{std::nullopt, "empty message"};
  const auto id = parse_int(fields[0]);
  if (!id || fields[0].empty() || *id < 0 || *id > std::numeric_limits<int>::max()) {
    return Malformed{std::nullopt, fmt::format("message id is not a number")};
  }
  const int msg_id = static_cast<int>(*id);
  try {
    return decode_checked(fields, server_version, msg_id);
  } catch (const Fail& f) {
    Malformed m{std::nullopt, f.text};
    if (auto pos = id_position(msg_id, server_version); pos && static_cast<std::size_t>(*pos) < fields.size()) {
      if (auto req = parse_int(fields[*pos]);
          req && !fields[*pos].empty() && *req >= std::numeric_limits<int>::min() &&
          *req <= std::numeric_limits<int>::max()) {
        m.id = static_cast<int>(*req);
      }
    }
    return m;
  }
}

std::optional<int> request_id(const Message& m) {
  return std::visit(
      [](const auto& v) -> std::optional<int> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, NextValidId> || std::is_same_v<T, Unrouted>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, Malformed>) {
          return v.id;
        } else {
          return v.id;
        }
      },
      m);
}

}  // namespace orvanta::tws
