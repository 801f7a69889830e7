#include "orvanta/quic/connection.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <array>
#include <chrono>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <sys/socket.h>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "orvanta/rt/select.hpp"

namespace orvanta::quic {
namespace asio = rt::asio;
namespace detail {
namespace {

using namespace std::chrono_literals;

// Receive windows: a stream holds one relay message of up to 1,000,000 bytes plus its prefix.
constexpr std::uint64_t kStreamWindow = 1'250'000;
constexpr std::uint64_t kConnectionWindow = 16 * 1024 * 1024;
constexpr std::uint64_t kRemoteUniStreams = 100;
constexpr auto kIdleTimeout = 30s;
constexpr std::size_t kMaxDatagramFrame = 65535;
// Unread datagrams kept while the application is busy; the oldest go first beyond this.
constexpr std::size_t kDatagramBufferBytes = 4 * 1024 * 1024;
// Packets taken per wake-up: up to kReceiveBatch per recvmmsg call (each call is costly here),
// at most kReceiveBurst before the acknowledgements go out.
constexpr std::size_t kReceiveBurst = 64;
constexpr std::size_t kReceiveBatch = 16;
constexpr std::size_t kReceiveSlot = 65536;  // any UDP payload fits
// Asked of the kernel so that a burst is not dropped while the driver is busy or off the CPU;
// the kernel caps it at rmem_max and counts each small packet at ~1 KB, so this holds about a
// quarter of a second of a 30k/s feed.
constexpr int kSocketReceiveBuffer = 4 * 1024 * 1024;
// Packets that bring only datagrams are acknowledged at most this often. ngtcp2 acknowledges
// every second packet, or after a delay of an eighth of the round trip (microseconds on a near
// link): one encrypted ACK packet for every packet or two of a depth feed, the largest cost of
// the receive path. A feed only receives, so nothing waits on these acknowledgements but the
// sender's loss and congestion state, which the advertised max_ack_delay (25 ms, RFC 9000 13.2.1)
// allows for; RFC 9000 13.2.2's "every second packet" is a SHOULD, traded here for the CPU.
// Stream data, handshake and anything else are acknowledged as ngtcp2 decides.
constexpr auto kDatagramAckPace = 5ms;
static_assert(kDatagramAckPace < std::chrono::milliseconds(NGTCP2_DEFAULT_MAX_ACK_DELAY / NGTCP2_MILLISECONDS));

// The caller's task runs on a strand; the connection gets a strand of its own beside it, not
// inside it, so the driver and the task do not hold each other up.
rt::Executor pool_of(const rt::Executor& ex) {
  if (const auto* s = ex.target<asio::strand<rt::Executor>>()) return s->get_inner_executor();
  return ex;
}

// ngtcp2's own trace on standard error, for debugging a link by hand.
void trace_printf(void*, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(rt::Clock::now().time_since_epoch()).count());
}

std::string close_error_text(const ngtcp2_connection_close_error& e) {
  std::string reason(reinterpret_cast<const char*>(e.reason), e.reasonlen);
  switch (e.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      return fmt::format("closed by peer: application error {}{}{}", e.error_code, reason.empty() ? "" : ": ",
                         reason);
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      return "timed out";
    default:
      return fmt::format("closed by peer: transport error 0x{:x}{}{}", e.error_code, reason.empty() ? "" : ": ",
                         reason);
  }
}

}  // namespace

struct StreamState {
  // receive side
  Bytes recv;
  std::size_t recv_pos = 0;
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
      : strand(asio::make_strand(pool_of(ex))), socket(strand), timer(strand), config(cfg) {}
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
  rt::udp::socket socket;
  asio::steady_timer timer;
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
  bool finished = false;              // socket closed, driver gone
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
  std::vector<std::weak_ptr<rt::Waker>> to_wake;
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

