/*
 * Runs the per-connection depth consumer. A loop waits on the stop signal, the depth channel and a
 * fixed tick, and applies each depth update to the shared book under its lock. On a tick that
 * follows book changes or a changed display depth, it builds a ladder payload from several
 * separately locked state fields and emits it. A closed channel clears the connected flag and
 * emits a connection status. A stop ends the loop silently.
 */
#include "core/depth_task.hpp"

#include <utility>

#include "core/events.hpp"
#include "orvanta/log/log.hpp"
#include "orvanta/rt/select.hpp"
#include "orvanta/rt/time.hpp"

namespace orvanta_gui {

namespace rt = orvanta::rt;

namespace {

constexpr std::string_view kTarget = "orvanta_gui";

// One emission's payload from the state as it is now; each field locked alone, the statistics
// advanced once.
rt::Awaitable<DepthUpdatePayload> build_depth_payload(AppState& state) {
  DepthUpdatePayload p;
  std::uint64_t depth = 0;
  {
    // The display depth is read and its lock released before the book lock is taken, so the two
    // locks are never held together.
    auto g = co_await state.depth.lock();
    depth = *g;
  }
  {
    auto book = co_await state.book.lock();
    const auto rows = static_cast<std::size_t>(depth);
    p.bids = orvanta::L2Book::aggregate(book->bids, rows, true);
    p.asks = orvanta::L2Book::aggregate(book->asks, rows, false);
    p.best_bid = book->best_bid();
    p.best_ask = book->best_ask();
    // Spread is set only when both sides have a best price, so an empty side leaves it absent and
    // emitted as null; for example, bid 10.00 and ask 10.02 give 0.02.
    if (p.best_bid && p.best_ask) p.spread = *p.best_ask - *p.best_bid;
    p.update_count = book->update_count;
  }
  {
    auto metrics = co_await state.metrics.lock();
    // Fed the rows just aggregated, so the statistics see the same depth-limited ladder the page
    // draws.
    const auto m = metrics->update(p.bids, p.asks, p.best_bid);
    p.pressure = m.pressure;
    p.pressure_z = m.pressure_z;
    p.cum100 = m.cum100;
    p.cum20 = m.cum20;
    p.cum5 = m.cum5;
    p.upticks = m.upticks;
    p.downticks = m.downticks;
  }
  {
    // Volume and VWAP are whatever the RT-volume consumer last stored.
    auto g = co_await state.total_volume.lock();
    p.total_volume = *g;
  }
  {
    auto g = co_await state.vwap.lock();
    p.vwap = *g;
  }
  co_return p;
}

// Runs once, when the depth channel closes. The status it emits carries the current symbol and row
// setting, and its protocol stays unset, so the page receives null.
rt::Awaitable<void> announce_stream_end(AppHandle& app, AppState& state) {
  orvanta::log::info(kTarget, "WS depth stream ended");
  {
    auto g = co_await state.connected.lock();
    *g = false;
  }
  ConnectionStatusPayload status;
  {
    auto g = co_await state.symbol.lock();
    status.symbol = *g;
  }
  {
    auto g = co_await state.ibkr_rows.lock();
    status.ibkr_rows = *g;
  }
  (void)emit_connection_status(app, status);
}

}  // namespace

rt::Awaitable<void> ws_depth_background(AppHandlePtr app, AppStatePtr state, rt::Receiver<orvanta::DepthUpdate> depth_rx,
                                        rt::WatchReceiver<bool> shutdown) {
  // The first tick is due at once, so a first pass can emit before any update if the depth was
  // flagged changed.
  rt::Interval interval(kDepthTick);
  // Set by each applied update and cleared only after an emission, so all updates between two
  // ticks produce one payload.
  bool dirty = false;
  for (;;) {
    auto stop = shutdown.changed_source();
    // Stop first, then the channel, then the tick: queued updates are applied before a due
    // tick, so an emission reflects everything received up to it.
    auto ready = rt::ready(stop, depth_rx, interval);
    // The task suspends in select only when nothing is ready already.
    if (!ready) ready = co_await rt::select(stop, depth_rx, interval);
    if (ready->index() == 0) {
      const bool sender_alive = std::get<0>(*ready);
      // A change to false is waited through; the loop ends only when the sender is gone or the
      // value reads true.
      if (!sender_alive || shutdown.borrow()) {
        orvanta::log::info(kTarget, "WS depth background task shutting down");
        co_return;
      }
      continue;
    }
    if (ready->index() == 1) {
      auto& update = std::get<1>(*ready);
      // An empty optional means the channel is closed and drained.
      if (!update) {
        co_await announce_stream_end(*app, *state);
        co_return;
      }
      // The book lock is held for this one apply and released at the end of this branch.
      auto book = co_await state->book.lock();
      book->apply(std::move(*update));
      dirty = true;
      continue;
    }
    // Swapped on every tick, so a depth change is taken once whatever `dirty` says.
    const bool depth_changed = state->depth_changed.exchange(false);
    // With no update and no depth change since the last emission, the tick passes without
    // emitting.
    if (!depth_changed && !dirty) continue;
    auto payload = co_await build_depth_payload(*state);
    (void)emit(*app, event::kDepthUpdate, payload);
    // The emit result is ignored, so a failed emit still clears the flag and the ladder waits for
    // the next change.
    dirty = false;
  }
}

}  // namespace orvanta_gui
