// The stream halves: reads from a stream's receive buffer, writes into its send queue.

#include <algorithm>
#include <atomic>

#include "orvanta/quic/core.hpp"
#include "orvanta/rt/select.hpp"

namespace orvanta::quic {

using detail::Core;

namespace {
// A writer waits while this much of its stream is unacknowledged.
constexpr std::size_t kSendBufferBytes = 1024 * 1024;

// Largest receive storage noted by any stream. Relaxed ordering is enough because only this value
// itself is read through it.
std::atomic<std::size_t> receive_peak{0};
}  // namespace

void detail::note_receive_storage(std::size_t bytes) {
  std::size_t seen = receive_peak.load(std::memory_order_relaxed);
  // On failure compare_exchange_weak reloads seen, so the loop stops once a larger value is
  // stored. For example, with the peak at 100, bytes 200 stores 200; if another thread stored 300
  // meanwhile, the loop ends without writing.
  while (bytes > seen && !receive_peak.compare_exchange_weak(seen, bytes, std::memory_order_relaxed)) {
  }
}

std::size_t stream_receive_peak() { return receive_peak.load(std::memory_order_relaxed); }

// ---- RecvStream --------------------------------------------------------------------------

RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
  if (this != &o) {
    // The current stream is moved into a local first, so its half is released by that local's
    // destructor once this object has taken the new link and id; self-assignment is a no-op.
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
      // Unread bytes never pass through ReadSource, so their connection-level credit is returned
      // here. Otherwise the connection window would stay short by them. The read side is shut down
      // unless the peer finished and everything was read.
      const auto unread = s.recv.size();
      if (unread > 0) ngtcp2_conn_extend_max_offset(core.conn, unread);
      if (!s.fin_received || unread > 0) ngtcp2_conn_shutdown_stream_read(core.conn, id_, 0);
    }
    // Done with a server one-way stream: the server may open another.
    if (!core.closed && (id_ & 0x3) == 0x3) ngtcp2_conn_extend_max_streams_uni(core.conn, 1);
    if (!core.closed) core.schedule_flush_locked();
    s.recv.release();  // a bidirectional stream's state outlives its reader
  });
}

std::optional<RecvStream::ReadSource::value_type> RecvStream::ReadSource::poll() {
  auto& core = *stream_.link_->core;
  detail::Guard lock(core);
  auto it = core.streams.find(stream_.id_);
  if (it == core.streams.end()) return fail(core.closed.value_or("unknown stream"));
  auto& s = it->second;
  const std::size_t avail = s.recv.size();
  // Data comes before end of stream and errors. A stream that finished with 10 bytes still
  // buffered yields those 10 first, then 0 on the next read.
  if (avail > 0 && !buf_.empty()) {
    const std::size_t n = s.recv.read(buf_.data(), buf_.size());
    // The credit goes back as the reader takes the bytes, not as they arrive: the window then
    // bounds what waits here.
    if (!core.closed && !s.closed) {
      ngtcp2_conn_extend_max_stream_offset(core.conn, stream_.id_, n);
      ngtcp2_conn_extend_max_offset(core.conn, n);
      core.schedule_flush_locked();
    }
    return value_type(n);
  }
  // A result of 0 with FIN received is end of stream; errors are reported only once the buffer is
  // empty.
  if (s.fin_received && avail == 0) return value_type(std::size_t{0});
  if (s.recv_error) return fail(*s.recv_error);
  if (core.closed) return fail(*core.closed);
  // An empty destination returns 0 at once instead of waiting for data it could not hold.
  if (buf_.empty()) return value_type(std::size_t{0});
  return std::nullopt;
}

void RecvStream::ReadSource::subscribe(const std::shared_ptr<rt::Waker>& w, const rt::Executor&) {
  auto& core = *stream_.link_->core;
  detail::Guard lock(core);
  auto it = core.streams.find(stream_.id_);
  // A missing stream or a closed connection wakes at once, so poll can report the failure.
  if (it == core.streams.end() || core.closed) {
    core.defer(w);
    return;
  }
  it->second.recv_wakers.add(w);
  if (!it->second.recv.empty() || it->second.fin_received || it->second.recv_error) core.defer(w);
}

rt::Awaitable<Result<std::size_t>> RecvStream::read_some(std::span<std::uint8_t> buf) {
  co_return co_await rt::next(read_source(buf));
}

rt::Awaitable<Result<void>> RecvStream::read_exact(std::span<std::uint8_t> buf) {
  // A 0 from read_some means end of stream, so a stream that ends before buf is full fails here.
  // An empty buf succeeds without reading.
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
    // As in RecvStream, the old half is moved into a local and released when that local is
    // destroyed.
    SendStream gone(std::move(*this));
    link_ = std::move(o.link_);
    id_ = o.id_;
  }
  return *this;
}

SendStream::~SendStream() {
  detail::release_half(link_, id_, [](Core& core, detail::StreamState& s) {
    s.send_released = true;
    // Dropping the send half finishes the stream gracefully. A FIN is requested unless one already
    // was, or the send side has failed, or the connection is closed.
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
    // There is room while fewer than kSendBufferBytes have been queued but not yet acknowledged.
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
    // The lock lasts one pass, so it is released before the next co_await. The stream is looked up
    // again because it may have closed, failed or been finished while this writer waited.
    detail::Guard lock(core);
    auto it = core.streams.find(id_);
    if (core.closed) co_return fail(*core.closed);
    if (it == core.streams.end()) co_return fail("unknown stream");
    auto& s = it->second;
    if (s.fin_requested) co_return fail("stream already finished");
    // Each pass queues at most kSendBufferBytes. With 1 MiB minus one byte unacknowledged, a pass
    // may raise that to just under 2 MiB, and a 3 MiB write takes at least three passes.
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
  // Once set, any later write_all on this stream fails with "stream already finished".
  it->second.fin_requested = true;
  core.schedule_flush_locked();
  return {};
}

}  // namespace orvanta::quic
