// The settings file reader on arbitrary text. Besides the sanitizers' checks: a record that
// parses renders to a text (its strings came through the JSON reader, so they are UTF-8), that
// text parses back to the same record with the key left out (the file never holds it), and
// rendering is stable.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/settings_text.hpp"

using orvanta_gui::parse_settings;
using orvanta_gui::settings_text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = parse_settings(text);
  if (!record) return 0;
  auto rendered = settings_text(*record);
  if (!rendered) std::abort();
  auto again = parse_settings(*rendered);
  if (!again) std::abort();
  auto expected = *record;
  expected.api_key.reset();
  if (!(*again == expected)) std::abort();
  if (settings_text(*again) != rendered) std::abort();
  return 0;
}
