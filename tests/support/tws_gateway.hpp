/*
 * Starts the fake gateway script as a child process and talks to it through two pipes. The test's
 * JSON script goes into a temporary file that the child is pointed at. Commands go as JSON lines
 * on the child's standard input, and a reader thread parses each JSON line from its standard
 * output into the shared event list. The constructor returns only after a "listening" event
 * arrives, and it takes the port from that event. Queries copy or scan the list under the mutex,
 * and the wait helpers block on the condition variable the reader signals after each event.
 */
#pragma once

// Runs the fake TWS gateway (tests/peers/tws_gateway) for one test and collects what it
// records: every connection, handshake and message it receives.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace test_support {

using json = nlohmann::json;

class Gateway {
 public:
  explicit Gateway(const json& script) {
    // The name joins the process id with a per-process counter, so gateways started in parallel
    // processes, or one after another in one test, do not share a script file.
    script_path_ = std::filesystem::temp_directory_path() /
                   ("tws-gateway-" + std::to_string(::getpid()) + "-" + std::to_string(next_seq()) + ".json");
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the child opens it.
    std::ofstream(script_path_) << script.dump();
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child gets the read end of `in` as standard input and the write end of `out` as standard
    // output; the parent's ends are closed in the child, so only the parent holds the command
    // stream.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const std::string script_arg = script_path_.string();
    const std::string program = std::string(ORVANTA_SOURCE_DIR) + "/tests/peers/tws_gateway/gateway.py";
    std::vector<char*> argv{const_cast<char*>("/usr/bin/python3"), const_cast<char*>(program.c_str()),
                            const_cast<char*>("--script"), const_cast<char*>(script_arg.c_str()), nullptr};
    if (posix_spawn(&pid_, "/usr/bin/python3", &fa, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start the fake gateway");
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // The child's pipe ends were closed just above, so a read on `from_gateway_` returns 0 once
    // the child exits, which is what lets the reader thread finish.
    to_gateway_ = ::fdopen(in[1], "w");
    from_gateway_ = out[0];
    // The reader must run before the wait below, since it alone fills `events_`.
    reader_ = std::thread([this] { read_events(); });
    if (!wait_until([](const std::vector<json>& ev) {
          for (const auto& e : ev) if (e["event"] == "listening") return true;
          return false;
        })) {
      throw std::runtime_error("the fake gateway did not start");
    }
    // If several "listening" events were recorded, the port of the last one is kept.
    for (const auto& e : events()) if (e["event"] == "listening") port_ = e["port"].get<int>();
  }

  // Closing the command stream ends the child's input first; SIGTERM and waitpid then make sure it
  // is gone, after which the reader sees end of file and can be joined.
  ~Gateway() {
    if (to_gateway_) std::fclose(to_gateway_);
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reader_.join();
    ::close(from_gateway_);
    std::error_code ignored;
    std::filesystem::remove(script_path_, ignored);
  }

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  /// Sends one command and waits until the gateway has carried it out.
  void command(json cmd) {
    // Ids count up from 1 per gateway, and the wait matches the "done" event carrying this id, so
    // an earlier command's answer is never taken for this one.
    const int id = ++commands_;
    cmd["id"] = id;
    const std::string line = cmd.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), to_gateway_);
    std::fflush(to_gateway_);
    wait_until([id](const std::vector<json>& ev) {
      for (const auto& e : ev) if (e["event"] == "done" && e["id"] == id) return true;
      return false;
    });
  }
  void send(const std::vector<std::string>& fields) { command({{"send", fields}}); }

  // A copy taken under the lock, so callers can scan it while the reader keeps appending.
  std::vector<json> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  /// The fields of every message received, in order, optionally only those with `msg_id`.
  std::vector<std::vector<std::string>> messages(const std::string& msg_id = "") const {
    std::vector<std::vector<std::string>> out;
    for (const auto& e : events()) {
      if (e["event"] != "message") continue;
      auto f = e["fields"].get<std::vector<std::string>>();
      // With an empty `msg_id` every message is kept; otherwise a message is kept only when its
      // first field equals `msg_id`, so a message with no fields is skipped.
      if (msg_id.empty() || (!f.empty() && f[0] == msg_id)) out.push_back(std::move(f));
    }
    return out;
  }

  std::size_t count(const std::string& event) const {
    std::size_t n = 0;
    for (const auto& e : events()) n += e["event"] == event;
    return n;
  }

  // The predicate runs with the mutex held, once at once and again after each notify, and always
  // sees every event since start; the result is false if the timeout passes first.
  bool wait_until(const std::function<bool(const std::vector<json>&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
  }
  // Counts over all events since start, so n = 3 waits for the third such message in total, not
  // for three new ones.
  bool wait_for_message(const std::string& msg_id, std::size_t n = 1) const {
    return wait_until([&](const std::vector<json>& ev) {
      std::size_t k = 0;
      for (const auto& e : ev) {
        if (e["event"] == "message" && !e["fields"].empty() && e["fields"][0] == msg_id) ++k;
      }
      return k >= n;
    });
  }
  bool wait_for_event(const std::string& event, std::size_t n = 1) const {
    return wait_until([&](const std::vector<json>& ev) {
      std::size_t k = 0;
      for (const auto& e : ev) k += e["event"] == event;
      return k >= n;
    });
  }

 private:
  static int next_seq() {
    static std::atomic<int> seq{0};
    return ++seq;
  }

  // Reads raw chunks until end of file or an error, keeping an unfinished line in `pending` for
  // the next read. Each complete line that parses as JSON is appended under the lock, then every
  // waiter is woken; lines that do not parse leave no event.
  void read_events() {
    std::string pending;
    char buf[4096];
    for (;;) {
      const auto n = ::read(from_gateway_, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        auto line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        auto j = json::parse(line, nullptr, false);
        if (j.is_discarded()) continue;
        {
          std::lock_guard lock(mutex_);
          events_.push_back(std::move(j));
        }
        cv_.notify_all();
      }
    }
  }

  std::filesystem::path script_path_;
  pid_t pid_ = -1;
  FILE* to_gateway_ = nullptr;
  int from_gateway_ = -1;
  int port_ = 0;
  // Last command id handed out; only `command` changes it.
  int commands_ = 0;
  std::thread reader_;
  // Mutable so the const queries and waits can lock it.
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<json> events_;
};

}  // namespace test_support
