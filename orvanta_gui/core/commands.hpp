#pragma once

// The page's eleven commands behind the shell's command handler.

#include <cstdint>
#include <optional>
#include <string>

#include "core/app_handle.hpp"
#include "core/events.hpp"

namespace orvanta_gui {

/// The handler start-up registers with the shell. It answers `get_version` at once on the
/// calling thread; every other command runs as its own task on the run time and answers
/// through the invocation once, when it has finished. The state is the `AppState` registered
/// with the application. The handler owns the argument rules: the arguments are one JSON
/// object with exactly the command's camel-case keys; anything else, or a missing, unexpected,
/// null or mistyped key, is rejected before the command runs, with a text that names the
/// command (and the key) but never a value.
CommandHandler command_handler();

/// The result of `get_state`: the page's start-up snapshot, read at one moment.
struct StatePayload {
  std::optional<std::string> symbol;
  bool connected = false;
  std::uint64_t depth = 0;
  std::int32_t ibkr_rows = 0;
  std::optional<CompanyInfoPayload> company_info;
  bool stats_visible = false;
  bool always_on_top = false;
};

/// The result of `get_settings`: the connection settings, an absent key as "".
struct SettingsPayload {
  std::string remote;
  std::string api_key;
  std::string protocol;
  std::string quic_url;
  std::string tunnel_quic_url;
  std::string tunnel_ibkr_host;
};

/// JSON texts, keys in field order.
std::string to_json(const StatePayload& p);
std::string to_json(const SettingsPayload& p);

}  // namespace orvanta_gui
