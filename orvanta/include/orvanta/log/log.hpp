#pragma once

// One text line per event on standard output:
//   2026-12-15T08:30:00.123456Z  INFO orvanta::ws_client: message
// The target is the module path of the emitting code (its C++ namespace).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "orvanta/error.hpp"

namespace orvanta::log {

enum class Level : std::uint8_t { trace, debug, info, warn, error };

/// Colours are on unless NO_COLOR holds a non-empty, valid UTF-8 value.
bool colors_from_env();
bool colors_from_value(const char* no_color);

/// Installs the process-wide logger (INFO and above, on standard output). Fails when one is
/// installed already.
Result<void> install(bool colors);

/// True when an event at this level reaches at least one output; cheap, so disabled debug
/// lines cost no formatting.
bool enabled(Level level) noexcept;

/// Writes one event. Control characters in `message` (C0, DEL, C1) and bytes that are not UTF-8
/// are written as visible escapes ("\n", "\u{1b}", "\x{ff}"), so a message stays on its line
/// and never drives the terminal; the target is written as given.
void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void emit(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (enabled(level)) write(level, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) { emit(Level::trace, target, f, std::forward<A>(a)...); }
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) { emit(Level::debug, target, f, std::forward<A>(a)...); }
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) { emit(Level::info, target, f, std::forward<A>(a)...); }
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) { emit(Level::warn, target, f, std::forward<A>(a)...); }
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) { emit(Level::error, target, f, std::forward<A>(a)...); }

}  // namespace orvanta::log
