#pragma once

#include <string_view>

namespace orvanta {

/// The build stamp: the version number, a blank and eight lower-case hexadecimal digits of the
/// commit in parentheses, e.g. "0.1.0 (1a2b3c4d)"; "00000000" outside a git checkout.
std::string_view build_stamp() noexcept;

/// The relay server's host that the default relay and tunnel URLs are made from.
std::string_view relay_host() noexcept;

}  // namespace orvanta
