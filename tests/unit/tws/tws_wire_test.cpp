/*
 * Checks the TWS wire layer: the handshake bytes, length-prefixed framing through FrameReader with
 * its size and field-count limits, parsing of single field values, the field lists of outgoing
 * requests at several server versions, and decoding of incoming messages into typed variants.
 * Incoming test payloads are built from field lists by ending each field with a NUL, split back
 * into views with split_fields, and handed to decode with a server version that defaults to 187.
 * Input that cannot be read is expected to come back as a Malformed alternative, carrying the
 * request id when one is readable.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/tws/messages.hpp"
#include "orvanta/tws/requests.hpp"
#include "orvanta/tws/wire.hpp"

namespace tws = orvanta::tws;
using Fields = std::vector<std::string>;

namespace {

// Every field gets its own NUL terminator, the last one included, so {"9", "1"} becomes "9\0"
// "1\0" (4 bytes), the same payload shape that encode_message puts inside a frame.
std::string payload_of(const Fields& f) {
  std::string p;
  for (const auto& x : f) p += x + '\0';
  return p;
}

// p is held in this frame while decode reads the views that split_fields made into it; sv defaults
// to 187, the layout most vectors below are written for.
tws::Message decode(const Fields& f, int sv = 187) {
  const auto p = payload_of(f);
  const auto views = tws::split_fields(p);
  return tws::decode(views, sv);
}

TEST(TwsWire, HandshakeAndFramingBytes) {
  // The 17 expected bytes are "API" and a NUL, a 4-byte big-endian length of 9, then the 9 bytes
  // of version range text: 3 + 1 + 4 + 9.
  EXPECT_EQ(tws::encode_handshake(), std::string("API\0\0\0\0\x09v100..187", 17));
  const Fields start = tws::start_api(0);
  // start_api(0) gives the fields "71", "2", "0" and an empty one; with their NULs that is 3 + 2 +
  // 2 + 1 = 8 payload bytes, so the frame is the length 8 in four big-endian bytes followed by
  // those 8.
  EXPECT_EQ(tws::encode_message(start), std::string("\0\0\0\x08" "71\0" "2\0" "0\0" "\0", 12));
}

TEST(TwsWire, FrameReaderCutsPartialAndJoinedFramesAndRefusesHugeLengths) {
  // Two frames sent back to back, so the feeds below can split one mid-header and join the tail of
  // one to the head of the next.
  const auto a = tws::encode_message(Fields{"9", "1", "1"});
  const auto b = tws::encode_message(Fields{"52", "1", "7"});
  tws::FrameReader r;
  const std::string both = a + b;
  r.feed(both.substr(0, 3));
  // With only 3 of the 4 header bytes buffered, next succeeds but holds no frame: waiting for
  // bytes is not an error.
  EXPECT_FALSE(r.next().value());
  r.feed(both.substr(3, a.size()));  // the rest of a and the first byte of b
  auto first = r.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, payload_of({"9", "1", "1"}));
  // The single byte of b now buffered is less than its header, so again no frame and no error.
  EXPECT_FALSE(r.next().value());
  r.feed(both.substr(3 + a.size()));
  // The two value() calls unwrap the success layer and then the presence layer; either being empty
  // throws and fails the test.
  EXPECT_EQ(r.next().value().value(), payload_of({"52", "1", "7"}));

  tws::FrameReader big;
  big.feed(std::string("\x01\x00\x00\x00", 4));  // 16 MiB: one beyond the limit
  // An oversized length is refused as an error from the header alone, before any payload arrives.
  EXPECT_FALSE(big.next().has_value());
  tws::FrameReader max;
  max.feed(std::string("\x00\xFF\xFF\xFF", 4));
  EXPECT_FALSE(max.next().value());  // allowed, waits for the bytes
}

// Each field costs a view far larger than its NUL: a payload of more fields than the limit is
// refused like an oversized one, before a byte of it is copied out.
TEST(TwsWire, FrameReaderRefusesMoreFieldsThanTheLimit) {
  const std::size_t max = tws::kMaxFields;
  struct Case {
    std::string payload;
    std::optional<std::size_t> fields;  // nothing: refused
  };
  // The cases walk the boundary: max NULs give max empty fields; max - 1 NULs plus a trailing
  // non-NUL byte also give max; one more byte or one more NUL is refused; the last case carries as
  // many NULs as the largest payload.
  const std::vector<Case> cases = {
      {std::string(max, '\0'), max},
      {std::string(max - 1, '\0') + "x", max},  // the text after the last NUL is a field too
      {std::string(max, '\0') + "x", std::nullopt},
      {std::string(max + 1, '\0'), std::nullopt},
      {std::string(tws::kMaxPayload, '\0'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.size());
    tws::FrameReader r;
    const std::size_t n = c.payload.size();
    // Writes the 4-byte big-endian length by hand; each static_cast<char> keeps the low byte of
    // its shift, so n = 0x010203 gives the bytes 00 01 02 03.
    r.feed(std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)});
    r.feed(c.payload);
    auto got = r.next();
    if (c.fields) {
      ASSERT_TRUE(got && *got);
      EXPECT_EQ(tws::split_fields(**got).size(), *c.fields);
    } else {
      ASSERT_FALSE(got.has_value());
      // The expected count is one field per NUL plus one when text follows the last NUL, so max
      // NULs followed by "x" counts max + 1.
      const std::size_t counted = static_cast<std::size_t>(std::count(c.payload.begin(), c.payload.end(), '\0')) +
                                  (c.payload.back() != '\0' ? 1 : 0);
      EXPECT_EQ(got.error().text, "message of " + std::to_string(counted) + " fields exceeds the limit of " +
                                      std::to_string(max) + " fields");
    }
  }
}

TEST(TwsWire, FieldValues) {
  // An empty field reads as zero rather than failing, while any stray character, a leading blank
  // included, makes the parse fail.
  EXPECT_EQ(tws::parse_int(""), 0);
  EXPECT_EQ(tws::parse_int("-17"), -17);
  EXPECT_FALSE(tws::parse_int("1x"));
  EXPECT_FALSE(tws::parse_int(" 1"));
  EXPECT_EQ(tws::parse_double("185.49"), 185.49);
  EXPECT_TRUE(std::isinf(*tws::parse_double("Infinity")));
  EXPECT_FALSE(tws::parse_double("abc"));
  EXPECT_EQ(tws::parse_decimal("0.0001"), 0.0001);
  // The unset markers: the empty field, the 32-bit and 64-bit integer limits and the largest
  // double; each reads as NaN, not as its number.
  for (const char* unset : {"", "2147483647", "9223372036854775807", "-9223372036854775808", "1.7976931348623157E308"}) {
    EXPECT_TRUE(std::isnan(*tws::parse_decimal(unset))) << unset;
  }
  EXPECT_EQ(tws::unescape_unicode("caf\\u00e9 \\ud83d\\ude00 \\u12 \\x"), "caf\xC3\xA9 \xF0\x9F\x98\x80 \\u12 \\x");
  // A lone high surrogate becomes the three bytes of U+FFFD and the text after it is kept.
  EXPECT_EQ(tws::unescape_unicode("\\ud800x"), "\xEF\xBF\xBDx");
  const std::string raw("a\0\0b", 4);
  const auto f = tws::split_fields(raw);
  // Two NULs in a row yield an empty field, and the "b" after the last NUL is a field of its own.
  EXPECT_EQ(f, (std::vector<std::string_view>{"a", "", "b"}));
}

// The outgoing requests, field by field, as the official client writes them at version 187.
TEST(TwsWire, RequestFields) {
  const auto c = tws::stock_contract("AAPL");
  // The depth and tick-by-tick builders return a result to unwrap because some versions refuse
  // them; req_mkt_data and req_contract_details return the list directly.
  EXPECT_EQ(tws::req_mkt_depth(187, 1001, c, 10, true).value(),
            (Fields{"10", "5", "1001", "0", "AAPL", "STK", "", "0.0", "", "", "SMART", "", "USD", "", "", "10", "1", ""}));
  EXPECT_EQ(tws::req_tick_by_tick(187, 1002, c, "AllLast", 0, false).value(),
            (Fields{"97", "1002", "0", "AAPL", "STK", "", "0.0", "", "", "SMART", "", "USD", "", "", "AllLast", "0", "0"}));
  EXPECT_EQ(tws::req_mkt_data(187, 1003, c, "233", false, false),
            (Fields{"1", "11", "1003", "0", "AAPL", "STK", "", "0.0", "", "", "SMART", "", "USD", "", "", "0", "233", "0",
                    "0", ""}));
  EXPECT_EQ(tws::req_contract_details(187, 1004, c),
            (Fields{"9", "8", "1004", "0", "AAPL", "STK", "", "0.0", "", "", "SMART", "", "USD", "", "", "0", "", "", ""}));
  // At 175 the contract-details request has 18 fields, one fewer than the 19 written at 187.
  EXPECT_EQ(tws::req_contract_details(175, 1004, c).size(), 18u);
  EXPECT_EQ(tws::cancel_mkt_depth(187, 1001, true), (Fields{"11", "1", "1001", "1"}));
  EXPECT_EQ(tws::cancel_tick_by_tick(1002), (Fields{"98", "1002"}));
  EXPECT_EQ(tws::cancel_mkt_data(1003), (Fields{"2", "2", "1003"}));
  // Gates of older gateways.
  EXPECT_EQ(tws::req_mkt_depth(148, 1, c, 10, true).value().size(), 17u);  // no primary exchange
  EXPECT_FALSE(tws::req_mkt_depth(145, 1, c, 10, true));                    // no smart depth
  // Without smart depth the same version is accepted, 16 fields against 18 at 187.
  EXPECT_EQ(tws::req_mkt_depth(145, 1, c, 10, false).value().size(), 16u);
  EXPECT_FALSE(tws::req_tick_by_tick(136, 1, c, "AllLast", 0, false));
}

TEST(TwsDecoder, IncomingTestVectors) {
  {
    // Message 13 carries a market-maker field ahead of the side; its row here ends with the
    // smart-depth flag set.
    auto m = std::get<tws::DepthRow>(decode({"13", "1", "1001", "0", "NSDQ", "0", "1", "185.5", "300", "1"}));
    EXPECT_EQ(m.id, 1001);
    EXPECT_EQ(m.market_maker, "NSDQ");
    EXPECT_EQ(m.side, 1);
    EXPECT_EQ(m.price, 185.5);
    EXPECT_EQ(m.size, 300);
    EXPECT_TRUE(m.smart_depth);
    // Older gateways end the row before the smart-depth flag.
    EXPECT_FALSE(std::get<tws::DepthRow>(decode({"13", "1", "1001", "0", "NSDQ", "0", "1", "185.5", "300"})).smart_depth);
  }
  {
    // Message 12 has no market-maker field, so market_maker stays an empty optional.
    auto m = std::get<tws::DepthRow>(decode({"12", "1", "1001", "3", "2", "0", "185.49", "100"}));
    EXPECT_FALSE(m.market_maker);  // a plain row
    EXPECT_FALSE(m.smart_depth);
    EXPECT_EQ(m.position, 3);
    EXPECT_EQ(m.operation, 2);
    EXPECT_EQ(m.side, 0);
    EXPECT_EQ(m.size, 100);
  }
  {
    auto m = std::get<tws::ErrorMessage>(decode({"4", "2", "1001", "2152", "Exchanges - Depth: x", ""}));
    EXPECT_EQ(m.id, 1001);
    EXPECT_EQ(m.code, 2152);
    EXPECT_EQ(m.text, "Exchanges - Depth: x");
  }
  {
    auto m = std::get<tws::TickByTickTrade>(decode({"99", "1002", "2", "1700000000", "185.5", "100", "2", "NASDAQ", " I"}));
    EXPECT_EQ(m.time, 1700000000);
    EXPECT_EQ(m.price, 185.5);
    EXPECT_EQ(m.exchange, "NASDAQ");
  }
  // A tick size arrives as text and is held as a double.
  EXPECT_EQ(std::get<tws::TickSize>(decode({"2", "6", "1003", "8", "1234567"})).size, 1234567.0);
  // Every unset size marker reads as unset in the rows and trades that carry a size.
  for (const char* unset : {"", "2147483647", "9223372036854775807", "-9223372036854775808", "1.7976931348623157E308"}) {
    EXPECT_TRUE(std::isnan(std::get<tws::DepthRow>(decode({"12", "1", "1001", "0", "0", "1", "185.49", unset})).size))
        << unset;
    EXPECT_TRUE(std::isnan(
        std::get<tws::TickByTickTrade>(decode({"99", "1002", "1", "1700000000", "185.5", unset, "0", "NASDAQ", ""})).size))
        << unset;
  }
  // One above the 64-bit minimum is an ordinary value, not a marker, so it survives as a (rounded)
  // double.
  EXPECT_EQ(std::get<tws::DepthRow>(decode({"12", "1", "1001", "0", "0", "1", "185.49", "-9223372036854775807"})).size,
            -9223372036854775807.0);
  EXPECT_EQ(std::get<tws::TickString>(decode({"46", "6", "1003", "48", "185.50;100;1;2;185.4321;true"})).tick_type, 48);
  EXPECT_EQ(std::get<tws::TickPrice>(decode({"1", "6", "1003", "1", "185.49", "200", "1"})).price, 185.49);
  // Message 81 carries the request id in its second field, message 58 after a version in its
  // third; both are read only for that id.
  EXPECT_EQ(std::get<tws::OtherForRequest>(decode({"81", "1003", "0.01", "9c0001", "3"})).id, 1003);
  EXPECT_EQ(std::get<tws::OtherForRequest>(decode({"58", "1", "1003", "1"})).id, 1003);
  EXPECT_EQ(std::get<tws::ContractDataEnd>(decode({"52", "1", "1004"})).id, 1004);
  // A message naming no request, and one of unknown type, both decode as Unrouted rather than
  // Malformed.
  EXPECT_TRUE(std::holds_alternative<tws::Unrouted>(decode({"15", "1", "DU1"})));
  EXPECT_TRUE(std::holds_alternative<tws::Unrouted>(decode({"777", "x"})));
  EXPECT_EQ(std::get<tws::NextValidId>(decode({"9", "1", "42"})).order_id, 42);
}

TEST(TwsDecoder, ContractDataAtEachLayout) {
  // A complete contract-details row at version 187, from which the older layouts below are derived
  // by editing fields in place.
  const Fields at187{"10", "1004", "AAPL", "STK", "", "", "0", "", "SMART", "USD", "AAPL", "NMS", "NMS", "265598",
                     "0.01", "", "ACTIVETIM,LMT,MKT", "SMART,NASDAQ,ARCA", "1", "0", "APPLE INC", "NASDAQ", "",
                     "Technology", "Computers", "Computers", "US/Eastern", "20250324:0400-20250324:2000",
                     "20250324:0930-20250324:1600", "", "", "1", "ISIN", "US0378331005", "1", "", "", "26,26", "",
                     "COMMON", "0.0001", "0.0001", "100", "0"};
  auto d = std::get<tws::ContractData>(decode(at187));
  EXPECT_EQ(d.id, 1004);
  EXPECT_EQ(d.long_name, "APPLE INC");
  EXPECT_EQ(d.industry, "Technology");
  EXPECT_EQ(d.category, "Computers");

  // Before 182 there is no lastTradeDate; before 164 a version leads and mdSizeMultiplier follows minTick.
  Fields at176 = at187;
  // Index 5 holds lastTradeDate, the field absent before 182.
  at176.erase(at176.begin() + 5);
  EXPECT_EQ(std::get<tws::ContractData>(decode(at176, 176)).industry, "Technology");
  Fields at160 = at176;
  // The leading version goes right after the message type, shifting every later field by one.
  at160.insert(at160.begin() + 1, "8");
  // After that shift minTick ("0.01") sits at index 14, so index 15 places mdSizeMultiplier right
  // after it.
  at160.insert(at160.begin() + 15, "1");
  auto old = std::get<tws::ContractData>(decode(at160, 160));
  EXPECT_EQ(old.id, 1004);
  EXPECT_EQ(old.long_name, "APPLE INC");
  EXPECT_EQ(old.category, "Computers");

  Fields escaped = at187;
  // Index 20 is the long name, so escapes in that field must come out as UTF-8.
  escaped[20] = "Soci\\u00e9t\\u00e9";
  EXPECT_EQ(std::get<tws::ContractData>(decode(escaped)).long_name, "Soci\xC3\xA9t\xC3\xA9");
}

// A message that cannot be read names its request when its id is readable, and never throws.
TEST(TwsDecoder, MalformedMessages) {
  struct Case {
    Fields fields;
    std::optional<int> id;
  };
  // Each case fails at a different point of reading; the id is expected only where it parses as a
  // 32-bit integer.
  const std::vector<Case> cases{
      {{"12", "1", "1001", "0", "0", "1", "abc", "100"}, 1001},  // price not a number
      {{"12", "1", "1001", "0"}, 1001},                          // truncated
      {{"99", "1002", "2", "17x"}, 1002},
      {{"10", "1004", "AAPL"}, 1004},
      {{"46", "6", "zz", "48", "x"}, std::nullopt},  // no readable id
      {{"4", "2"}, std::nullopt},
      {{"x1"}, std::nullopt},
      {{""}, std::nullopt},
      {{"12", "1", "99999999999", "0", "0", "1", "1", "1"}, std::nullopt},  // id beyond 32 bits
  };
  // The id is checked twice: on the Malformed value and through request_id, which must read it
  // from the variant the same way.
  for (const auto& c : cases) {
    auto m = decode(c.fields);
    ASSERT_TRUE(std::holds_alternative<tws::Malformed>(m)) << c.fields[0];
    EXPECT_EQ(std::get<tws::Malformed>(m).id, c.id) << c.fields[0];
    EXPECT_EQ(tws::request_id(m), c.id);
  }
  // An empty field list, with no message type at all, also decodes as Malformed.
  const std::vector<std::string_view> none;
  EXPECT_TRUE(std::holds_alternative<tws::Malformed>(tws::decode(none, 187)));
}

}  // namespace
