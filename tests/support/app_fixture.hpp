#pragma once

// An application state on its own run time, with the recorder as its handle.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "app/runtime_workers.hpp"
#include "core/app_state.hpp"
#include "orvanta/rt/runtime.hpp"
#include "support/app_recorder.hpp"

namespace test_support {

/// Runs `task` on the current run time and gives back its result.
template <class T>
T run(orvanta::rt::Awaitable<T> task) {
  std::optional<T> out;
  orvanta::rt::block_on([](orvanta::rt::Awaitable<T> t, std::optional<T>& o) -> orvanta::rt::Awaitable<void> {
    o.emplace(co_await std::move(t));
  }(std::move(task), out));
  return std::move(*out);
}
inline void run(orvanta::rt::Awaitable<void> task) { orvanta::rt::block_on(std::move(task)); }

/// The value of one state field, read under its lock.
template <class T>
T read(orvanta::rt::Mutex<T>& field) {
  return run([](orvanta::rt::Mutex<T>& f) -> orvanta::rt::Awaitable<T> {
    auto g = co_await f.lock();
    co_return *g;
  }(field));
}
template <class T>
void write(orvanta::rt::Mutex<T>& field, T value) {
  run([](orvanta::rt::Mutex<T>& f, T v) -> orvanta::rt::Awaitable<void> {
    auto g = co_await f.lock();
    *g = std::move(v);
  }(field, std::move(value)));
}

/// What an AppFixture starts with; name only what a test needs (`{.depth = 20}`).
struct AppOptions {
  orvanta_gui::AppSettings settings = {};
  std::uint64_t depth = 10;
  std::int32_t ibkr_rows = 7;
  bool luld_enabled = false;
  /// workers: the run time's threads; the product's count unless the test says why it needs more.
  std::size_t workers = orvanta_gui::kRuntimeWorkers;
};

struct AppFixture {
  explicit AppFixture(AppOptions options = {})
      : runtime(options.workers),
        state(std::make_shared<orvanta_gui::AppState>(std::move(options.settings), options.depth, options.ibkr_rows,
                                                      options.luld_enabled)) {}

  orvanta::rt::Runtime runtime;
  std::shared_ptr<RecorderApp> app = std::make_shared<RecorderApp>();
  orvanta_gui::AppStatePtr state;
};

}  // namespace test_support
