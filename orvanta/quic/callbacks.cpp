// ngtcp2's callbacks into the connection: they run inside ngtcp2 calls with the mutex held,
// record what arrived and defer the wake-ups.

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>

#include <algorithm>

#include <fmt/format.h>

#include "orvanta/quic/core.hpp"

namespace orvanta::quic::detail {
namespace {

// Unread datagrams kept while the application is busy; the oldest go first beyond this.
constexpr std::size_t kDatagramBufferBytes = 4 * 1024 * 1024;

}  // namespace

void Core::rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

int Core::new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
  // A failed random fill fails the callback, so no connection ID is issued with unset bytes.
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = cidlen;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int Core::handshake_completed_cb(ngtcp2_conn*, void* ud) {
  auto* c = self(ud);
  // Every callback except the datagram one counts here, so datagrams alone never raise this count.
  ++c->non_datagram_events;
  c->handshake_done = true;
  c->defer(c->handshake_wakers);
  return 0;
}

int Core::recv_stream_data_cb(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                              const std::uint8_t* data, std::size_t len, void* ud, void*) {
  auto* c = self(ud);
  ++c->non_datagram_events;
  auto it = c->streams.find(id);
  // Data for an unknown stream, or one whose reader has let go, is dropped. Returning its
  // flow-control credit keeps the peer from stalling on bytes that no one will consume.
  if (it == c->streams.end() || it->second.recv_released) {
    // Nobody reads it: hand the credit straight back.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  auto& s = it->second;
  const auto held = s.recv.capacity();
  s.recv.append(data, len);
  // The receive storage is reported only when appending actually changed the buffer's capacity.
  if (s.recv.capacity() != held) note_receive_storage(s.recv.capacity());
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin_received = true;
  c->defer(s.recv_wakers);
  return 0;
}

int Core::stream_open_cb(ngtcp2_conn*, std::int64_t id, void* ud) {
  auto* c = self(ud);
  ++c->non_datagram_events;
  // The low two bits 0x3 mark a server-initiated unidirectional stream in QUIC. Only those are
  // queued for accept; the other stream types are left to their openers.
  const bool server_uni = (id & 0x3) == 0x3;
  if (!server_uni) return 0;
  c->streams.try_emplace(id);
  c->accept_queue.push_back(id);
  c->defer(c->accept_wakers);
  return 0;
}

// ngtcp2 0.12 never reports the close of a server one-way stream: the stream credit goes back
// when our reader lets go of it (RecvStream's destructor), not here.
int Core::stream_close_cb(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* ud, void*) {
  auto* c = self(ud);
  ++c->non_datagram_events;
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;
  auto& s = it->second;
  s.closed = true;
  if (!s.fin_received && !s.recv_error) s.recv_error = "stream closed";
  // The send side is marked closed unless the FIN was sent and every queued byte has been
  // acknowledged.
  if (s.has_send && !s.send_error && !(s.fin_sent && s.acked == s.queued)) s.send_error = "stream closed";
  c->defer(s.recv_wakers);
  c->defer(s.send_wakers);
  // Both waker lists are deferred before the entry may be erased, so any waiting reader or writer
  // still wakes and sees the error.
  c->erase_if_done(id);
  return 0;
}

int Core::stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*) {
  auto* c = self(ud);
  ++c->non_datagram_events;
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;
  it->second.recv_error = fmt::format("stream reset by peer: error {}", code);
  c->defer(it->second.recv_wakers);
  return 0;
}

int Core::stream_stop_sending_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* ud, void*) {
  auto* c = self(ud);
  ++c->non_datagram_events;
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;
  it->second.send_error = fmt::format("sending stopped by peer: error {}", code);
  c->defer(it->second.send_wakers);
  return 0;
}

int Core::acked_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud, void*) {
  auto* c = self(ud);
  ++c->non_datagram_events;
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;
  auto& s = it->second;
  s.acked = std::max(s.acked, offset + len);
  // Chunks leave from the front only when they lie wholly below the acknowledged offset. For
  // example, with chunks_base 0, a front chunk of 100 bytes and acked 150, that chunk goes and
  // chunks_base becomes 100.
  while (!s.chunks.empty() && s.chunks_base + s.chunks.front().size() <= s.acked) {
    s.chunks_base += s.chunks.front().size();
    s.chunks.pop_front();
  }
  c->defer(s.send_wakers);
  return 0;
}

int Core::recv_datagram_cb(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* ud) {
  auto* c = self(ud);
  c->datagrams.emplace_back(data, data + len);
  c->datagram_bytes += len;
  // The newest datagram is always kept, even when it alone exceeds the limit.
  while (c->datagram_bytes > kDatagramBufferBytes && c->datagrams.size() > 1) {
    c->datagram_bytes -= c->datagrams.front().size();
    c->datagrams.pop_front();
  }
  c->defer(c->datagram_wakers);
  return 0;
}

int Core::extend_bidi_cb(ngtcp2_conn*, std::uint64_t, void* ud) {
  ++self(ud)->non_datagram_events;
  // Wakes those waiting to open a bidirectional stream, since the peer has raised the limit.
  self(ud)->defer(self(ud)->open_wakers);
  return 0;
}

}  // namespace orvanta::quic::detail
