/*
 * Turns the three start-up sources into one StartupValues and cleans the command line's symbol for
 * auto-connect.
 */
#include "app/startup.hpp"

#include "core/symbol.hpp"

namespace orvanta_gui {

StartupValues merge_startup(const orvanta::Args& args, const SavedSettings& saved,
                            const std::optional<std::string>& stored_key) {
  StartupValues v;
  v.settings.remote = saved.remote.value_or(args.remote);
  // A stored key only needs to be present: an empty stored string still replaces the command
  // line's key.
  v.settings.api_key = stored_key ? stored_key : args.api_key;
  v.settings.protocol = saved.protocol.value_or(args.protocol);
  v.settings.quic_url = saved.quic_url.value_or(args.quic_url);
  v.settings.tunnel_quic_url = saved.tunnel_quic_url.value_or(args.tunnel_quic_url);
  // There is no command-line fallback, so an absent saved host becomes an empty string.
  v.settings.tunnel_ibkr_host = saved.tunnel_ibkr_host.value_or(std::string());
  v.depth = saved.depth.value_or(args.depth);
  v.ibkr_rows = args.ibkr_rows;
  v.luld_enabled = args.luld_enabled;
  v.symbol = args.symbol;
  return v;
}

std::optional<std::string> auto_connect_symbol(const std::optional<std::string>& symbol) {
  if (!symbol) return std::nullopt;
  std::string cleaned = clean_symbol(*symbol);
  // A symbol that cleans to nothing gives nullopt, so main spawns no auto-connect.
  if (cleaned.empty()) return std::nullopt;
  return cleaned;
}

}  // namespace orvanta_gui
