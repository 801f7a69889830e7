// The JSON forms of the event payloads: keys in field order, null for absent values and for
// numbers that are not finite.

#include "core/events.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "support/app_recorder.hpp"

namespace orvanta_gui {
namespace {

// NaN and infinity are the non-finite inputs that every payload number must turn into JSON null,
// as the trade, LULD and depth cases below check.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One table row holds a label for failure output, the JSON that to_json produced while the table
// was built, and the exact text expected. They are compared as strings, so key order and the
// spelling of numbers both count.
struct Case {
  const char* what;
  std::string json;
  std::string expected;
};

// Every to_json call runs while the array is being built, so a serializer that throws fails the
// whole test before any comparison is made.
TEST(EventPayloads, JsonForms) {
  const Case cases[] = {
      {"connection status, connected",
       to_json(ConnectionStatusPayload{.connected = true, .symbol = "ABAT", .ibkr_rows = 10, .protocol = "quic"}),
       R"({"connected":true,"symbol":"ABAT","ibkr_rows":10,"protocol":"quic"})"},
      {"connection status before any connect", to_json(ConnectionStatusPayload{false, std::nullopt, -3, std::nullopt}),
       R"({"connected":false,"symbol":null,"ibkr_rows":-3,"protocol":null})"},
      {"company triple", to_json(CompanyInfoPayload{"Acme \"Corp\"", "Tools", "Hardware"}),
       R"({"long_name":"Acme \"Corp\"","industry":"Tools","category":"Hardware"})"},
      {"company triple of empty texts", to_json(CompanyInfoPayload{}),
       R"({"long_name":"","industry":"","category":""})"},
      {"trade", to_json(TradeUpdatePayload{"09:30:00.125", 187.25, 300, "ARCA"}),
       R"({"time":"09:30:00.125","price":187.25,"size":300,"exchange":"ARCA"})"},
      {"trade with NaN price and no exchange", to_json(TradeUpdatePayload{"t", kNaN, -5, ""}),
       R"({"time":"t","price":null,"size":-5,"exchange":""})"},
      {"LULD status", to_json(LuldConnectionStatusPayload{.connected = true}), R"({"connected":true})"},
      {"LULD band", to_json(LuldUpdatePayload{"ABAT", 5.5, 4.5, std::nullopt}),
       R"({"symbol":"ABAT","limit_up":5.5,"limit_down":4.5,"indicator":null})"},
      {"LULD band, infinite limits", to_json(LuldUpdatePayload{"X", kInf, -kInf, std::nullopt}),
       R"({"symbol":"X","limit_up":null,"limit_down":null,"indicator":null})"},
      {"status text with a quote and a line break", to_json(std::string_view("halted \"LULD\"\nresume 10:05")),
       R"("halted \"LULD\"\nresume 10:05")"},
      {"empty status text", to_json(std::string_view("")), R"("")"},
      {"invalid UTF-8 is replaced, not fatal", to_json(std::string_view("a\xff")), "\"a\xEF\xBF\xBD\""},
  };
  // Exact string equality is what pins down field order and the escaping of quotes, line breaks
  // and invalid bytes; the label tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(c.json, c.expected) << c.what;
}

TEST(EventPayloads, DepthUpdateKeysInOrderWithNulls) {
  DepthUpdatePayload p;
  p.bids.push_back({.price = 10.5, .total_size = 700, .exchanges = {{"X", 500}, {"Y", 200}}});
  // An ask at an infinite price still keeps its size and exchanges; only the price becomes null,
  // so one bad number does not drop the level.
  p.asks.push_back({.price = kInf, .total_size = 1, .exchanges = {{"Z", 1}}});
  // The expected text puts spread before best_bid although spread is assigned later, so keys
  // follow the payload's field order, not the order of assignment.
  p.best_bid = 10.5;
  p.best_ask = kInf;
  p.spread = kInf;
  p.update_count = 42;
  // A whole double such as 700.0 is written with its ".0", while integer fields such as
  // update_count are written bare.
  p.pressure = 700.0;
  p.cum100 = 0.5;
  p.cum20 = 0.25;
  p.cum5 = kNaN;
  p.upticks = 3;
  p.downticks = 1;
  p.total_volume = 1500.5;
  p.vwap = 12.25;
  EXPECT_EQ(to_json(p),
            R"({"bids":[{"price":10.5,"total_size":700,"exchanges":[["X",500],["Y",200]]}],)"
            R"("asks":[{"price":null,"total_size":1,"exchanges":[["Z",1]]}],)"
            R"("spread":null,"best_bid":10.5,"best_ask":null,"update_count":42,"pressure":700.0,)"
            R"("pressure_z":null,"cum100":0.5,"cum20":0.25,"cum5":null,"upticks":3,"downticks":1,)"
            R"("total_volume":1500.5,"vwap":12.25})");
  // The defaults are mixed: pressure is 1.0, spread, best_bid, best_ask and pressure_z are null,
  // and the cum figures and totals are 0.0.
  EXPECT_EQ(to_json(DepthUpdatePayload{}),
            R"({"bids":[],"asks":[],"spread":null,"best_bid":null,"best_ask":null,"update_count":0,)"
            R"("pressure":1.0,"pressure_z":null,"cum100":0.0,"cum20":0.0,"cum5":0.0,"upticks":0,)"
            R"("downticks":0,"total_volume":0.0,"vwap":0.0})");
}

TEST(EventPayloads, SharedEmittersUseTheirEventNames) {
  test_support::RecorderApp app;
  EXPECT_TRUE(emit_connection_status(app, {.connected = true, .symbol = "A", .ibkr_rows = 1, .protocol = "ws"}));
  EXPECT_TRUE(emit_luld_connection_status(app, false));
  // With emits set to fail, emit returns false, but the recorder still keeps the event, which is
  // why three events are expected and not two.
  app.fail_emits(true);
  // A plain std::string payload is serialized as a JSON string, which gives the quoted "x" checked
  // below.
  EXPECT_FALSE(emit(app, event::kDepthStatus, std::string("x")));
  auto events = app.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "connection-status");
  EXPECT_EQ(events[0].payload, R"({"connected":true,"symbol":"A","ibkr_rows":1,"protocol":"ws"})");
  EXPECT_EQ(events[1].name, "luld-connection-status");
  EXPECT_EQ(events[1].payload, R"({"connected":false})");
  EXPECT_EQ(events[2].name, "depth-status");
  EXPECT_EQ(events[2].payload, R"("x")");
}

}  // namespace
}  // namespace orvanta_gui
