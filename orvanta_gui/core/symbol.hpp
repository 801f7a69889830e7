#pragma once

// The one rule that turns typed or given text into a symbol, shared by the `connect` command
// and the start-up auto-connect so both subscribe the same letters.

#include <string>
#include <string_view>

namespace orvanta_gui {

/// `text` without Unicode White_Space at either end, upper-cased by Unicode's full mappings
/// whatever the process locale (no Turkic or Lithuanian rules: "msi" is "MSI" everywhere).
/// Bytes that are not UTF-8 become U+FFFD. Empty when nothing but white space is left.
std::string clean_symbol(std::string_view text);

}  // namespace orvanta_gui
