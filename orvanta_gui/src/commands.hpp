#pragma once

// The page's eleven commands behind the shell's command handler.

#include "app_handle.hpp"

namespace orvanta_gui {

/// The handler start-up registers with the shell. It answers `get_version` at once on the
/// calling thread; every other command runs as its own task on the run time and answers
/// through the invocation. The state is the `AppState` registered with the application.
CommandHandler command_handler();

}  // namespace orvanta_gui
