#pragma once

// Records log events in memory for tests, at every level (also those the standard-output logger
// drops), for as long as the capture lives. A message is recorded as the log line shows it, its
// control characters escaped.

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/log/log.hpp"

namespace orvanta::log {

struct Event {
  Level level;
  std::string target;
  std::string message;
};

class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Event> events() const;
  /// Events whose message contains `needle` (and, when given, at that level).
  std::vector<Event> find(std::string_view needle) const;
  std::size_t count(Level level, std::string_view message) const;
  /// Waits until an event with exactly this message has been recorded, or the timeout passes.
  bool wait_for(std::string_view message, std::chrono::milliseconds timeout,
                std::size_t occurrences = 1) const;

  void record(Level level, std::string_view target, std::string_view message);

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace orvanta::log
