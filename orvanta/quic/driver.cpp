// The connection's driver on its strand: set-up, the UDP port's receive rounds and sends,
// ngtcp2's writes, the expiry timer, the ACK pace of datagram-only packets and the paced rounds
// of a busy feed.
// The receive round (recvmmsg, ngtcp2 reads, the ACK pace or flush after them) stays in this one
// file so that the compiler can inline along it.

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <array>
#include <chrono>
#include <tuple>

#include <sys/socket.h>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <fmt/format.h>

#include "orvanta/quic/core.hpp"

namespace orvanta::quic::detail {
namespace {

using namespace std::chrono_literals;

// The connection's receive window; a stream's is kStreamWindow.
constexpr std::uint64_t kConnectionWindow = 16 * 1024 * 1024;
constexpr std::uint64_t kRemoteUniStreams = 100;
constexpr std::size_t kMaxDatagramFrame = 65535;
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
// A feed that outruns the read loop is read in rounds this far apart rather than a round per
// wake-up. With the port's read interest off, packets queue in the socket meanwhile, and a round
// takes a dozen or more of them for its few system calls where a round per wake-up took one or
// two (in this VM a system call costs about a microsecond, a sleep and wake-up more). It adds at
// most this much to a datagram's delay, more when the timer fires late on a loaded machine; the
// ladder is drawn at most every 100 ms.
constexpr auto kReceivePace = 100us;
// A round that found this many packets waiting marks the feed busy, so the next round is paced;
// a paced round that finds fewer goes back to readiness, and a sparse feed is read as each
// packet lands.
constexpr std::size_t kBusyRound = 2;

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

Result<void> Core::start(const QuicTarget& target) {
  if (!target.address.address().is_v4())
    return fail(fmt::format("invalid remote address: {}", target.address.address().to_string()));
  auto bound = port.open(target.address, kSocketReceiveBuffer);
  if (!bound) return std::unexpected(bound.error());
  remote = target.address;
  local = *bound;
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
  settings.handshake_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(config.handshake_timeout).count());
  if (std::getenv("ORVANTA_QUIC_TRACE") != nullptr) settings.log_printf = trace_printf;
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnectionWindow;
  params.initial_max_streams_bidi = 0;
  params.initial_max_streams_uni = kRemoteUniStreams;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(config.idle_timeout).count());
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
    port.close();
    timer.cancel();
    pace.cancel();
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
  const auto ec = port.send(data, n);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    pending_tx.emplace_back(data, data + n);
    if (!write_wait) {
      write_wait = true;
      port.want_write(true);
      // Any readiness of the port ends this wait; a send that would still block waits again.
      port.async_wait(asio::bind_executor(strand, [self = shared_from_this()](auto) {
        Guard lock(*self);
        self->write_wait = false;
        if (self->finished) return;
        self->port.want_write(false);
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
  const int n = ::recvmmsg(port.native_handle(), msgs.data(), kReceiveBatch, MSG_DONTWAIT, nullptr);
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
  bool paced = false;  // the feed is busy: the next round waits for the pace, not for readiness
  for (;;) {
    {
      Guard lock(*this);
      if (finished) co_return;
      port.want_read(!paced);
    }
    // Readiness of the port, then recvmmsg until the socket is empty or the burst is taken: a
    // round costs the wait's re-arm (epoll_ctl), one recvmmsg per batch and the epoll_wait. A
    // paced round costs the timer's two timerfd updates and its epoll_wait instead.
    boost::system::error_code ec;
    if (paced) {
      pace.expires_after(kReceivePace);
      std::tie(ec) = co_await pace.async_wait(asio::as_tuple(rt::use_awaitable));
    } else {
      std::tie(ec) = co_await port.async_wait(asio::as_tuple(rt::use_awaitable));
    }
    Guard lock(*this);
    if (finished) co_return;
    if (ec) continue;
    const auto events_before = non_datagram_events;
    std::size_t taken = 0;
    bool drained = false;
    for (std::size_t batches = 0; batches < kReceiveBurst / kReceiveBatch && !closed; ++batches) {
      bool failed = false;
      const std::size_t got = receive_batch(failed);
      taken += got;
      if (!failed && got < kReceiveBatch) {
        drained = true;
        break;
      }
    }
    // What a burst left behind is read at once (the port is still readable).
    paced = handshake_done && drained && taken >= kBusyRound;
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

}  // namespace orvanta::quic::detail