  static void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
  }
  static int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    cid->datalen = cidlen;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0)
      return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
  }
  static int handshake_completed_cb(ngtcp2_conn*, void* ud) {
    auto* c = self(ud);
    ++c->non_datagram_events;
    c->handshake_done = true;
    c->defer(c->handshake_wakers);
    return 0;
  }
  static int recv_stream_data_cb(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                 const std::uint8_t* data, std::size_t len, void* ud, void*) {
    auto* c = self(ud);
    ++c->non_datagram_events;
    auto it = c->streams.find(id);
    if (it == c->streams.end() || it->second.recv_released) {
      // Nobody reads it: hand the credit straight back.
      ngtcp2_conn_extend_max_stream_offset(conn, id, len);
      ngtcp2_conn_extend_max_offset(conn, len);
      return 0;
    }
    auto& s = it->second;
    if (s.recv_pos == s.recv.size()) {
      s.recv.clear();
      s.recv_pos = 0;
    }
    s.recv.insert(s.recv.end(), data, data + len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin_received = true;
    c->defer(s.recv_wakers);
    return 0;
  }
  static int stream_open_cb(ngtcp2_conn*, std::int64_t id, void* ud) {
    auto* c = self(ud);
    ++c->non_datagram_events;
    const bool server_uni = (id & 0x3) == 0x3;
    if (!server_uni) return 0;
    c->streams.try_emplace(id);
    c->accept_queue.push_back(id);
    c->defer(c->accept_wakers);
    return 0;
  }
  // ngtcp2 0.12 never reports the close of a server one-way stream: the stream credit goes back
  // when our reader lets go of it (RecvStream's destructor), not here.
  static int stream_close_cb(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* ud, void*) {
    auto* c = self(ud);
    ++c->non_datagram_events;
    auto it = c->streams.find(id);
    if (it == c->streams.end()) return 0;
    auto& s = it->second;
    s.closed = true;
    if (!s.fin_received && !s.recv_error) s.recv_error = "stream closed";
    if (s.has_send && !s.send_error && !(s.fin_sent && s.acked == s.queued)) s.send_error = "stream closed";
    c->defer(s.recv_wakers);
    c->defer(s.send_wakers);
    c->erase_if_done(id);
    return 0;
  }
  static int stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*) {
    auto* c = self(ud);
    ++c->non_datagram_events;
    auto it = c->streams.find(id);
    if (it == c->streams.end()) return 0;
    it->second.recv_error = fmt::format("stream reset by peer: error {}", code);
    c->defer(it->second.recv_wakers);
    return 0;
  }
  static int stream_stop_sending_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* ud, void*) {
    auto* c = self(ud);
    ++c->non_datagram_events;
    auto it = c->streams.find(id);
    if (it == c->streams.end()) return 0;
    it->second.send_error = fmt::format("sending stopped by peer: error {}", code);
    c->defer(it->second.send_wakers);
    return 0;
  }
  static int acked_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud, void*) {
    auto* c = self(ud);
    ++c->non_datagram_events;
    auto it = c->streams.find(id);
    if (it == c->streams.end()) return 0;
    auto& s = it->second;
    s.acked = std::max(s.acked, offset + len);
    while (!s.chunks.empty() && s.chunks_base + s.chunks.front().size() <= s.acked) {
      s.chunks_base += s.chunks.front().size();
      s.chunks.pop_front();
    }
    c->defer(s.send_wakers);
    return 0;
  }
  static int recv_datagram_cb(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* ud) {
    auto* c = self(ud);
    c->datagrams.emplace_back(data, data + len);
    c->datagram_bytes += len;
    while (c->datagram_bytes > kDatagramBufferBytes && c->datagrams.size() > 1) {
      c->datagram_bytes -= c->datagrams.front().size();
      c->datagrams.pop_front();
    }
    c->defer(c->datagram_wakers);
    return 0;
  }
  static int extend_bidi_cb(ngtcp2_conn*, std::uint64_t, void* ud) {
    ++self(ud)->non_datagram_events;
    self(ud)->defer(self(ud)->open_wakers);
    return 0;
  }
};

