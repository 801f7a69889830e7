#pragma once

// Connection control: start the feed of the chosen mode with its consumer tasks, or stop it.

#include <string>

#include "app_handle.hpp"
#include "app_state.hpp"
#include "orvanta/rt/asio.hpp"

namespace orvanta_gui {

/// Stops what runs, resets the book, statistics, symbol and company information, and starts
/// the feed that the protocol setting names. `symbol` is already trimmed, upper-cased and
/// non-empty. Holds the connect lock throughout. The error is the text the page shows.
orvanta::rt::Awaitable<std::expected<void, std::string>> connect_inner(AppHandlePtr app, AppStatePtr state,
                                                                       std::string symbol);

/// Stops the feed and every consumer task, waits for them, clears the connection flags.
orvanta::rt::Awaitable<void> disconnect_inner(AppStatePtr state);

/// The window title of a connection: "<symbol> — vqL2 v<build stamp>".
std::string connected_title(const std::string& symbol);
/// The window title without a connection: "vqL2 v<build stamp>".
std::string idle_title();

}  // namespace orvanta_gui
