/*
 * Starts the GUI process. It installs the logger and routes GLib records into it, reads the
 * command line, then merges the settings file, the stored key and the arguments. It then builds
 * the shell with a setup hook that creates the shared application state and may spawn an
 * auto-connect task on the runtime. The process ends only through fatal or end_process, since run
 * never returns.
 */
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/glib_log.hpp"
#include "app/runtime_workers.hpp"
#include "app/startup.hpp"
#include "config/page_assets.hpp"
#include "core/app_state.hpp"
#include "core/commands.hpp"
#include "core/connection.hpp"
#include "orvanta/config.hpp"
#include "orvanta/log/log.hpp"
#include "orvanta/rt/runtime.hpp"
#include "shell.hpp"
#include "store/secret_store.hpp"
#include "store/settings.hpp"

namespace orvanta_gui {
namespace {

constexpr std::string_view kTarget = "orvanta_gui";

// Flushes stdout first so earlier output comes before the error on stderr; exit(1) still runs
// atexit handlers, unlike end_process.
[[noreturn]] void fatal(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::exit(1);
}

// Ends the process at once, as the end of the event loop does: a running feed is not stopped.
[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// Takes its own copies of the handle, state and symbol because it runs after setup has returned; a
// failure is only logged.
orvanta::rt::Awaitable<void> auto_connect(AppHandlePtr app, AppStatePtr state, std::string symbol) {
  auto result = co_await connect_inner(std::move(app), std::move(state), std::move(symbol));
  if (!result) orvanta::log::error(kTarget, "Auto-connect failed: {}", result.error().text);
}

[[noreturn]] void run(int argc, char** argv) {
  // NO_COLOR is read by colors_from_env: set and non-empty UTF-8 turns colours off.
  if (auto installed = orvanta::log::install(orvanta::log::colors_from_env()); !installed)
    fatal("Unable to install global subscriber: " + installed.error().text);
  route_glib_log();

  orvanta::Args args;
  if (auto parsed = orvanta::Args::from_command_line(argc, argv)) {
    args = std::move(*parsed);
  } else if (parsed.error().kind != orvanta::CommandLineError::Kind::Invalid) {
    std::string text = parsed.error().text;
    // An empty text becomes a single newline.
    if (text.empty() || text.back() != '\n') text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    end_process(0);
  }

  const SavedSettings saved = SavedSettings::load();
  const std::optional<std::string> stored_key = keyring_get();
  StartupValues values = merge_startup(args, saved, stored_key);

  orvanta::log::info(kTarget, "Starting Orvanta GUI ({})", shell::Shell::name());

  orvanta::rt::Runtime runtime(kRuntimeWorkers);
  // The runtime is captured by reference, which holds because run never returns. The lambda is
  // mutable so its values can be moved into AppState.
  auto setup = [&runtime, values = std::move(values)](AppHandlePtr app) mutable -> orvanta::Result<void> {
    auto state = std::make_shared<AppState>(std::move(values.settings), values.depth, values.ibkr_rows,
                                            values.luld_enabled);
    app->managed().manage(state);
    if (auto symbol = auto_connect_symbol(values.symbol))
      orvanta::rt::spawn(runtime.executor(), auto_connect(app, state, std::move(*symbol)));
    return {};
  };
  auto built = shell::Builder().invoke_handler(command_handler()).setup(std::move(setup)).build(config::shell_config());
  if (!built) fatal("Running the application failed: " + built.error().chain());
  (*built)->run();
  // Skips destructors, so the runtime and shell are never torn down.
  end_process(0);
}

}  // namespace
}  // namespace orvanta_gui

int main(int argc, char** argv) { orvanta_gui::run(argc, argv); }
