#include "orvanta/log/log.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "orvanta/log/capture.hpp"

namespace orvanta::log {
namespace {

// Levels as the line shows them, right-aligned to five characters.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name = "INFO";
    switch (msg.level) {
      case spdlog::level::trace: name = "TRACE"; break;
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARN"; break;
      default: name = "ERROR"; break;
    }
    for (std::size_t i = name.size(); i < 5; ++i) dest.push_back(' ');
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
  }
  return spdlog::level::err;
}

struct Outputs {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::sink> stdout_sink;  // INFO and above
  std::vector<Capture*> captures;                    // every level
};

Outputs& outputs() {
  static Outputs o;
  return o;
}

// The lowest level any output takes; Level::error + 1 means none.
std::atomic<int> threshold{static_cast<int>(Level::error) + 1};

void recompute_threshold_locked(const Outputs& o) {
  int t = static_cast<int>(Level::error) + 1;
  if (o.stdout_sink) t = static_cast<int>(Level::info);
  if (!o.captures.empty()) t = static_cast<int>(Level::trace);
  threshold.store(t, std::memory_order_relaxed);
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

bool colors_from_value(const char* no_color) {
  if (no_color == nullptr || *no_color == '\0') return true;
  return !valid_utf8(no_color);
}

bool colors_from_env() { return colors_from_value(std::getenv("NO_COLOR")); }

Result<void> install(bool colors) {
  auto& o = outputs();
  std::lock_guard lock(o.mutex);
  if (o.stdout_sink) return fail("a global logger has already been installed");
  auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(
      colors ? spdlog::color_mode::always : spdlog::color_mode::never);
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<LevelFlag>('L');
  formatter->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%L%$ %n: %v");
  sink->set_formatter(std::move(formatter));
  sink->set_level(spdlog::level::info);
  o.stdout_sink = std::move(sink);
  recompute_threshold_locked(o);
  return {};
}

bool enabled(Level level) noexcept {
  return static_cast<int>(level) >= threshold.load(std::memory_order_relaxed);
}

void write(Level level, std::string_view target, std::string_view message) {
  auto& o = outputs();
  std::lock_guard lock(o.mutex);
  if (o.stdout_sink && level >= Level::info) {
    spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
                                 spdlog::string_view_t(message.data(), message.size()));
    o.stdout_sink->log(msg);
    o.stdout_sink->flush();
  }
  for (auto* c : o.captures) c->record(level, target, message);
}

Capture::Capture() {
  auto& o = outputs();
  std::lock_guard lock(o.mutex);
  o.captures.push_back(this);
  recompute_threshold_locked(o);
}

Capture::~Capture() {
  auto& o = outputs();
  std::lock_guard lock(o.mutex);
  std::erase(o.captures, this);
  recompute_threshold_locked(o);
}

void Capture::record(Level level, std::string_view target, std::string_view message) {
  std::lock_guard lock(mutex_);
  events_.push_back(Event{level, std::string(target), std::string(message)});
}

std::vector<Event> Capture::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<Event> Capture::find(std::string_view needle) const {
  std::lock_guard lock(mutex_);
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.message.find(needle) != std::string::npos) out.push_back(e);
  return out;
}

std::size_t Capture::count(Level level, std::string_view message) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), [&](const Event& e) {
    return e.level == level && e.message == message;
  }));
}

bool Capture::wait_for(std::string_view message, std::chrono::milliseconds timeout,
                       std::size_t occurrences) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      const auto n = std::count_if(events_.begin(), events_.end(),
                                   [&](const Event& e) { return e.message == message; });
      if (static_cast<std::size_t>(n) >= occurrences) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace orvanta::log
