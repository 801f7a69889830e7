#include "orvanta/log/log.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "orvanta/log/capture.hpp"
#include "orvanta/utf8.hpp"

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

// Peer text reaches messages (auth replies, close reasons, GLib records): written raw, a line
// feed forges a log line and ESC drives the terminal. So every control character of a message is
// written as a visible escape: "\n", "\r" and "\t" for the common three, "\u{1b}" for any other
// code point of C0, DEL and C1 (U+0080..U+009F), and "\x{ff}" for each byte that is not part of
// well-formed UTF-8 (a lone 0x9b is an 8-bit CSI to some terminals). These are the escapes of
// C++23 and Rust source: plain ASCII, readable in any terminal and by grep, and a code point
// (\u) never reads like a raw byte (\x). Backslashes stay as they are: with no line to split
// there is nothing to forge with them, and quoted JSON replies read as the peer sent them.

// Where the first byte to escape is, or npos: what almost every message gives.
std::size_t first_to_escape(std::string_view s) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Eight printable ASCII bytes at a time: none below 0x20, none at 0x7f or above.
    while (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if ((((w - 0x20 * ones) & ~w) | w | (w + ones)) & highs) break;
      i += 8;
    }
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f) continue;
    if (c < 0x80) return i;
    bool complete;
    const std::size_t n = utf8::sequence(s, i, complete);
    if (!complete || (c == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0)) return i;
    i += n - 1;
  }
  return std::string_view::npos;
}

std::string escaped(std::string_view s, std::size_t from) {
  std::string out(s.substr(0, from));
  out.reserve(s.size() + 16);
  auto put = std::back_inserter(out);
  for (std::size_t i = from; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (c < 0x80) {
      if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c == '\t') out += "\\t";
      else fmt::format_to(put, "\\u{{{:x}}}", c);
      ++i;
    } else {
      bool complete;
      const std::size_t n = utf8::sequence(s, i, complete);
      const auto second = n > 1 ? static_cast<unsigned char>(s[i + 1]) : 0;
      if (!complete) {
        for (std::size_t k = 0; k < n; ++k) fmt::format_to(put, "\\x{{{:x}}}", static_cast<unsigned char>(s[i + k]));
      } else if (c == 0xc2 && second < 0xa0) {
        fmt::format_to(put, "\\u{{{:x}}}", second);  // C2 80..C2 9F is U+0080..U+009F
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
    }
  }
  return out;
}

}  // namespace

bool colors_from_value(const char* no_color) {
  if (no_color == nullptr || *no_color == '\0') return true;
  return !utf8::valid(no_color);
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
  std::string escaped_message;
  if (const auto at = first_to_escape(message); at != std::string_view::npos) {
    escaped_message = escaped(message, at);
    message = escaped_message;
  }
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