Link::~Link() { core->release(); }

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

Result<void> Core::start(const QuicTarget& target) {
  boost::system::error_code ec;
  socket.open(rt::udp::v4(), ec);
  if (!ec) socket.bind(rt::udp::endpoint(rt::udp::v4(), 0), ec);
  if (ec) return fail(ec.message());
  if (!target.address.address().is_v4())
    return fail(fmt::format("invalid remote address: {}", target.address.address().to_string()));
  socket.connect(target.address, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (!ec) {
    boost::system::error_code ignored;  // a smaller buffer only costs more drops
    socket.set_option(asio::socket_base::receive_buffer_size(kSocketReceiveBuffer), ignored);
  }
  if (ec) return fail(ec.message());
  remote = target.address;
  local = socket.local_endpoint(ec);
  if (ec) return fail(ec.message());
  ngtcp2_path_storage_init(&path, reinterpret_cast<const ngtcp2_sockaddr*>(local.data()),
                           static_cast<ngtcp2_socklen>(local.size()),
                           reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()),
                           static_cast<ngtcp2_socklen>(remote.size()), nullptr);

  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = new_cid_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.stream_open = stream_open_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.stream_stop_sending = stream_stop_sending_cb;
  cb.acked_stream_data_offset = acked_cb;
  cb.recv_datagram = recv_datagram_cb;
  cb.extend_max_local_streams_bidi = extend_bidi_cb;

  ngtcp2_cid dcid{}, scid{};
  dcid.datalen = 18;
  scid.datalen = 17;
  gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.max_tx_udp_payload_size = 1452;
  if (std::getenv("ORVANTA_QUIC_TRACE") != nullptr) settings.log_printf = trace_printf;
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnectionWindow;
  params.initial_max_streams_bidi = 0;
  params.initial_max_streams_uni = kRemoteUniStreams;
  params.max_idle_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(kIdleTimeout).count();
  params.max_datagram_frame_size = kMaxDatagramFrame;

  tls_ctx.config = &config;
  tls_ctx.server_name = target.server_name;
  if (int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path.path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                      &params, nullptr, this);
      rv != 0) {
    conn = nullptr;
    return fail(ngtcp2_strerror(rv));
  }
  tls_ctx.conn = conn;
  if (auto ok = tls.init(tls_ctx); !ok) return std::unexpected(ok.error());
  ngtcp2_conn_set_tls_native_handle(conn, tls.get());
  return {};
}

void Core::end_locked(std::string text) {
  if (!closed) closed = std::move(text);
  if (!finished) {
    finished = true;
    boost::system::error_code ec;
    socket.close(ec);
    timer.cancel();
  }
  wake_all_locked();
}

void Core::fail_locked(std::string text, const ngtcp2_connection_close_error* ccerr) {
  if (ccerr != nullptr && !finished && !ngtcp2_conn_is_in_draining_period(conn)) {
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn, &path.path, &pi, tx.data(), tx.size(), ccerr, now_ts());
    if (n > 0) send_packet(tx.data(), static_cast<std::size_t>(n));
  }
  end_locked(std::move(text));
}

void Core::send_packet(const std::uint8_t* data, std::size_t n) {
  if (!pending_tx.empty()) {
    pending_tx.emplace_back(data, data + n);
    return;
  }
  boost::system::error_code ec;
  socket.send(asio::buffer(data, n), 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    pending_tx.emplace_back(data, data + n);
    if (!write_wait) {
      write_wait = true;
      socket.async_wait(rt::udp::socket::wait_write, asio::bind_executor(strand, [self = shared_from_this()](auto) {
        Guard lock(*self);
        self->write_wait = false;
        if (self->finished) return;
        auto queued = std::move(self->pending_tx);
        self->pending_tx.clear();
        for (auto& p : queued) self->send_packet(p.data(), p.size());
        self->flush();
      }));
    }
  }
  // Other send errors (an ICMP refusal from a gone server) are left to the idle timeout.
}

