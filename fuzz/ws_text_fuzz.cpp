// The WebSocket client's reading of the relay's text frames on arbitrary text, held to what the
// JSON library's own document reader makes of the same text: not JSON exactly when it fails,
// and Ping or Status exactly when the document is an object whose "type" is that text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvanta/relay/ws_text.hpp"

using orvanta::ws_client::TextKind;

namespace {

TextKind reference(std::string_view text) {
  const auto doc = nlohmann::json::parse(text, nullptr, false, false);
  if (doc.is_discarded()) return TextKind::NotJson;
  if (!doc.is_object()) return TextKind::Other;
  const auto type = doc.find("type");
  if (type == doc.end() || !type->is_string()) return TextKind::Other;
  if (*type == "Ping") return TextKind::Ping;
  if (*type == "Status") return TextKind::Status;
  return TextKind::Other;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (orvanta::ws_client::classify_text(text) != reference(text)) std::abort();
  return 0;
}
