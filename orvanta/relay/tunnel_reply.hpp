#pragma once

// The tunnel's service-reply rule on its own, free of the run time and of std::expected, so the
// fuzz build (clang with libstdc++ 12) can compile it.

#include <string_view>

namespace orvanta::tunnel_client::detail {

/// The word connected with its double quotes, anywhere in the reply line.
inline bool reply_opens_tunnel(std::string_view reply) {
  return reply.find("\"connected\"") != std::string_view::npos;
}

}  // namespace orvanta::tunnel_client::detail
