#pragma once

// The state one connection's parts share: the driver (driver.cpp), the ngtcp2 callbacks
// (callbacks.cpp) and the handles (handle.cpp, streams.cpp). Private to orvanta/quic.

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <chrono>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <boost/asio/strand.hpp>

#include "orvanta/quic/connection.hpp"
#include "orvanta/quic/recv_buffer.hpp"
#include "orvanta/quic/udp_port.hpp"
#include "orvanta/rt/pool.hpp"

namespace orvanta::quic::detail {
namespace asio = rt::asio;

// Packets taken per round: up to kReceiveBatch per recvmmsg call (each call is costly here), at
// most kReceiveBurst before the acknowledgements go out.
constexpr std::size_t kReceiveBurst = 64;
constexpr std::size_t kReceiveBatch = 16;
constexpr std::size_t kReceiveSlot = 65536;  // any UDP payload fits

struct StreamState {
  // receive side (what is read is let go at once, so this holds at most the stream's window)
  RecvBuffer recv{kStreamWindow};
  bool fin_received = false;
  std::optional<std::string> recv_error;
  bool recv_released = false;
  rt::WakerList recv_wakers;
  // send side (chunks stay put until acknowledged: ngtcp2 does not copy them)
  std::deque<Bytes> chunks;
  std::uint64_t chunks_base = 0;  // stream offset of chunks.front()
  std::uint64_t queued = 0;       // stream offset after the last queued byte
  std::uint64_t sent = 0;
  std::uint64_t acked = 0;
  bool fin_requested = false;
  bool fin_sent = false;
  std::optional<std::string> send_error;
  bool send_released = false;
  bool has_send = false;
  rt::WakerList send_wakers;
  bool closed = false;  // ngtcp2 is done with it
};

struct Core : std::enable_shared_from_this<Core> {
  Core(rt::Executor ex, const ClientConfig& cfg)
      : strand(asio::make_strand(rt::pool_of(ex))), port(strand), timer(strand), pace(strand), config(cfg) {}
  ~Core() {
    if (conn != nullptr) ngtcp2_conn_del(conn);
  }

  // ---- set-up --------------------------------------------------------------------------
  Result<void> start(const QuicTarget& target);

  // ---- driver (on `strand`) --------------------------------------------------------------
  rt::Awaitable<void> read_loop();
  rt::Awaitable<void> timer_loop();
  void on_packet(const std::uint8_t* data, std::size_t n);  // locked
  std::size_t receive_batch(bool& failed);                  // locked
  void flush();                      // locked
  void defer_ack();                  // locked
  // True while packets or stream bytes wait to go out (a window update may have freed them).
  bool sending() const {
    if (!pending_tx.empty()) return true;
    for (const auto& [id, st] : streams)
      if (st.has_send && !st.send_error && !st.fin_sent && (st.sent < st.queued || st.fin_requested)) return true;
    return false;
  }
  void send_packet(const std::uint8_t* data, std::size_t n);  // locked
  void arm_timer();                  // locked
  void fail_locked(std::string text, const ngtcp2_connection_close_error* ccerr);
  void end_locked(std::string text);
  void schedule_flush_locked();
  void release();

  // ---- state -----------------------------------------------------------------------------
  asio::strand<rt::Executor> strand;
  UdpPort port;
  asio::steady_timer timer;
  asio::steady_timer pace;  // the read loop's wait between the rounds of a busy feed
  ClientConfig config;
  rt::udp::endpoint local, remote;

  mutable std::mutex mutex;
  TlsContext tls_ctx;
  TlsSession tls;
  ngtcp2_conn* conn = nullptr;
  ngtcp2_path_storage path{};
  ngtcp2_connection_close_error last_error{};