void Core::flush() {
  if (finished || closed) return;
  ack_due = rt::Clock::time_point::max();  // whatever is due goes out now
  ngtcp2_pkt_info pi{};
  const auto ts = now_ts();
  const std::size_t max = std::min<std::size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn), tx.size());
  std::vector<std::int64_t> blocked;
  bool wrote_stream = false;
  for (;;) {
    if (!pending_tx.empty()) break;
    std::int64_t sid = -1;
    StreamState* s = nullptr;
    std::array<ngtcp2_vec, 16> vec{};
    std::size_t vcnt = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    for (auto& [id, st] : streams) {
      if (!st.has_send || st.send_error || st.fin_sent) continue;
      if (st.sent == st.queued && !st.fin_requested) continue;
      if (std::find(blocked.begin(), blocked.end(), id) != blocked.end()) continue;
      sid = id;
      s = &st;
      break;
    }
    if (s != nullptr) {
      std::uint64_t at = s->chunks_base;
      for (auto& ch : s->chunks) {
        const std::uint64_t end = at + ch.size();
        if (end > s->sent && vcnt < vec.size()) {
          const std::uint64_t skip = s->sent > at ? s->sent - at : 0;
          vec[vcnt].base = ch.data() + skip;
          vec[vcnt].len = ch.size() - skip;
          ++vcnt;
        }
        at = end;
      }
      if (s->fin_requested && vcnt < vec.size()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    auto nwrite = ngtcp2_conn_writev_stream(conn, &path.path, &pi, tx.data(), max, &ndatalen, flags, sid,
                                            vec.data(), vcnt, ts);
    if (s != nullptr && ndatalen >= 0) {
      wrote_stream = wrote_stream || ndatalen > 0 || (flags & NGTCP2_WRITE_STREAM_FLAG_FIN);
      s->sent += static_cast<std::uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->queued) s->fin_sent = true;
    }
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
          nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        blocked.push_back(sid);
        continue;
      }
      ngtcp2_connection_close_error_set_transport_error_liberr(&last_error, static_cast<int>(nwrite), nullptr, 0);
      fail_locked(ngtcp2_strerror(static_cast<int>(nwrite)), &last_error);
      return;
    }
    if (nwrite == 0) break;
    send_packet(tx.data(), static_cast<std::size_t>(nwrite));
  }
  // Pacing spaces out stream data only. After an ACK-only flush its timer (a few µs ahead)
  // would bring the driver back at once, and that flush acknowledges whatever came meanwhile:
  // the ACK pace of a datagram feed would become one ACK and two timer updates per timer round.
  if (wrote_stream) ngtcp2_conn_update_pkt_tx_time(conn, ts);
  arm_timer();
}

void Core::arm_timer() {
  const auto expiry = ngtcp2_conn_get_expiry(conn);
  const auto at = expiry == UINT64_MAX ? rt::Clock::time_point::max()
                                       : rt::Clock::time_point(std::chrono::duration_cast<rt::Clock::duration>(
                                             std::chrono::nanoseconds(expiry)));
  armed = at;
  if (at < timer_at) {
    timer_at = at;
    timer.cancel();
  }
}

// The timer flushes at `ack_due`; a flush before it (any other cause) sends the ACK earlier.
void Core::defer_ack() {
  if (ack_due != rt::Clock::time_point::max()) return;
  ack_due = rt::Clock::now() + kDatagramAckPace;
  if (ack_due < armed) armed = ack_due;
  if (ack_due < timer_at) {
    timer_at = ack_due;
    timer.cancel();
  }
}

void Core::schedule_flush_locked() {
  if (flush_posted || finished) return;
  flush_posted = true;
  asio::post(strand, [self = shared_from_this()] {
    Guard lock(*self);
    self->flush_posted = false;
    self->flush();
  });
}

