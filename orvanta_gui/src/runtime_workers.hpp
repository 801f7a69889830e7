#pragma once

#include <cstddef>

namespace orvanta_gui {

/// Worker threads of the application's run time. Two rather than one: name resolution, the
/// secret store and the settings file block the worker that calls them, and with a single worker
/// that would hold up every feed task and command meanwhile. Rather than the pool's default
/// (one per core): each further worker adds wake-ups across threads, which cost more than the
/// work they carry. bench/app_depth_bench, QUIC flood to "depth-update": 1 worker 32k/s at 13.6
/// CPU-s per million, p99 124 ms; 2 workers 31k/s at 19.4, p99 109 ms; the default (8) 19k/s at
/// 34.5, p99 112 ms.
inline constexpr std::size_t kRuntimeWorkers = 2;

}  // namespace orvanta_gui