  bool handshake_done = false;
  std::optional<std::string> closed;  // why it ended
  bool finished = false;              // port closed, driver gone
  bool flush_posted = false;
  // The expiry ngtcp2 asks for, and what the timer waits for (max while it waits for nothing).
  // The timer never waits past `armed`; a later expiry does not restart it (each restart costs
  // a cancel and a timerfd update): it fires early and the loop waits again.
  rt::Clock::time_point armed = rt::Clock::time_point::max();
  rt::Clock::time_point timer_at = rt::Clock::time_point::max();
  // When the acknowledgement of datagram-only packets is due (max: none waits).
  rt::Clock::time_point ack_due = rt::Clock::time_point::max();
  // Counts the callbacks of everything but datagrams: a read burst that moved it is flushed at once.
  std::uint64_t non_datagram_events = 0;

  std::unordered_map<std::int64_t, StreamState> streams;
  std::deque<std::int64_t> accept_queue;
  std::deque<Bytes> datagrams;
  std::size_t datagram_bytes = 0;
  std::deque<Bytes> pending_tx;  // packets the socket would not take yet
  bool write_wait = false;

  rt::WakerList handshake_wakers, datagram_wakers, accept_wakers, open_wakers, closed_wakers;
  // Wakers are woken only after the mutex is released: a woken task may resume on this thread.
  rt::WakerList::Batch to_wake;
  void defer(rt::WakerList& l) {
    for (auto& w : l.take()) to_wake.push_back(std::move(w));
  }
  void defer(const std::shared_ptr<rt::Waker>& w) { to_wake.push_back(w); }
  std::vector<std::uint8_t> rx = std::vector<std::uint8_t>(kReceiveBatch * kReceiveSlot);
  std::array<std::uint8_t, 65536> tx{};

  void wake_all_locked() {
    auto wake = [this](rt::WakerList& l) { defer(l); };
    wake(handshake_wakers);
    wake(datagram_wakers);
    wake(accept_wakers);
    wake(open_wakers);
    wake(closed_wakers);
    for (auto& [id, s] : streams) {
      wake(s.recv_wakers);
      wake(s.send_wakers);
    }
  }
  // A stream with a send half stays until ngtcp2 is done with it (its chunks back unacknowledged
  // data); a receive-only one goes as soon as its reader has let go.
  void erase_if_done(std::int64_t id) {
    auto it = streams.find(id);
    if (it == streams.end()) return;
    const auto& s = it->second;
    if (!s.recv_released) return;
    if (!s.has_send || (s.send_released && (s.closed || closed))) streams.erase(it);
  }

  // ---- ngtcp2 callbacks (called inside ngtcp2 calls, the mutex held) -----------------------
  static Core* self(void* user_data) { return static_cast<Core*>(user_data); }

  static void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*);
  static int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*);
  static int handshake_completed_cb(ngtcp2_conn*, void* ud);
  static int recv_stream_data_cb(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                 const std::uint8_t* data, std::size_t len, void* ud, void*);
  static int stream_open_cb(ngtcp2_conn*, std::int64_t id, void* ud);
  static int stream_close_cb(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* ud, void*);
  static int stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*);
  static int stream_stop_sending_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* ud, void*);
  static int acked_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud, void*);
  static int recv_datagram_cb(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* ud);
  static int extend_bidi_cb(ngtcp2_conn*, std::uint64_t, void* ud);
};

/// Records a stream receive buffer's new storage for `stream_receive_peak`.
void note_receive_storage(std::size_t bytes);

/// Holds the connection's mutex; wakes what was deferred once it is released.
class Guard {
 public:
  explicit Guard(Core& c) : core_(c), lock_(c.mutex) {}
  ~Guard() {
    auto wake = std::move(core_.to_wake);
    core_.to_wake.clear();
    lock_.unlock();
    rt::WakerList::wake_all(std::move(wake));
  }

 private:
  Core& core_;
  std::unique_lock<std::mutex> lock_;
};

// The common end of a dropped stream half: `f` marks it released under the mutex, then the
// stream's state goes once both halves and ngtcp2 are done with it.
template <class F>
void release_half(const std::shared_ptr<Link>& link, std::int64_t id, F&& f) {
  if (!link) return;
  auto& core = *link->core;
  Guard lock(core);
  auto it = core.streams.find(id);
  if (it == core.streams.end()) return;
  f(core, it->second);
  core.erase_if_done(id);
}

}  // namespace orvanta::quic::detail
