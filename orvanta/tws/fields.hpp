#pragma once

// Reading the fields of one TWS payload: NUL-terminated texts holding numbers and strings.
// Kept free of std::expected so the decoder also builds with the fuzzing compiler.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::tws {

/// Splits a payload into its fields; the empty piece after the last NUL is not a field.
/// A payload whose last byte is not NUL still yields its trailing text as a field.
std::vector<std::string_view> split_fields(std::string_view payload);

/// Field values as the gateway sends them. An empty field reads as 0 for numbers.
std::optional<std::int64_t> parse_int(std::string_view field);
std::optional<double> parse_double(std::string_view field);
/// A size ("Decimal" on the wire): the unset markers and the empty field give NaN, which the
/// feeds turn into size 0.
std::optional<double> parse_decimal(std::string_view field);
/// Turns "\uXXXX" escapes into UTF-8; anything else is kept as it is.
std::string unescape_unicode(std::string_view text);

}  // namespace orvanta::tws
