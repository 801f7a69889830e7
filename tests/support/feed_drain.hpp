#pragma once

// Takes every record of a test's six feed channels on the run time, as the application's
// consumer tasks do, so a relay client never waits for room: keeps the status texts with the
// time each arrived and counts the depth records. Ends once the client has dropped its senders,
// or when stopped.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvanta/rt/runtime.hpp"
#include "orvanta/rt/select.hpp"
#include "orvanta/rt/watch.hpp"
#include "support/feed_channels.hpp"

namespace test_support {

class FeedDrain {
 public:
  using Clock = std::chrono::steady_clock;
  struct Status {
    std::string text;
    Clock::time_point at;
  };

  explicit FeedDrain(FeedChannels& feeds) : task_(orvanta::rt::spawn(run(feeds, state_, stop_.receiver.clone()))) {}
  ~FeedDrain() { stop(); }
  FeedDrain(const FeedDrain&) = delete;
  FeedDrain& operator=(const FeedDrain&) = delete;

  /// The status texts so far, in order.
  std::vector<Status> statuses() const {
    std::lock_guard lock(state_->mutex);
    return state_->statuses;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (auto& s : statuses()) out.push_back(s.text);
    return out;
  }
  std::size_t depth_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->depth;
  }

  /// Waits until `n` status texts have come; true when they have.
  bool wait_statuses(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->statuses.size() >= n; });
  }
  /// Waits until at least `n` depth records have come.
  bool wait_depth(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->depth >= n; });
  }
  /// Waits until the client has dropped its senders.
  bool wait_closed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->closed; });
  }

  void stop() {
    if (stopped_) return;
    stopped_ = true;
    stop_.sender.send(true);
    orvanta::rt::block_on(task_.join());
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::vector<Status> statuses;
    std::size_t depth = 0;
    bool closed = false;
  };

  static orvanta::rt::Awaitable<void> run(FeedChannels& f, std::shared_ptr<State> s,
                                          orvanta::rt::WatchReceiver<bool> stop) {
    for (;;) {
      auto stopping = stop.changed_source();
      auto r = co_await orvanta::rt::select(stopping, f.status, f.depth, f.trade, f.rtvol, f.info, f.luld);
      if (r.index() == 0) co_return;
      std::lock_guard lock(s->mutex);
      bool closed = false;
      switch (r.index()) {
        case 1:
          if (auto& text = std::get<1>(r)) {
            s->statuses.push_back({std::move(*text), Clock::now()});
          } else {
            closed = true;
          }
          break;
        case 2:
          if (std::get<2>(r)) ++s->depth; else closed = true;
          break;
        case 3: closed = !std::get<3>(r); break;
        case 4: closed = !std::get<4>(r); break;
        case 5: closed = !std::get<5>(r); break;
        case 6: closed = !std::get<6>(r); break;
      }
      // One client holds every sender: one closed channel means all of them are.
      s->closed = closed;
      s->cv.notify_all();
      if (closed) co_return;
    }
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
  orvanta::rt::Watch<bool> stop_ = orvanta::rt::watch(false);
  orvanta::rt::TaskHandle task_;
  bool stopped_ = false;
};

}  // namespace test_support
