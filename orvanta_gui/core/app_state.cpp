/*
 * Builds the shared record from the four start-up values the caller supplies.
 */
#include "core/app_state.hpp"

namespace orvanta_gui {

// The book starts with an empty symbol until connect_inner installs one for the chosen symbol;
// stats_visible starts true.
AppState::AppState(AppSettings settings_, std::uint64_t depth_, std::int32_t ibkr_rows_, bool luld_enabled_)
    : book(orvanta::L2Book(std::string())),
      connected(false),
      ibkr_rows(ibkr_rows_),
      depth(depth_),
      total_volume(0.0),
      vwap(0.0),
      stats_visible(true),
      always_on_top(false),
      luld_enabled(luld_enabled_),
      luld_connected(false),
      settings(std::move(settings_)) {}

}  // namespace orvanta_gui
