#pragma once

#include <cstddef>

namespace orvanta_gui {

/// Worker threads of the application's run time. Two rather than one: name resolution, the
/// secret store and the settings file block the worker that calls them, and with a single worker
/// that would hold up every feed task and command meanwhile. Rather than the pool's default
/// (one per core): each further worker adds wake-ups across threads, which cost more than the
/// work they carry (WebSocket receive path: one worker 180k msg/s at 5.5 CPU-s per million, the
/// default pool 100-110k at 12). bench/app_depth_bench measures the depth road at 1, 2 and the
/// default.
inline constexpr std::size_t kRuntimeWorkers = 2;

}  // namespace orvanta_gui
