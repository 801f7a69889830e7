#pragma once

// The one queue that carries events from any thread to the GTK main thread. One queue (not
// one main-loop source per event) keeps the order in which each thread emitted them, and the
// capacity bounds what a stalled page can pile up.
//
// Until the page listens (its scripts have registered their listeners) the queue holds events
// instead of handing them to a drain: the auto-connect announces itself and sends its first
// ladder long before a fresh page can hear it. The hold is bounded by its own, smaller limits;
// past them the oldest event that a newer one of its name follows is given up first (older
// trades go, the latest status of each kind stays), and only when every held event is the
// latest of its name, the oldest one. An event of a `superseding` name replaces the one of that
// name already held (a newer ladder makes the older one worthless).

#include <algorithm>
#include <cstddef>
#include <deque>
#include <iterator>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvanta_gui::shell {

struct QueuedEvent {
  std::string name;
  std::string payload_json;
};

struct HoldLimits {
  /// Events held at most, and their names' and payloads' bytes at most.
  std::size_t events = 1024;
  std::size_t bytes = 4u << 20;
  /// Names of which only the newest event is held.
  std::vector<std::string> superseding;
};

class EventQueue {
 public:
  explicit EventQueue(std::size_t capacity, HoldLimits hold = {}) : capacity_(capacity), hold_(std::move(hold)) {}

  enum class Push {
    /// Queued behind a drain that is already scheduled.
    queued,
    /// Queued into an idle queue: the caller schedules one drain on the main thread.
    schedule,
    /// Held until the page listens.
    held,
    /// Not queued: the queue holds `capacity` events, or the page does not listen and the
    /// event alone is past the hold's byte limit.
    full,
  };

  Push push(std::string name, std::string payload_json) {
    std::lock_guard lock(mutex_);
    if (!listening_) return hold(std::move(name), std::move(payload_json));
    if (items_.size() >= capacity_) return Push::full;
    add(std::move(name), std::move(payload_json));
    if (drain_scheduled_) return Push::queued;
    drain_scheduled_ = true;
    return Push::schedule;
  }

  /// Whether the page listens. Closing holds what waits for a drain under the hold's rules;
  /// opening returns true when the caller must schedule a drain for what was held.
  bool set_listening(bool listening) {
    std::lock_guard lock(mutex_);
    if (listening == listening_) return false;
    listening_ = listening;
    if (!listening) {
      compact();
      return false;
    }
    if (items_.empty() || drain_scheduled_) return false;
    drain_scheduled_ = true;
    return true;
  }

  /// Everything queued, oldest first, or nothing while the page does not listen; the next
  /// push (or opening) schedules a new drain.
  std::vector<QueuedEvent> take() {
    std::lock_guard lock(mutex_);
    drain_scheduled_ = false;
    if (!listening_) return {};
    std::vector<QueuedEvent> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
    items_.clear();
    per_name_.clear();
    bytes_ = 0;
    return out;
  }

 private:
  using Items = std::deque<QueuedEvent>;

  static std::size_t size_of(const QueuedEvent& e) { return e.name.size() + e.payload_json.size(); }

  bool supersedes(const std::string& name) const {
    return std::find(hold_.superseding.begin(), hold_.superseding.end(), name) != hold_.superseding.end();
  }

  void add(std::string name, std::string payload_json) {
    ++per_name_[name];
    items_.push_back({std::move(name), std::move(payload_json)});
    bytes_ += size_of(items_.back());
  }

  Items::iterator remove(Items::iterator it) {
    if (auto n = per_name_.find(it->name); n != per_name_.end() && --n->second == 0) per_name_.erase(n);
    bytes_ -= size_of(*it);
    return items_.erase(it);
  }

  Push hold(std::string name, std::string payload_json) {
    // One that could never be held must not push out those that can.
    if (name.size() + payload_json.size() > hold_.bytes) return Push::full;
    if (supersedes(name) && per_name_.contains(name)) {
      for (auto it = items_.begin(); it != items_.end();)
        it = it->name == name ? remove(it) : std::next(it);
    }
    add(std::move(name), std::move(payload_json));
    // The new event is the latest of its name and within the byte bound: it is never given up.
    give_up_past_limits();
    return Push::held;
  }

  // What a drain had not taken yet becomes held: one of each superseding name, within limits.
  void compact() {
    std::unordered_map<std::string, bool> seen;
    for (auto it = items_.end(); it != items_.begin();) {
      --it;
      if (!supersedes(it->name)) continue;
      if (seen[it->name]) {
        it = remove(it);
      } else {
        seen[it->name] = true;
      }
    }
    give_up_past_limits();
  }

  void give_up_past_limits() {
    while (!items_.empty() && (items_.size() > hold_.events || bytes_ > hold_.bytes)) {
      // Scanning from the oldest, the first event whose name has more than one held is not the
      // latest of its name.
      auto victim = std::find_if(items_.begin(), items_.end(), [&](const QueuedEvent& e) { return per_name_[e.name] > 1; });
      remove(victim == items_.end() ? items_.begin() : victim);
    }
  }

  std::mutex mutex_;
  Items items_;
  std::unordered_map<std::string, std::size_t> per_name_;
  std::size_t bytes_ = 0;
  std::size_t capacity_;
  HoldLimits hold_;
  bool listening_ = false;
  bool drain_scheduled_ = false;
};

/// Whether the page listens, from the web view's load events and the page object's report
/// (main thread only). A new document listens once its page object reports; while a load is
/// under way nothing is delivered, since what reached the old document would be lost with it;
/// a load that fails before it commits leaves the old document, as ready as it was.
class PageGate {
 public:
  void load_started() { loading_ = true; }
  void load_committed() {
    loading_ = false;
    ready_ = false;
  }
  void load_finished() { loading_ = false; }
  void page_ready() { ready_ = true; }
  void page_gone() { ready_ = false; }
  bool listening() const { return ready_ && !loading_; }

 private:
  bool loading_ = false;
  bool ready_ = false;
};

}  // namespace orvanta_gui::shell
