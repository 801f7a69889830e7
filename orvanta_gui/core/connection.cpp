/*
 * Starts and stops the market-data connection held in AppState. connect_inner holds connect_lock,
 * tears down any earlier connection, resets the per-symbol state and creates a shutdown watch
 * whose sender is kept in the state. It then takes the tunnel path or subscribes a QUIC or
 * WebSocket client that feeds channels. finish_connect marks the state connected, announces it,
 * retitles the window and spawns the five feed tasks plus the LULD task, storing each handle.
 * disconnect_inner signals the watch, aborts and joins every stored task, then clears the
 * connected flag and the volume figures.
 */
#include "core/connection.hpp"

#include <atomic>
#include <memory>
#include <utility>

#include "core/depth_task.hpp"
#include "core/events.hpp"
#include "core/feed_tasks.hpp"
#include "core/tunnel_connect.hpp"
#include "orvanta/build_info.hpp"
#include "orvanta/feed.hpp"
#include "orvanta/log/log.hpp"
#include "orvanta/quic_client.hpp"
#include "orvanta/rt/runtime.hpp"
#include "orvanta/ws_client.hpp"

namespace orvanta_gui {

namespace rt = orvanta::rt;

namespace {

constexpr std::string_view kTarget = "orvanta_gui";

// Takes the handle out of its field and waits for the aborted task; the field stays locked
// meanwhile, which blocks nobody: only connection control touches handle fields.
rt::Awaitable<void> stop_task(Locked<OptionalTask>& field) {
  auto g = co_await field.lock();
  // The field is left empty, so a second stop on it finds nothing and returns at once.
  auto handle = std::exchange(*g, std::nullopt);
  if (handle) {
    handle->abort();
    co_await handle->join();
  }
}

rt::Awaitable<void> stop_signal(Locked<std::optional<ShutdownSignal>>& field) {
  std::optional<ShutdownSignal> sender;
  {
    auto g = co_await field.lock();
    sender = std::exchange(*g, std::nullopt);
  }
  // The lock is already released here; sending true tells every receiver cloned from this watch to
  // stop.
  if (sender) {
    sender->send(true);
    sender->reset();
  }
}

// Overwrites without aborting: the disconnect_inner at the start of connect_inner has already
// emptied each handle field.
rt::Awaitable<void> store_task(Locked<OptionalTask>& field, rt::TaskHandle handle) {
  auto g = co_await field.lock();
  *g = std::move(handle);
}

// The signal goes first so the task can end on its own; the abort and join then make sure it has
// ended before the flag is cleared.
rt::Awaitable<void> stop_luld_task(AppState& state) {
  co_await stop_signal(state.luld_shutdown);
  co_await stop_task(state.luld_task);
  {
    auto g = co_await state.luld_connected.lock();
    *g = false;
  }
  orvanta::log::info(kTarget, "LULD WS disconnected");
}

}  // namespace

std::string connected_title(const std::string& symbol) {
  // For example, "AAPL" gives "AAPL — vqL2 v" followed by the build stamp.
  return symbol + " \u2014 vqL2 v" + std::string(orvanta::build_stamp());
}

std::string idle_title() { return "vqL2 v" + std::string(orvanta::build_stamp()); }

rt::Awaitable<orvanta::Result<void>> connect_inner(AppHandlePtr app, AppStatePtr state, std::string symbol) {
  // Held across the tunnel path and finish_connect too, so concurrent connects run one after the
  // other. cmd_disconnect does not take this lock.
  auto connect_guard = co_await state->connect_lock.lock();
  // The old connection's tasks are joined before the book and metrics are replaced, so none of
  // them writes into the fresh ones.
  co_await disconnect_inner(state);
  state->depth_changed.store(false);
  {
    // The book is built before locking, so the lock is held only for the move.
    orvanta::L2Book fresh(symbol);
    auto g = co_await state->book.lock();
    *g = std::move(fresh);
  }
  {
    auto g = co_await state->metrics.lock();
    *g = orvanta::MetricsTracker{};
  }
  {
    auto g = co_await state->symbol.lock();
    *g = symbol;
  }
  {
    auto g = co_await state->company_info.lock();
    *g = std::nullopt;
  }
  AppSettings settings;
  {
    auto g = co_await state->settings.lock();
    settings = *g;
  }
  // The watch starts false. Its sender goes into feed_shutdown for the next disconnect_inner, and
  // every consumer gets its own clone of the receiver.
  auto signal = rt::watch(false);
  {
    auto g = co_await state->feed_shutdown.lock();
    *g = std::move(signal.sender);
  }
  rt::WatchReceiver<bool> shutdown = std::move(signal.receiver);
  bool with_luld = false;
  {
    auto g = co_await state->luld_enabled.lock();
    with_luld = *g;
  }

  // The tunnel path returns here and never reaches the subscribe below.
  if (settings.protocol == "quic-tunnel") {
    auto result = co_await connect_via_tunnel(app, state, symbol, std::move(settings), std::move(shutdown));
    co_return result;
  }

  auto channels = orvanta::make_feed_channels(kRelayFeedCapacities);
  auto feed_connected = std::make_shared<std::atomic<bool>>(false);
  std::string protocol = settings.protocol;
  const bool quic = protocol == "quic";
  if (quic) orvanta::log::info(kTarget, "L2 GUI: connecting via QUIC to {} for {}", settings.quic_url, symbol);
  // Any protocol other than "quic" (or "quic-tunnel" above) uses the WebSocket client with
  // settings.remote.
  orvanta::FeedRequest request{.url = quic ? settings.quic_url : settings.remote,
                               .api_key = settings.api_key,
                               .symbol = symbol,
                               .level_one = false,
                               .with_luld = with_luld};
  // The client gets the sending halves of the channels; the receiving halves go to
  // finish_connect's tasks.
  if (quic)
    orvanta::quic_client::subscribe(std::move(request), shutdown.clone(), feed_connected, std::move(channels.tx));
  else
    orvanta::ws_client::subscribe(std::move(request), shutdown.clone(), feed_connected, std::move(channels.tx));
  auto result = co_await finish_connect(app, state, std::move(symbol), std::move(protocol), std::move(shutdown),
                                        std::move(channels.rx));
  co_return result;
}

rt::Awaitable<orvanta::Result<void>> finish_connect(AppHandlePtr app, AppStatePtr state, std::string symbol,
                                                    std::string protocol, rt::WatchReceiver<bool> shutdown,
                                                    FeedReceivers rx) {
  {
    // Connected is set before any task is spawned.
    auto g = co_await state->connected.lock();
    *g = true;
  }
  std::int32_t ibkr_rows = 0;
  {
    auto g = co_await state->ibkr_rows.lock();
    ibkr_rows = *g;
  }
  (void)emit_connection_status(*app, ConnectionStatusPayload{
                                         .connected = true,
                                         .symbol = symbol,
                                         .ibkr_rows = ibkr_rows,
                                         .protocol = protocol,
                                     });
  // If no window has this label, the title is skipped, and a failed set_title is ignored.
  if (auto window = app->get_window(kWindowLabel)) (void)window->set_title(connected_title(symbol));

  // Each handle is stored right after spawning, so a later disconnect_inner can abort and join it.
  auto depth = rt::spawn(ws_depth_background(app, state, std::move(rx.depth_rx), shutdown.clone()));
  co_await store_task(state->depth_task, std::move(depth));
  auto trades = rt::spawn(ws_trades_background(app, std::move(rx.trade_rx), shutdown.clone()));
  co_await store_task(state->trades_task, std::move(trades));
  auto rtvolume = rt::spawn(ws_rtvolume_background(state, std::move(rx.rtvol_rx), shutdown.clone()));
  co_await store_task(state->rtvolume_task, std::move(rtvolume));
  auto info = rt::spawn(ws_info_background(app, state, std::move(rx.info_rx), shutdown.clone()));
  co_await store_task(state->info_task, std::move(info));
  auto status = rt::spawn(ws_status_background(app, std::move(rx.status_rx), shutdown.clone()));
  co_await store_task(state->status_task, std::move(status));

  // LULD gets its own watch, so stop_luld_task can stop it apart from the feed signal.
  auto luld_signal = rt::watch(false);
  {
    auto g = co_await state->luld_shutdown.lock();
    *g = std::move(luld_signal.sender);
  }
  auto luld = rt::spawn(
      luld_multiplexed_background(app, std::move(symbol), state, std::move(rx.luld_rx), std::move(luld_signal.receiver)));
  co_await store_task(state->luld_task, std::move(luld));
  co_return orvanta::Result<void>{};
}

rt::Awaitable<void> disconnect_inner(AppStatePtr state) {
  // Signalling first lets tasks see the shutdown; they are then aborted and joined in spawn order,
  // with LULD last.
  co_await stop_signal(state->feed_shutdown);
  co_await stop_task(state->depth_task);
  co_await stop_task(state->trades_task);
  co_await stop_task(state->rtvolume_task);
  co_await stop_task(state->info_task);
  co_await stop_task(state->status_task);
  co_await stop_luld_task(*state);
  {
    // This runs only after every task has been joined, so these resets are the last writes of the
    // disconnect.
    auto g = co_await state->connected.lock();
    *g = false;
  }
  {
    auto g = co_await state->total_volume.lock();
    *g = 0.0;
  }
  {
    auto g = co_await state->vwap.lock();
    *g = 0.0;
  }
}

}  // namespace orvanta_gui
