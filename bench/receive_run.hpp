#pragma once

// What the two receive benchmarks share: our client's depth records drained by a consumer task
// that takes each record's delay from the send time the peer stamped into its size, the same
// figures from another client run as a child process ("ready" / "result" JSON lines), and the
// counters both report, with the system calls and context switches of our process per message.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <linux/perf_event.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvanta/book.hpp"
#include "orvanta/rt/channel.hpp"
#include "orvanta/rt/runtime.hpp"

namespace receive_run {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr auto kQuiet = 500ms;  // nothing for this long after the flood: it is over

inline double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

inline std::int64_t realtime_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
inline std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

/// System calls, context switches (each voluntary one is a sleep and a wake-up) and page faults
/// (a heap that gives memory back and takes it again pays one per page) of this process's
/// threads alive when it is made: the run time's workers and the bench's own thread,
/// counted by the kernel (perf_event_open). A count the kernel does not give stays absent; the
/// system-call tracepoint needs tracefs mounted (any `perf stat -e raw_syscalls:sys_enter` mounts it).
class ThreadCounters {
 public:
  ThreadCounters() {
    const auto syscall_id = tracepoint_id("raw_syscalls/sys_enter");
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return;
    while (auto* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      const int tid = std::atoi(e->d_name);
      switches_.push_back(open(PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CONTEXT_SWITCHES, tid));
      faults_.push_back(open(PERF_TYPE_SOFTWARE, PERF_COUNT_SW_PAGE_FAULTS, tid));
      if (syscall_id) syscalls_.push_back(open(PERF_TYPE_TRACEPOINT, *syscall_id, tid));
    }
    ::closedir(dir);
  }
  ThreadCounters(const ThreadCounters&) = delete;
  ThreadCounters& operator=(const ThreadCounters&) = delete;
  ~ThreadCounters() {
    for (int fd : switches_) if (fd >= 0) ::close(fd);
    for (int fd : syscalls_) if (fd >= 0) ::close(fd);
    for (int fd : faults_) if (fd >= 0) ::close(fd);
  }

  /// What the kernel gives; a count it does not give stays absent.
  struct Counts {
    std::optional<std::uint64_t> syscalls, switches, faults;
  };
  Counts read() const { return {sum(syscalls_), sum(switches_), sum(faults_)}; }

 private:
  static std::optional<std::uint64_t> tracepoint_id(const std::string& event) {
    for (const char* root : {"/sys/kernel/tracing/events/", "/sys/kernel/debug/tracing/events/"}) {
      std::ifstream in(std::string(root) + event + "/id");
      std::uint64_t id = 0;
      if (in >> id) return id;
    }
    return std::nullopt;
  }
  static int open(std::uint32_t type, std::uint64_t config, int tid) {
    perf_event_attr a{};
    a.size = sizeof a;
    a.type = type;
    a.config = config;
    a.exclude_hv = 1;
    return static_cast<int>(::syscall(SYS_perf_event_open, &a, tid, -1, -1, 0));
  }
  static std::optional<std::uint64_t> sum(const std::vector<int>& fds) {
    if (fds.empty()) return std::nullopt;
    std::uint64_t total = 0;
    for (int fd : fds) {
      std::uint64_t v = 0;
      if (fd < 0 || ::read(fd, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) return std::nullopt;
      total += v;
    }
    return total;
  }

  std::vector<int> switches_, syscalls_, faults_;
};

struct Figures {
  std::int64_t received = 0;
  double seconds = 0;
  double cpu_seconds = 0;
  double p50_us = 0, p99_us = 0;
  double sent_per_s = 0;  // the peer's own pace while sending, where it reports one
  ThreadCounters::Counts counts;  // ours only: from the flood's start to its end
};

inline double percentile_us(std::vector<std::int64_t>& v, double p) {
  if (v.empty()) return 0;
  auto at = v.begin() + static_cast<std::ptrdiff_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), at, v.end());
  return static_cast<double>(*at) / 1e3;
}

// What the consumer task saw; written by it, read by the bench thread once it has ended.
struct Drain {
  std::atomic<std::int64_t> count{0};
  std::atomic<std::int64_t> last_ns{0};  // steady clock
  std::chrono::steady_clock::time_point first, last;
  double cpu_first = 0;
  std::vector<std::int64_t> delays;
};

/// Our client's consumer: counts the depth records of `rx` and keeps up to `flood` delays.
class Consumer {
 public:
  Consumer(orvanta::rt::Receiver<orvanta::DepthUpdate> rx, std::int64_t flood) : drain_(std::make_shared<Drain>()) {
    drain_->delays.reserve(static_cast<std::size_t>(flood));
    task_ = orvanta::rt::spawn(run(std::move(rx), drain_));
  }

