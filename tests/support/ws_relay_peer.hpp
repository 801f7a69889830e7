#pragma once

// Runs tests/peers/ws_relay/ws_relay.py as a child process and talks to it: commands as JSON
// lines on its standard input, events read back from its standard output.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace test_support {

using json = nlohmann::json;
using namespace std::chrono_literals;

struct WsRelayOptions {
  bool tls = false;
  std::string cert = "good";  // or "wrong-name"
  int port = 0;               // 0: any free port
};

class WsRelayPeer {
 public:
  explicit WsRelayPeer(WsRelayOptions options = {}) : tls_(options.tls) {
    std::vector<std::string> args = {"/usr/bin/python3", "-I",
                                     std::string(ORVANTA_SOURCE_DIR) + "/tests/peers/ws_relay/ws_relay.py"};
    if (tls_) {
      char tmpl[] = "/tmp/ws-relay-XXXXXX";
      if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
      dir_ = tmpl;
      args.insert(args.end(), {"--tls", dir_, "--cert", options.cert});
    }
    if (options.port != 0) args.insert(args.end(), {"--port", std::to_string(options.port)});
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start the ws_relay peer");
    }
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_peer_ = fdopen(in[1], "w");
    reader_ = std::thread([this, fd = out[0]] { read_events(fd); });
    auto listening = wait_event([](const json& e) { return e["event"] == "listening"; }, 20s);
    if (!listening) throw std::runtime_error("the ws_relay peer did not start");
    port_ = (*listening)["port"].get<int>();
  }

  ~WsRelayPeer() {
    if (to_peer_) std::fclose(to_peer_);  // end of input: the peer exits
    for (int i = 0; pid_ > 0 && i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    reader_.join();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  WsRelayPeer(const WsRelayPeer&) = delete;
  WsRelayPeer& operator=(const WsRelayPeer&) = delete;

  int port() const { return port_; }

  /// Ends the peer at once, as a crash would: the kernel closes its sockets.
  void kill_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  /// The peer's URL on 127.0.0.1, or on the given host name.
  std::string url(const std::string& target = "/", const std::string& host = "127.0.0.1") const {
    return std::string(tls_ ? "wss" : "ws") + "://" + host + ":" + std::to_string(port_) + target;
  }
  std::string ca_file() const { return dir_ + "/ca.pem"; }
  std::string other_ca_file() const { return dir_ + "/other-ca.pem"; }

  /// Sends a command and waits until the peer has carried it out.
  void run(json command) {
    const int id = ++next_id_;
    command["id"] = id;
    const auto line = command.dump() + "\n";
    std::fputs(line.c_str(), to_peer_);
    std::fflush(to_peer_);
    if (!wait_event([id](const json& e) { return e["event"] == "done" && e["id"] == id; }, 60s)) {
      throw std::runtime_error("the ws_relay peer did not carry out " + line);
    }
  }

  /// The first event (from the start of the run) that matches, waiting for it up to `timeout`.
  std::optional<json> wait_event(const std::function<bool(const json&)>& match,
                                 std::chrono::milliseconds timeout, std::size_t nth = 1) {
    std::unique_lock lock(mutex_);
    std::optional<json> found;
    cv_.wait_for(lock, timeout, [&] {
      std::size_t seen = 0;
      for (const auto& e : events_) {
        if (match(e) && ++seen == nth) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::vector<json> events(const std::string& kind) const {
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    for (const auto& e : events_) {
      if (e["event"] == kind) out.push_back(e);
    }
    return out;
  }

  /// The text frames the client sent on connection `conn`, in order.
  std::vector<std::string> texts(int conn) const {
    std::vector<std::string> out;
    for (const auto& e : events("recv")) {
      if (e["conn"] == conn && e.contains("text")) out.push_back(e["text"]);
    }
    return out;
  }

  /// Waits until connection `conn` has received `n` text frames.
  bool wait_texts(int conn, std::size_t n, std::chrono::milliseconds timeout = 10s) {
    return wait_event([conn](const json& e) { return e["event"] == "recv" && e["conn"] == conn; }, timeout, n)
        .has_value();
  }

 private:
  void read_events(int fd) {
    FILE* in = fdopen(fd, "r");
    char* line = nullptr;
    std::size_t cap = 0;
    while (getline(&line, &cap, in) > 0) {
      auto e = json::parse(line, nullptr, false);
      if (e.is_discarded()) continue;
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(e));
      cv_.notify_all();
    }
    std::free(line);
    std::fclose(in);
  }

  bool tls_;
  std::string dir_;
  pid_t pid_ = 0;
  FILE* to_peer_ = nullptr;
  std::thread reader_;
  int port_ = 0;
  int next_id_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<json> events_;
};

}  // namespace test_support
