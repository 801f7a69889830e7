#pragma once

// The application's one shared record. Every field but `depth_changed` sits behind its own
// asynchronous mutex: a task locks a field for one read or one store and releases it at once.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/events.hpp"
#include "orvanta/book.hpp"
#include "orvanta/metrics.hpp"
#include "orvanta/rt/mutex.hpp"
#include "orvanta/rt/runtime.hpp"
#include "orvanta/rt/watch.hpp"
#include "store/settings.hpp"

namespace orvanta_gui {

/// The connection's stop signal: false while running, set true once by the next disconnect.
using ShutdownSignal = orvanta::rt::WatchSender<bool>;

template <class T>
using Locked = orvanta::rt::Mutex<T>;
using OptionalTask = std::optional<orvanta::rt::TaskHandle>;

struct AppState {
  /// The start-up values; everything else starts empty, false or zero.
  AppState(AppSettings settings, std::uint64_t depth, std::int32_t ibkr_rows, bool luld_enabled);

  Locked<std::optional<std::string>> symbol;
  Locked<orvanta::L2Book> book;
  Locked<orvanta::MetricsTracker> metrics;
  Locked<bool> connected;
  Locked<std::optional<CompanyInfoPayload>> company_info;
  Locked<std::int32_t> ibkr_rows;
  Locked<std::uint64_t> depth;
  Locked<std::optional<ShutdownSignal>> feed_shutdown;
  Locked<OptionalTask> depth_task;
  Locked<OptionalTask> trades_task;
  Locked<OptionalTask> rtvolume_task;
  Locked<OptionalTask> info_task;
  Locked<OptionalTask> status_task;
  Locked<double> total_volume;
  Locked<double> vwap;
  Locked<bool> stats_visible;
  Locked<bool> always_on_top;
  Locked<bool> luld_enabled;
  Locked<bool> luld_connected;
  Locked<std::optional<ShutdownSignal>> luld_shutdown;
  Locked<OptionalTask> luld_task;
  /// Held for the whole of every connect.
  Locked<std::monostate> connect_lock;
  Locked<AppSettings> settings;
  std::atomic<bool> depth_changed{false};
};

using AppStatePtr = std::shared_ptr<AppState>;

}  // namespace orvanta_gui
