/*
 * Builds the relay's subscribe control messages as compact JSON through json_text, and turns each
 * one into a control-stream line with as_line.
 */
#include "orvanta/relay/control_lines.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "orvanta/json_text.hpp"

namespace orvanta::relay {
namespace {

std::string control_message(std::string_view action, const std::string& symbol) {
  // ordered_json writes its keys in insertion order, so "action" always comes before "symbol" in
  // the text.
  nlohmann::ordered_json j;
  j["action"] = action;
  j["symbol"] = symbol;
  return json_text(j);
}

}  // namespace

std::string subscribe_message(const std::string& symbol, bool level_one) {
  return control_message(level_one ? "subscribe_l1" : "subscribe", symbol);
}

std::string luld_subscribe_message(const std::string& symbol) { return control_message("subscribe_luld", symbol); }

std::string subscribe_line(const std::string& symbol, bool level_one) {
  return as_line(subscribe_message(symbol, level_one));
}

std::string luld_subscribe_line(const std::string& symbol) { return as_line(luld_subscribe_message(symbol)); }

}  // namespace orvanta::relay