void Core::on_packet(const std::uint8_t* data, std::size_t n) {
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn, &path.path, &pi, data, n, now_ts());
  if (rv == 0) return;
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error e{};
    ngtcp2_conn_get_connection_close_error(conn, &e);
    end_locked(close_error_text(e));
  } else if (rv == NGTCP2_ERR_DROP_CONN) {
    end_locked("connection dropped");
  } else if (rv == NGTCP2_ERR_CRYPTO) {
    const auto alert = ngtcp2_conn_get_tls_alert(conn);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&last_error, alert, nullptr, 0);
    const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
    std::string why = !tls_ctx.verify_failure.empty() ? tls_ctx.verify_failure
                                                       : fmt::format("TLS alert: {}", name != nullptr ? name : "unknown");
    fail_locked(fmt::format("TLS handshake failed: {}", why), &last_error);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&last_error, rv, nullptr, 0);
    fail_locked(ngtcp2_strerror(rv), &last_error);
  }
}

// One recvmmsg call: feeds every packet it took to ngtcp2 and returns how many. `failed` is set
// for an error other than "nothing left" (ICMP errors on a connected socket: the idle timeout
// decides).
std::size_t Core::receive_batch(bool& failed) {
  std::array<mmsghdr, kReceiveBatch> msgs{};
  std::array<iovec, kReceiveBatch> iov{};
  for (std::size_t i = 0; i < kReceiveBatch; ++i) {
    iov[i] = {rx.data() + i * kReceiveSlot, kReceiveSlot};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  const int n = ::recvmmsg(socket.native_handle(), msgs.data(), kReceiveBatch, MSG_DONTWAIT, nullptr);
  if (n < 0) {
    failed = errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    return 0;
  }
  for (int i = 0; i < n && !closed; ++i) {
    if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
    on_packet(rx.data() + static_cast<std::size_t>(i) * kReceiveSlot, msgs[i].msg_len);
  }
  return static_cast<std::size_t>(n);
}

rt::Awaitable<void> Core::read_loop() {
  auto keep = shared_from_this();
  for (;;) {
    {
      Guard lock(*this);
      if (finished) co_return;
    }
    // Readiness only, then recvmmsg until the socket is empty or the burst is taken: a round
    // costs the wait's re-arm (epoll_ctl), one recvmmsg per batch and the epoll_wait. A receive
    // through Asio would add a recvfrom for the first packet and, in its next speculative try,
    // one more that finds the socket empty.
    auto [ec] = co_await socket.async_wait(rt::udp::socket::wait_read, asio::as_tuple(rt::use_awaitable));
    Guard lock(*this);
    if (finished) co_return;
    if (ec) continue;
    const auto events_before = non_datagram_events;
    for (std::size_t taken = 0; taken < kReceiveBurst && !closed;) {
      bool failed = false;
      const std::size_t got = receive_batch(failed);
      if (!failed && got < kReceiveBatch) break;
      taken += got == 0 ? 1 : got;
    }
    if (handshake_done && !closed && non_datagram_events == events_before && !sending())
      defer_ack();
    else
      flush();
  }
}

rt::Awaitable<void> Core::timer_loop() {
  auto keep = shared_from_this();
  for (;;) {
    {
      Guard lock(*this);
      if (finished) co_return;
      timer.expires_at(armed);
      timer_at = armed;
    }
    auto [ec] = co_await timer.async_wait(asio::as_tuple(rt::use_awaitable));
    (void)ec;
    Guard lock(*this);
    if (finished) co_return;
    timer_at = rt::Clock::time_point::max();
    if (rt::Clock::now() < armed) continue;  // early, or re-armed meanwhile
    armed = rt::Clock::time_point::max();
    const int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
    if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      end_locked("timed out");
      co_return;
    }
    if (rv != 0) {
      ngtcp2_connection_close_error_set_transport_error_liberr(&last_error, rv, nullptr, 0);
      fail_locked(ngtcp2_strerror(rv), &last_error);
      co_return;
    }
    flush();
  }
}

