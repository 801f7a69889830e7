// The broker's incoming-message decoder on arbitrary payloads: it must never crash, read out of
// bounds or throw, whatever the gateway sends. The first byte picks the server version.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "orvanta/tws/fields.hpp"
#include "orvanta/tws/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int server_version = 100 + data[0] % 88;  // 100..187, the range we accept
  const std::string_view payload(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto fields = orvanta::tws::split_fields(payload);
  const auto message = orvanta::tws::decode(fields, server_version);
  (void)orvanta::tws::request_id(message);
  return 0;
}
