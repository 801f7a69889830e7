#pragma once

// The "quic-tunnel" branch of a connect: the broker feed through the relay's QUIC tunnel.

#include <string>

#include "core/app_handle.hpp"
#include "core/app_state.hpp"
#include "orvanta/error.hpp"
#include "orvanta/rt/asio.hpp"
#include "orvanta/rt/watch.hpp"
#include "store/settings.hpp"

namespace orvanta_gui {

/// Runs inside `connect_inner` with the connect lock held, after the state was reset.
/// `settings` is the connect's copy; `shutdown` the receiver it kept of the new stop signal.
orvanta::rt::Awaitable<orvanta::Result<void>> connect_via_tunnel(AppHandlePtr app, AppStatePtr state,
                                                                 std::string symbol, AppSettings settings,
                                                                 orvanta::rt::WatchReceiver<bool> shutdown);

}  // namespace orvanta_gui
