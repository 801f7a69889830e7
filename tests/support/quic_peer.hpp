/*
 * Runs the scriptable QUIC relay peer as a child process and talks to it over two pipes: commands
 * go as one JSON line each on its stdin, and a reader thread parses each stdout line into a queue
 * of events. The constructor blocks until the peer reports "listening", which gives the port and
 * CA file. Callers then take events out of the queue by name through wait_event, call and
 * take_lines, in any order; events with other names stay queued. The destructor closes the command
 * pipe, ends the child, joins the reader and removes the certificate directory.
 */
#pragma once

// The scriptable QUIC relay peer (tests/peers/quic_relay) as a child process: JSON commands on
// its stdin, JSON events from its stdout.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace test_support {

class QuicRelayPeer {
 public:
  using Json = nlohmann::json;

  /// mode: "good", "wrongname" or "unknownca"; `extra` flags go after the others ("-tunnel").
  explicit QuicRelayPeer(std::string mode = "good", std::string idle = "30s", std::vector<std::string> extra = {}) {
    // The pid and a per-process counter make the directory unique per peer instance, so peers in
    // one process or in parallel test processes never share it; the destructor removes it.
    dir_ = std::filesystem::temp_directory_path() /
           ("quic_relay_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
    // Both pipes are close-on-exec, so the child keeps only the ends dup2 places on descriptors 0
    // and 1, which clears that flag on the copies; failure aborts the test program.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child reads commands from in[0] as stdin and writes events to out[1] as stdout; its
    // stderr is this process's.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const std::string bin = ORVANTA_BINARY_DIR "/tests/peers/quic_relay/quic_relay";
    std::vector<std::string> args{bin, "-mode", mode, "-certdir", dir_.string(), "-idle", idle};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends were closed just above, so the reader sees end of file once the child
    // exits; a write end still open here would keep the reader blocked.
    to_peer_ = in[1];
    from_peer_ = out[0];
    // The reader must run before the wait below, since the "listening" event can only reach the
    // queue through it.
    reader_ = std::thread([this] { read_events(); });
    // Waits up to the default 20 s; a peer that exits or never reports listening aborts the test
    // program.
    auto ev = wait_event("listening");
    if (!ev) std::abort();
    port_ = (*ev)["port"].get<int>();
    ca_ = (*ev)["ca"].get<std::string>();
  }
  // Closing stdin first lets the peer see end of input; SIGTERM and waitpid then end and reap it,
  // which closes its stdout so the reader thread can be joined before from_peer_ is closed.
  ~QuicRelayPeer() {
    ::close(to_peer_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    reader_.join();
    ::close(from_peer_);
    std::filesystem::remove_all(dir_);
  }

  int port() const { return port_; }
  const std::string& ca_file() const { return ca_; }

  /// Ends the peer at once, as a crash would: its connections end without a word.
  void kill_now() {
    // pid_ is -1 after this, so the destructor skips the kill and wait.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  std::string url(const std::string& host = "127.0.0.1") const {
    return "quic://" + host + ":" + std::to_string(port_);
  }

  // Loops because write may take only part of the line; on an error it stops silently, e.g. once
  // the peer is gone.
  void send(const Json& cmd) {
    std::string line = cmd.dump() + "\n";
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      auto n = ::write(to_peer_, p, left);
      if (n <= 0) return;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  /// Sends a command and waits for its answer event.
  std::optional<Json> call(const Json& cmd, const std::string& answer) {
    send(cmd);
    return wait_event(answer);
  }

  /// The first not yet taken event of this name (and matching `pred`), waiting up to `timeout`.
  std::optional<Json> wait_event(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                                 std::function<bool(const Json&)> pred = {}) {
    // Scans the whole queue from the oldest entry, so events of other names stay for later calls;
    // a match is removed and cannot be taken twice.
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if ((*it)["event"] == name && (!pred || pred(*it))) {
          Json ev = std::move(*it);
          events_.erase(it);
          return ev;
        }
      }
      // Each new event wakes the wait and the queue is rescanned; nullopt comes once the deadline
      // has passed or the reader has hit end of file with no match left.
      if (eof_ || cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
        if (std::chrono::steady_clock::now() >= deadline || eof_) return std::nullopt;
      }
    }
  }
  /// Forgets every report not taken yet.
  void drop_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  /// Every control line the peer received, exact bytes, in order (taken from the event queue).
  /// The peer reports a line only after it has read it, so this first waits, up to `timeout`,
  /// until at least `at_least` lines have been reported.
  std::vector<std::string> take_lines(std::size_t at_least = 0,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::vector<std::string> lines;
    std::unique_lock lock(mutex_);
    // End of file ends the wait early; after a timeout the lines taken may be fewer than at_least.
    cv_.wait_for(lock, timeout, [&] {
      return eof_ || std::ranges::count_if(events_, [](const Json& e) { return e["event"] == "line"; }) >=
                         static_cast<std::ptrdiff_t>(at_least);
    });
    for (auto it = events_.begin(); it != events_.end();) {
      if ((*it)["event"] == "line") {
        // Each line event carries the received bytes in base64 under "b64"; other events keep
        // their places in the queue.
        lines.push_back(decode64((*it)["b64"].get<std::string>()));
        it = events_.erase(it);
      } else {
        ++it;
      }
    }
    return lines;
  }

  static std::string encode64(std::string_view in) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Each full group of three bytes becomes a 24-bit value split into four 6-bit indices into t;
    // e.g. 7 bytes give two groups (8 chars) and one left over.
    for (; i + 2 < in.size(); i += 3) {
      unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
      out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
    }
    // One leftover byte gives two chars and "==", two give three chars and "=": the 7-byte example
    // ends as 12 chars.
    if (i + 1 == in.size()) {
      unsigned v = (unsigned char)in[i] << 16;
      out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
      unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
      out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
    }
    return out;
  }
  // Collects 6 bits per alphabet char and emits a byte each time 8 or more have gathered; '=' and
  // any other char are skipped, and fewer than 8 leftover bits are dropped, so "xx==" gives one
  // byte from 12 bits.
  static std::string decode64(std::string_view in) {
    std::string out;
    unsigned v = 0;
    int bits = 0;
    for (char c : in) {
      int d = c >= 'A' && c <= 'Z' ? c - 'A'
              : c >= 'a' && c <= 'z' ? c - 'a' + 26
              : c >= '0' && c <= '9' ? c - '0' + 52
              : c == '+' ? 62
              : c == '/' ? 63
                         : -1;
      if (d < 0) continue;
      // Older bits shift out of the unsigned value with defined wraparound; only the lowest bits+8
      // (under 14) are ever read.
      v = v << 6 | static_cast<unsigned>(d);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out.push_back(static_cast<char>((v >> bits) & 0xFF));
      }
    }
    return out;
  }

 private:
  // Process-wide count, so two peers built in one process get distinct directory names.
  static int& counter() {
    static int c = 0;
    return c;
  }
  // Runs on reader_: partial lines stay in buf until their newline comes; lines that are not valid
  // JSON are dropped.
  void read_events() {
    std::string buf;
    char chunk[65536];
    for (;;) {
      auto n = ::read(from_peer_, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        auto j = Json::parse(buf.substr(0, nl), nullptr, false);
        buf.erase(0, nl + 1);
        if (j.is_discarded()) continue;
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(j));
        cv_.notify_all();
      }
    }
    // Set on end of file or read error so every waiter stops waiting for events that can no longer
    // come.
    std::lock_guard lock(mutex_);
    eof_ = true;
    cv_.notify_all();
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int to_peer_ = -1, from_peer_ = -1;
  int port_ = 0;
  std::string ca_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Json> events_;
  bool eof_ = false;
};

/// How many descriptors the process has open.
inline std::size_t open_fds() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

/// Trusts only the peer's CA for the rest of the test process.
inline void trust_only(const std::string& ca_file) {
  ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  ::setenv("SSL_CERT_DIR", "/nonexistent", 1);
}

}  // namespace test_support
