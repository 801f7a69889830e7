#pragma once

// The layer under Beast's WebSocket stream: it reads the transport (TCP, or TLS over it) in
// pieces of up to 64 KB and serves Beast's reads from memory. Beast reads at most 1,536 bytes
// at a time (its frame buffer), so without this layer a flood of 110-byte frames costs a
// recvmsg, a reactor round and a strand hand-off per 14 frames; with it, one per ~600.
//
// A read served from memory completes once the call that started it has returned: on the open
// rt Step (an Op's start, or the inner read's completion), which runs it on the same strand
// without a scheduler round; with no Step open it is posted to the task's strand. The layer is
// also the stream's executor as Beast sees it (rt's LeanExecutor): Beast's per-operation work
// guards and binders copy that executor, and this one costs no heap allocation per frame.
//
// One read at a time, as Beast issues them; writes and teardown go straight to the next layer.

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "orvanta/rt/asio.hpp"
#include "orvanta/rt/op.hpp"

namespace orvanta::ws_client {

template <class Next>
class ReadAhead {
  using error_code = boost::system::error_code;
  using Handler = rt::asio::any_completion_handler<void(error_code, std::size_t)>;

 public:
  using next_layer_type = Next;
  using executor_type = rt::detail::LeanExecutor;

  static constexpr std::size_t kCapacity = 64 * 1024;

  template <class... Args>
  explicit ReadAhead(Args&&... args)
      : next_(std::forward<Args>(args)...), executor_(next_.get_executor()) {
    ready_.run = [](rt::detail::Step::Node* n) { static_cast<Ready*>(n)->self->complete_pending(); };
    ready_.self = this;
  }
  // The pending inner read's handler and a deferred completion point at this object.
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  executor_type get_executor() const noexcept { return executor_; }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return rt::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& into) { start_read(Handler(std::move(handler)), into); }, token,
        buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  struct Ready : rt::detail::Step::Node {
    ReadAhead* self = nullptr;
  };

  template <class Buffers>
  void start_read(Handler handler, const Buffers& into) {
    pending_.emplace(std::move(handler));
    if (begin_ != end_ || held_error_ || rt::asio::buffer_size(into) == 0) {
      // Answerable from memory, but not inside this call.
      take(into);
      if (!rt::detail::Step::defer(ready_)) {
        rt::asio::post(executor_.inner(), [this] {
          rt::detail::Step step;
          complete_pending();
        });
      }
      return;
    }
    // Empty: one read of the next layer. Cancelling the caller's read cancels it.
    begin_ = end_ = 0;
    auto slot = rt::asio::get_associated_cancellation_slot(*pending_);
    next_.async_read_some(rt::asio::buffer(bytes_.data(), kCapacity),
                          rt::asio::bind_cancellation_slot(
                              slot, rt::asio::bind_executor(executor_, [this, into](error_code ec, std::size_t n) {
                                // Bytes that came with an error go first, the error on the next read.
                                end_ = n;
                                held_error_ = ec;
                                rt::detail::Step step;  // what Beast reads next from memory runs here
                                take(into);
                                complete_pending();
                              })));
  }

  // Moves what is held into the caller's buffers: bytes, or else the held error.
  template <class Buffers>
  void take(const Buffers& into) {
    if (begin_ != end_) {
      result_ = {{}, rt::asio::buffer_copy(into, rt::asio::buffer(bytes_.data() + begin_, end_ - begin_))};
      begin_ += result_.second;
    } else {
      result_ = {std::exchange(held_error_, {}), 0};
    }
  }

  // On the task's strand, outside the initiating call.
  void complete_pending() {
    auto h = std::move(*pending_);
    pending_.reset();
    auto [ec, n] = result_;
    auto ex = rt::asio::get_associated_executor(h, executor_);
    rt::asio::dispatch(ex, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
  }

  Next next_;
  executor_type executor_;
  std::array<std::byte, kCapacity> bytes_;  // Beast keeps the stream on the heap
  std::size_t begin_ = 0, end_ = 0;
  error_code held_error_;
  std::optional<Handler> pending_;
  std::pair<error_code, std::size_t> result_;
  Ready ready_;
};

// Beast's closing handshake tears the transport down through these (found by argument-dependent
// lookup); the layer has nothing of its own to close.
template <class Next>
void teardown(boost::beast::role_type role, ReadAhead<Next>& s, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, ReadAhead<Next>& s, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace orvanta::ws_client