void Core::release() {
  asio::post(strand, [self = shared_from_this()] {
    Guard lock(*self);
    if (!self->closed) {
      // Released without a close of its own: tell the server at once rather than let it wait
      // for the idle timeout.
      ngtcp2_connection_close_error e{};
      ngtcp2_connection_close_error_set_application_error(&e, 0, nullptr, 0);
      self->fail_locked("connection released", &e);
    } else {
      self->end_locked(*self->closed);
    }
  });
}

}  // namespace detail

using detail::Core;

namespace {
// A writer waits while this much of its stream is unacknowledged.
constexpr std::size_t kSendBufferBytes = 1024 * 1024;
}  // namespace

// ---- Connection --------------------------------------------------------------------------

Result<Connection> Connection::connect(rt::Executor ex, const ClientConfig& config, const QuicTarget& target) {
  auto core = std::make_shared<Core>(ex, config);
  {
    detail::Guard lock(*core);
    if (auto ok = core->start(target); !ok) {
      core->finished = true;
      core->closed = ok.error().text;
      return std::unexpected(ok.error());
    }
  }
  asio::co_spawn(core->strand, core->read_loop(), asio::detached);
  asio::co_spawn(core->strand, core->timer_loop(), asio::detached);
  asio::post(core->strand, [core] {
    detail::Guard lock(*core);
    core->flush();  // the first Initial packet
  });
  return Connection(std::make_shared<detail::Link>(std::move(core)));
}

Connection::HandshakeSource Connection::handshake() const { return HandshakeSource(link_->core); }
Connection::ClosedSource Connection::closed() const { return ClosedSource(link_->core); }
Connection::DatagramSource Connection::datagrams() const { return DatagramSource(link_->core); }
Connection::UniStreamSource Connection::uni_streams() const { return UniStreamSource(link_); }

std::optional<Connection::HandshakeSource::value_type> Connection::HandshakeSource::poll() {
  detail::Guard lock(*core_);
  if (core_->handshake_done) return value_type{};
  if (core_->closed) return fail(*core_->closed);
  return std::nullopt;
}
void Connection::HandshakeSource::subscribe(const std::shared_ptr<rt::Waker>& w, const rt::Executor&) {
  detail::Guard lock(*core_);
  core_->handshake_wakers.add(w);
  if (core_->handshake_done || core_->closed) (*core_).defer(w);
}

std::optional<Connection::ClosedSource::value_type> Connection::ClosedSource::poll() {
  detail::Guard lock(*core_);
  return core_->closed;
}
void Connection::ClosedSource::subscribe(const std::shared_ptr<rt::Waker>& w, const rt::Executor&) {
  detail::Guard lock(*core_);
  core_->closed_wakers.add(w);
  if (core_->closed) core_->defer(w);
}

std::optional<Connection::DatagramSource::value_type> Connection::DatagramSource::poll() {
  detail::Guard lock(*core_);
  if (!core_->datagrams.empty()) {
    Bytes d = std::move(core_->datagrams.front());
    core_->datagrams.pop_front();
    core_->datagram_bytes -= d.size();
    return value_type(std::move(d));
  }
  if (core_->closed) return fail(*core_->closed);
  return std::nullopt;
}
void Connection::DatagramSource::subscribe(const std::shared_ptr<rt::Waker>& w, const rt::Executor&) {
  detail::Guard lock(*core_);
  core_->datagram_wakers.add(w);
  if (!core_->datagrams.empty() || core_->closed) (*core_).defer(w);
}

std::optional<Connection::UniStreamSource::value_type> Connection::UniStreamSource::poll() {
  auto& core = *link_->core;
  detail::Guard lock(core);
  if (!core.accept_queue.empty()) {
    const auto id = core.accept_queue.front();
    core.accept_queue.pop_front();
    return value_type(RecvStream(link_, id));
  }
  if (core.closed) return fail(*core.closed);
  return std::nullopt;
}
void Connection::UniStreamSource::subscribe(const std::shared_ptr<rt::Waker>& w, const rt::Executor&) {
  auto& core = *link_->core;
  detail::Guard lock(core);
  core.accept_wakers.add(w);
  if (!core.accept_queue.empty() || core.closed) core.defer(w);
}

