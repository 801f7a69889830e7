#pragma once

// An application handle for tests: keeps every emitted event in order, with its JSON payload,
// and a fake "main" window that records what is done to it. Thread-safe; waits are bounded.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"

namespace test_support {

struct RecordedEvent {
  std::string name;
  std::string payload;  // the JSON text as emitted
  std::chrono::steady_clock::time_point at;

  nlohmann::json json() const { return nlohmann::json::parse(payload); }
};

class FakeWindow : public orvanta_gui::Window {
 public:
  orvanta::Result<void> set_title(std::string title) override {
    std::lock_guard lock(mutex_);
    titles_.push_back(std::move(title));
    return outcome();
  }
  orvanta::Result<void> set_always_on_top(bool enabled) override {
    std::lock_guard lock(mutex_);
    on_top_.push_back(enabled);
    return outcome();
  }
  orvanta::Result<void> close() override {
    std::lock_guard lock(mutex_);
    ++closes_;
    return outcome();
  }

  /// From now on every operation is recorded and then fails with `text` (nothing: succeeds).
  void fail_with(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }
  std::vector<std::string> titles() const {
    std::lock_guard lock(mutex_);
    return titles_;
  }
  std::vector<bool> always_on_top_calls() const {
    std::lock_guard lock(mutex_);
    return on_top_;
  }
  int closes() const {
    std::lock_guard lock(mutex_);
    return closes_;
  }

 private:
  orvanta::Result<void> outcome() const {
    if (failure_) return orvanta::fail(*failure_);
    return {};
  }

  mutable std::mutex mutex_;
  std::vector<std::string> titles_;
  std::vector<bool> on_top_;
  int closes_ = 0;
  std::optional<std::string> failure_;
};

class RecorderApp : public orvanta_gui::AppHandle {
 public:
  using Match = std::function<bool(const RecordedEvent&)>;

  RecorderApp() : window_(std::make_shared<FakeWindow>()) {}

  orvanta::Result<void> emit(std::string_view event, std::string payload_json) override {
    bool failed = false;
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), std::move(payload_json), std::chrono::steady_clock::now()});
      failed = fail_emits_;
    }
    cv_.notify_all();
    if (failed) return orvanta::fail("delivery failed");
    return {};
  }

  std::shared_ptr<orvanta_gui::Window> get_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    if (label != "main" || !has_window_) return nullptr;
    return window_;
  }

  FakeWindow& window() { return *window_; }
  /// Without the window, get_window("main") answers null.
  void remove_window() {
    std::lock_guard lock(mutex_);
    has_window_ = false;
  }
  /// Every emission is recorded and then reported as failed.
  void fail_emits(bool fail) {
    std::lock_guard lock(mutex_);
    fail_emits_ = fail;
  }

  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  /// The recorded events of one name, in order.
  std::vector<RecordedEvent> events(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedEvent> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }
  /// Their payloads, in order.
  std::vector<std::string> payloads(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : events(name)) out.push_back(e.payload);
    return out;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

  /// Waits until `n` events satisfy `match`; returns the n-th, or nothing after `timeout`.
  std::optional<RecordedEvent> wait_for(const Match& match, std::chrono::milliseconds timeout, std::size_t n = 1) const {
    std::unique_lock lock(mutex_);
    std::optional<RecordedEvent> found;
    cv_.wait_for(lock, timeout, [&] {
      std::size_t seen = 0;
      for (const auto& e : events_) {
        if (match(e) && ++seen == n) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  /// Waits for the n-th event of this name.
  std::optional<RecordedEvent> wait_for(std::string_view name, std::chrono::milliseconds timeout,
                                        std::size_t n = 1) const {
    return wait_for([name](const RecordedEvent& e) { return e.name == name; }, timeout, n);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
  std::shared_ptr<FakeWindow> window_;
  bool has_window_ = true;
  bool fail_emits_ = false;
};

}  // namespace test_support
