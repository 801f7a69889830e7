#pragma once

// Control lines on a QUIC link: the reply-line reader and the API-key authentication.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "orvanta/error.hpp"
#include "orvanta/quic/connection.hpp"
#include "orvanta/quic/line_framing.hpp"
#include "orvanta/rt/asio.hpp"

namespace orvanta::quic {

/// Checks that `bytes` are UTF-8.
Result<void> check_utf8(std::string_view bytes);

/// Reads one newline-terminated line, one byte at a time so that nothing after the newline is
/// consumed. The newline is dropped; a carriage return before it stays. `Stream` offers
/// `read_exact(std::span<std::uint8_t>) -> Awaitable<Result<void>>`.
template <class Stream>
rt::Awaitable<Result<std::string>> read_line(Stream& stream) {
  LineFramer framer;
  for (;;) {
    std::uint8_t byte = 0;
    auto got = co_await stream.read_exact(std::span(&byte, 1));
    if (!got) co_return fail(fmt::format("read_line failed: {}", got.error().text));
    switch (framer.push(byte)) {
      case LineStep::more:
        break;
      case LineStep::too_large:
        co_return fail("Response too large");
      case LineStep::done:
        if (auto ok = check_utf8(framer.line()); !ok) co_return std::unexpected(ok.error());
        co_return std::move(framer.line());
    }
  }
}

/// The authentication line, newline included: {"action":"auth","api_key":"..."}.
std::string auth_line(const std::optional<std::string>& api_key);

/// `text` with every occurrence of `api_key` replaced by "***": a server's reply ends up in error
/// texts, and should it quote the key back, the key still stays out of the log.
std::string without_key(std::string text, std::string_view api_key);

/// Writes the authentication line on `stream` and reads the reply; a refusal fails with
/// `rejected` followed by the reply without the key ("QUIC auth failed: " for the relay link).
rt::Awaitable<Result<void>> authenticate(BiStream& stream, const std::optional<std::string>& api_key,
                                         std::string_view rejected);

/// Application error code and reason of the orderly close.
constexpr std::uint64_t kShutdownCode = 0;
constexpr std::string_view kShutdownReason = "shutdown";

inline void close_shutdown(Connection& conn) { conn.close(kShutdownCode, kShutdownReason); }

}  // namespace orvanta::quic