namespace {
struct OpenSource {
  using value_type = Result<std::int64_t>;
  Core& core;
  std::optional<value_type> poll() {
    detail::Guard lock(core);
    if (core.closed) return fail(*core.closed);
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(core.conn, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::nullopt;
    if (rv != 0) return fail(ngtcp2_strerror(rv));
    auto& s = core.streams[id];
    s.has_send = true;
    return value_type(id);
  }
  void subscribe(const std::shared_ptr<rt::Waker>& w, const rt::Executor&) {
    detail::Guard lock(core);
    core.open_wakers.add(w);
    if (core.closed) core.defer(w);
  }
};
}  // namespace

rt::Awaitable<Result<BiStream>> Connection::open_bi() {
  auto link = link_;
  auto id = co_await rt::next(OpenSource{*link->core});
  if (!id) co_return std::unexpected(id.error());
  co_return BiStream{SendStream(link, *id), RecvStream(link, *id)};
}

std::optional<std::string> Connection::close_reason() const {
  std::lock_guard lock(link_->core->mutex);
  return link_->core->closed;
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  auto core = link_->core;
  {
    detail::Guard lock(*core);
    if (core->closed) return;
    core->closed = "closed locally";
    core->wake_all_locked();
  }
  asio::post(core->strand, [core, code, reason = std::string(reason)] {
    detail::Guard lock(*core);
    ngtcp2_connection_close_error e{};
    ngtcp2_connection_close_error_set_application_error(&e, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                        reason.size());
    core->fail_locked(*core->closed, &e);
  });
}

rt::udp::endpoint Connection::remote_address() const { return link_->core->remote; }

// ---- RecvStream --------------------------------------------------------------------------

RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
  if (this != &o) {
    RecvStream gone(std::move(*this));
    link_ = std::move(o.link_);
    id_ = o.id_;
  }
  return *this;
}

RecvStream::~RecvStream() {
  detail::release_half(link_, id_, [this](Core& core, detail::StreamState& s) {
    s.recv_released = true;
    if (!core.closed && !s.closed) {
      const auto unread = s.recv.size() - s.recv_pos;
      if (unread > 0) ngtcp2_conn_extend_max_offset(core.conn, unread);
      if (!s.fin_received || unread > 0) ngtcp2_conn_shutdown_stream_read(core.conn, id_, 0);
    }
    // Done with a server one-way stream: the server may open another.
    if (!core.closed && (id_ & 0x3) == 0x3) ngtcp2_conn_extend_max_streams_uni(core.conn, 1);
    if (!core.closed) core.schedule_flush_locked();
    Bytes().swap(s.recv);  // a bidirectional stream's state outlives its reader
    s.recv_pos = 0;
  });
}

std::optional<RecvStream::ReadSource::value_type> RecvStream::ReadSource::poll() {
  auto& core = *stream_.link_->core;
  detail::Guard lock(core);
  auto it = core.streams.find(stream_.id_);
  if (it == core.streams.end()) return fail(core.closed.value_or("unknown stream"));
  auto& s = it->second;
  const std::size_t avail = s.recv.size() - s.recv_pos;
  if (avail > 0 && !buf_.empty()) {
    const std::size_t n = std::min(avail, buf_.size());
    std::memcpy(buf_.data(), s.recv.data() + s.recv_pos, n);
    s.recv_pos += n;
    if (!core.closed && !s.closed) {
      ngtcp2_conn_extend_max_stream_offset(core.conn, stream_.id_, n);
      ngtcp2_conn_extend_max_offset(core.conn, n);
      core.schedule_flush_locked();
    }
    return value_type(n);
  }
  if (s.fin_received && avail == 0) return value_type(std::size_t{0});
  if (s.recv_error) return fail(*s.recv_error);
  if (core.closed) return fail(*core.closed);
  if (buf_.empty()) return value_type(std::size_t{0});
  return std::nullopt;
}

