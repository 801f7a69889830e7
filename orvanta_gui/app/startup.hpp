#pragma once

// What start-up makes of its three sources: the command line, the settings file and the
// secret store. Pure functions, so the merge rules are tested without a window.

#include <cstdint>
#include <optional>
#include <string>

#include "orvanta/config.hpp"
#include "store/settings.hpp"

namespace orvanta_gui {

/// The values the setup hook receives.
struct StartupValues {
  AppSettings settings;
  std::optional<std::string> symbol;
  std::uint64_t depth = 0;
  std::int32_t ibkr_rows = 0;
  bool luld_enabled = false;

  bool operator==(const StartupValues&) const = default;
};

/// A saved field, present even when empty, wins over the command line; a stored key (an empty
/// one included) wins over the command line's key. The saved depth is taken unbounded. The
/// tunnel's broker host comes from the saved file only; the symbol, the broker rows and the
/// LULD switch from the command line only.
StartupValues merge_startup(const orvanta::Args& args, const SavedSettings& saved,
                            const std::optional<std::string>& stored_key);

/// The symbol to connect to at start-up: `clean_symbol` of the command line's, as the
/// `connect` command makes it; nothing when absent or blank.
std::optional<std::string> auto_connect_symbol(const std::optional<std::string>& symbol);

}  // namespace orvanta_gui