  /// Returns once the flood has been over for the quiet time (or nothing came within 5 s).
  void wait_quiet() const {
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      std::this_thread::sleep_for(20ms);
      if (drain_->count.load(std::memory_order_acquire) == 0) {
        if (std::chrono::steady_clock::now() > give_up) return;
        continue;
      }
      if (steady_ns() - drain_->last_ns.load(std::memory_order_relaxed) > std::chrono::nanoseconds(kQuiet).count())
        return;
    }
  }

  /// Waits for the task to end (its channel closed) and gives the figures; `cpu_end` is the
  /// process's CPU time when the flood was over.
  Figures finish(double cpu_end) {
    orvanta::rt::block_on(task_.join());
    Figures f;
    f.received = drain_->count.load(std::memory_order_acquire);
    f.seconds = std::chrono::duration<double>(drain_->last - drain_->first).count();
    f.cpu_seconds = cpu_end - drain_->cpu_first;
    f.p50_us = percentile_us(drain_->delays, 0.50);
    f.p99_us = percentile_us(drain_->delays, 0.99);
    return f;
  }

 private:
  // One clock read per record: the monotonic clock, anchored once to the wall clock the peer
  // stamps with (as the Node client does).
  static orvanta::rt::Awaitable<void> run(orvanta::rt::Receiver<orvanta::DepthUpdate> rx, std::shared_ptr<Drain> d) {
    const std::int64_t wall_offset = realtime_ns() - steady_ns();
    for (;;) {
      auto u = co_await rx.recv();
      if (!u) co_return;
      const auto now = std::chrono::steady_clock::now();
      const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
      if (d->count.load(std::memory_order_relaxed) == 0) {
        d->first = now;
        d->cpu_first = cpu_seconds();
      }
      d->last = now;
      if (d->delays.size() < d->delays.capacity()) d->delays.push_back(now_ns + wall_offset - u->size);
      d->last_ns.store(now_ns, std::memory_order_relaxed);
      d->count.fetch_add(1, std::memory_order_release);
    }
  }

  std::shared_ptr<Drain> drain_;
  orvanta::rt::TaskHandle task_;
};

/// Another client as a child process: it prints {"event":"ready"} once subscribed, then
/// {"event":"result",...} once the flood has been quiet for its quiet time.
class Child {
 public:
  explicit Child(const std::string& command) : child_(::popen(command.c_str(), "r"), ::pclose) {}

  bool ready() { return next_event("ready").has_value(); }

  std::optional<Figures> result() {
    auto res = next_event("result");
    if (!res) return std::nullopt;
    Figures f;
    f.received = (*res)["received"].get<std::int64_t>();
    f.seconds = (*res)["seconds"].get<double>();
    f.cpu_seconds = (*res)["cpu_seconds"].get<double>();
    f.p50_us = (*res)["p50_ns"].get<double>() / 1e3;
    f.p99_us = (*res)["p99_ns"].get<double>() / 1e3;
    return f;
  }

 private:
  std::optional<Json> next_event(const char* event) {
    if (!child_) return std::nullopt;
    char line[4096];
    if (std::fgets(line, sizeof line, child_.get()) == nullptr) return std::nullopt;
    auto j = Json::parse(line, nullptr, false);
    if (j.is_discarded() || j["event"] != event) return std::nullopt;
    return j;
  }

  std::unique_ptr<FILE, int (*)(FILE*)> child_;
};

inline void put(benchmark::State& state, const std::string& who, const Figures& f, std::int64_t flood) {
  state.counters[who + "_msgs_per_s"] = f.seconds > 0 ? static_cast<double>(f.received - 1) / f.seconds : 0;
  state.counters[who + "_arrived_pct"] = 100.0 * static_cast<double>(f.received) / static_cast<double>(flood);
  state.counters[who + "_cpu_us_per_msg"] = f.received > 0 ? f.cpu_seconds / static_cast<double>(f.received) * 1e6 : 0;
  state.counters[who + "_p50_us"] = f.p50_us;
  state.counters[who + "_p99_us"] = f.p99_us;
  if (f.sent_per_s > 0) state.counters[who + "_sent_per_s"] = f.sent_per_s;
  const double n = f.received > 0 ? static_cast<double>(f.received) : 1;
  auto per_msg = [&](const char* name, const std::optional<std::uint64_t>& count) {
    if (count) state.counters[who + name] = static_cast<double>(*count) / n;
  };
  per_msg("_syscalls_per_msg", f.counts.syscalls);
  per_msg("_ctx_switches_per_msg", f.counts.switches);
  per_msg("_faults_per_msg", f.counts.faults);
}

}  // namespace receive_run
