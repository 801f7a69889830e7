#pragma once

// The consumer of a connection's depth channel: keeps the book and emits the ladder.
// The `ws_` in its name is historical: it runs for every protocol (ws, quic, quic-tunnel).

#include "core/app_handle.hpp"
#include "core/app_state.hpp"
#include "orvanta/book.hpp"
#include "orvanta/rt/asio.hpp"
#include "orvanta/rt/channel.hpp"
#include "orvanta/rt/watch.hpp"

namespace orvanta_gui {

/// Ladder refresh period; the first tick is due when the task starts.
inline constexpr std::chrono::milliseconds kDepthTick{100};

/// Applies every update to `state.book` as it arrives; at most once per tick, when the book or
/// the display depth changed, emits "depth-update". Ends on the stop signal (true, or its
/// sender gone) without an event, or on the channel's close, which it announces as
/// "connection-status" connected false with protocol null.
orvanta::rt::Awaitable<void> ws_depth_background(AppHandlePtr app, AppStatePtr state,
                                                 orvanta::rt::Receiver<orvanta::DepthUpdate> depth_rx,
                                                 orvanta::rt::WatchReceiver<bool> shutdown);

}  // namespace orvanta_gui
