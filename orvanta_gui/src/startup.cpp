/*
 * Builds the start-up values from the command line, the saved settings record and a key from the
 * secret store, and turns an optional command-line symbol into the one to auto-connect to. In the
 * merge, a saved field wins over its command-line value, and a stored key wins over the
 * command-line key. The symbol is trimmed of Unicode white space at both ends and upper-cased.
 */
#include "startup.hpp"

#include <glib.h>

namespace orvanta_gui {

StartupValues merge_startup(const orvanta::Args& args, const SavedSettings& saved,
                            const std::optional<std::string>& stored_key) {
  StartupValues v;
  v.settings.remote = saved.remote.value_or(args.remote);
  // Any stored key is taken, an empty one included.
  v.settings.api_key = stored_key ? stored_key : args.api_key;
  v.settings.protocol = saved.protocol.value_or(args.protocol);
  v.settings.quic_url = saved.quic_url.value_or(args.quic_url);
  v.settings.tunnel_quic_url = saved.tunnel_quic_url.value_or(args.tunnel_quic_url);
  // Without a saved host this is empty, since the command line has no such field.
  v.settings.tunnel_ibkr_host = saved.tunnel_ibkr_host.value_or(std::string());
  v.depth = saved.depth.value_or(args.depth);
  // These three come only from the command line.
  v.ibkr_rows = args.ibkr_rows;
  v.luld_enabled = args.luld_enabled;
  v.symbol = args.symbol;
  return v;
}

std::optional<std::string> auto_connect_symbol(const std::optional<std::string>& symbol) {
  if (!symbol) return std::nullopt;
  // A command line need not be UTF-8; what is not becomes U+FFFD rather than cut the text.
  gchar* valid = g_utf8_make_valid(symbol->data(), static_cast<gssize>(symbol->size()));
  const gchar* begin = valid;
  const gchar* end = valid + std::char_traits<char>::length(valid);
  while (begin < end && g_unichar_isspace(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  // Steps back one whole character at a time, so a multi-byte space is removed entirely.
  while (end > begin) {
    const gchar* last = g_utf8_find_prev_char(begin, end);
    if (last == nullptr || !g_unichar_isspace(g_utf8_get_char(last))) break;
    end = last;
  }
  std::optional<std::string> out;
  // A symbol of only white space gives nothing; "  aapl " gives "AAPL".
  if (end > begin) {
    gchar* upper = g_utf8_strup(begin, end - begin);
    out = std::string(upper);
    g_free(upper);
  }
  // Freed only now, because begin and end point into this buffer.
  g_free(valid);
  return out;
}

}  // namespace orvanta_gui