void RecvStream::ReadSource::subscribe(const std::shared_ptr<rt::Waker>& w, const rt::Executor&) {
  auto& core = *stream_.link_->core;
  detail::Guard lock(core);
  auto it = core.streams.find(stream_.id_);
  if (it == core.streams.end() || core.closed) {
    core.defer(w);
    return;
  }
  it->second.recv_wakers.add(w);
  if (it->second.recv.size() > it->second.recv_pos || it->second.fin_received || it->second.recv_error) core.defer(w);
}

rt::Awaitable<Result<std::size_t>> RecvStream::read_some(std::span<std::uint8_t> buf) {
  co_return co_await rt::next(read_source(buf));
}

rt::Awaitable<Result<void>> RecvStream::read_exact(std::span<std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto n = co_await read_some(buf.subspan(done));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return fail("stream finished early");
    done += *n;
  }
  co_return Result<void>{};
}

// ---- SendStream --------------------------------------------------------------------------

SendStream& SendStream::operator=(SendStream&& o) noexcept {
  if (this != &o) {
    SendStream gone(std::move(*this));
    link_ = std::move(o.link_);
    id_ = o.id_;
  }
  return *this;
}

SendStream::~SendStream() {
  detail::release_half(link_, id_, [](Core& core, detail::StreamState& s) {
    s.send_released = true;
    if (!core.closed && !s.send_error && !s.fin_requested) {
      s.fin_requested = true;
      core.schedule_flush_locked();
    }
  });
}

namespace {
struct RoomSource {
  using value_type = Result<void>;
  Core& core;
  std::int64_t id;
  std::optional<value_type> poll() {
    detail::Guard lock(core);
    auto it = core.streams.find(id);
    if (core.closed) return fail(*core.closed);
    if (it == core.streams.end()) return fail("unknown stream");
    auto& s = it->second;
    if (s.send_error) return fail(*s.send_error);
    if (s.queued - s.acked < kSendBufferBytes) return value_type{};
    return std::nullopt;
  }
  void subscribe(const std::shared_ptr<rt::Waker>& w, const rt::Executor&) {
    detail::Guard lock(core);
    auto it = core.streams.find(id);
    if (it == core.streams.end() || core.closed) {
      core.defer(w);
      return;
    }
    it->second.send_wakers.add(w);
  }
};
}  // namespace

rt::Awaitable<Result<void>> SendStream::write_all(std::span<const std::uint8_t> data) {
  auto link = link_;
  auto& core = *link->core;
  std::size_t done = 0;
  while (done < data.size()) {
    auto room = co_await rt::next(RoomSource{core, id_});
    if (!room) co_return room;
    detail::Guard lock(core);
    auto it = core.streams.find(id_);
    if (core.closed) co_return fail(*core.closed);
    if (it == core.streams.end()) co_return fail("unknown stream");
    auto& s = it->second;
    if (s.fin_requested) co_return fail("stream already finished");
    const std::size_t n = std::min(data.size() - done, kSendBufferBytes);
    s.chunks.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(done),
                          data.begin() + static_cast<std::ptrdiff_t>(done + n));
    s.queued += n;
    done += n;
    core.schedule_flush_locked();
  }
  co_return Result<void>{};
}

Result<void> SendStream::finish() {
  auto& core = *link_->core;
  detail::Guard lock(core);
  if (core.closed) return fail(*core.closed);
  auto it = core.streams.find(id_);
  if (it == core.streams.end()) return fail("unknown stream");
  if (it->second.send_error) return fail(*it->second.send_error);
  it->second.fin_requested = true;
  core.schedule_flush_locked();
  return {};
}

}  // namespace orvanta::quic
