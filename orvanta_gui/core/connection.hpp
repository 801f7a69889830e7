#pragma once

// Connection control: start the feed of the chosen mode with its consumer tasks, or stop it.

#include <cstddef>
#include <optional>
#include <string>

#include "core/app_handle.hpp"
#include "core/app_state.hpp"
#include "orvanta/error.hpp"
#include "orvanta/feed.hpp"
#include "orvanta/l2_types.hpp"
#include "orvanta/luld.hpp"
#include "orvanta/rt/asio.hpp"
#include "orvanta/rt/channel.hpp"

namespace orvanta_gui {

/// Stops what runs, resets the book, statistics, symbol and company information, and starts
/// the feed that the protocol setting names. `symbol` is already trimmed, upper-cased and
/// non-empty. Holds the connect lock throughout. The error's text is what the page shows.
orvanta::rt::Awaitable<orvanta::Result<void>> connect_inner(AppHandlePtr app, AppStatePtr state, std::string symbol);

/// The receiving ends of one connection's six feed channels, in channel order.
using FeedReceivers = orvanta::FeedReceivers;

/// Marks the state connected, announces it, sets the window title and starts the five
/// consumer tasks and the LULD task. Called by every connect mode with the connect lock held.
orvanta::rt::Awaitable<orvanta::Result<void>> finish_connect(AppHandlePtr app, AppStatePtr state, std::string symbol,
                                                             std::string protocol,
                                                             orvanta::rt::WatchReceiver<bool> shutdown,
                                                             FeedReceivers rx);

/// Stops the feed and every consumer task, waits for them, clears the connection flags.
orvanta::rt::Awaitable<void> disconnect_inner(AppStatePtr state);

/// Channel capacities of the relay modes, in channel order.
inline constexpr orvanta::FeedCapacities kRelayFeedCapacities{
    .depth = 1000, .trade = 1000, .rtvol = 200, .info = 4, .status = 16, .luld = 50};

/// The window title of a connection: "<symbol> — vqL2 v<build stamp>".
std::string connected_title(const std::string& symbol);
/// The window title without a connection: "vqL2 v<build stamp>".
std::string idle_title();

}  // namespace orvanta_gui
