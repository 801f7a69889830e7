#pragma once

// The one queue that carries events from any thread to the GTK main thread. One queue (not
// one main-loop source per event) keeps the order in which each thread emitted them, and the
// capacity bounds what a stalled page can pile up.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace orvanta_gui::shell {

struct QueuedEvent {
  std::string name;
  std::string payload_json;
};

class EventQueue {
 public:
  explicit EventQueue(std::size_t capacity) : capacity_(capacity) {}

  enum class Push {
    /// Queued behind a drain that is already scheduled.
    queued,
    /// Queued into an idle queue: the caller schedules one drain on the main thread.
    schedule,
    /// Not queued: the queue holds `capacity` events.
    full,
  };

  Push push(std::string name, std::string payload_json) {
    std::lock_guard lock(mutex_);
    if (items_.size() >= capacity_) return Push::full;
    items_.push_back({std::move(name), std::move(payload_json)});
    if (drain_scheduled_) return Push::queued;
    drain_scheduled_ = true;
    return Push::schedule;
  }

  /// Everything queued, oldest first; the next push schedules a new drain.
  std::vector<QueuedEvent> take() {
    std::lock_guard lock(mutex_);
    std::vector<QueuedEvent> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
    items_.clear();
    drain_scheduled_ = false;
    return out;
  }

 private:
  std::mutex mutex_;
  std::deque<QueuedEvent> items_;
  std::size_t capacity_;
  bool drain_scheduled_ = false;
};

}  // namespace orvanta_gui::shell
