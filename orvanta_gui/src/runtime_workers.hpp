#pragma once

#include <cstddef>

namespace orvanta_gui {

/// Worker threads of the application's run time. Two rather than one: name resolution, the
/// secret store and the settings file block the worker that calls them, and with a single worker
/// that would hold up every feed task and command meanwhile. Rather than the pool's default
/// (one per core): each further worker adds wake-ups across threads, which on this road cost
/// more than the work they carry (bench/app_depth_bench measures 1, 2 and the default).
inline constexpr std::size_t kRuntimeWorkers = 2;

}  // namespace orvanta_gui
