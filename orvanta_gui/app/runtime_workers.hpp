#pragma once

#include <cstddef>

namespace orvanta_gui {

/// Worker threads of the application's run time. One: nothing blocks a worker (name
/// resolution, the secret store and the settings file run on the blocking pool), and every
/// further worker adds wake-ups across threads, which cost more than the work they carry: each
/// hand-off between two tasks becomes a futex wake and a context switch. The whole road at
/// 10,000 depth updates/s (bench/whole_road): one worker 22.7 % of a core, futex 68/s, context
/// switches 1.9k/s; two workers 29.5 %, 4.5k/s and 4.6k/s. bench/app_depth_bench, QUIC flood to
/// "depth-update": 1 worker 32k/s at 13.6 CPU-s per million, p99 124 ms; 2 workers 31k/s at
/// 19.4, p99 109 ms; the default (8) 19k/s at 34.5, p99 112 ms.
inline constexpr std::size_t kRuntimeWorkers = 1;

}  // namespace orvanta_gui
