#pragma once

// A stream's unread bytes, in a ring: what the reader has taken is room for the next arrival at
// once, so the storage is what is unread, never what has passed through. It grows by doubling
// up to `limit` (the stream's flow-control window, which bounds the unread bytes), and beyond
// it only as far as an arrival needs. Private to orvanta/quic; not thread-safe.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace orvanta::quic::detail {

class RecvBuffer {
 public:
  explicit RecvBuffer(std::size_t limit) : limit_(limit) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  /// The bytes of storage held.
  std::size_t capacity() const { return cap_; }

  void append(const std::uint8_t* data, std::size_t n) {
    if (n == 0) return;
    if (size_ + n > cap_) grow(size_ + n);
    std::size_t tail = head_ + size_;
    if (tail >= cap_) tail -= cap_;
    const std::size_t first = std::min(n, cap_ - tail);
    std::memcpy(buf_.get() + tail, data, first);
    std::memcpy(buf_.get(), data + first, n - first);
    size_ += n;
  }

  /// Moves up to `n` bytes into `out`; returns how many.
  std::size_t read(std::uint8_t* out, std::size_t n) {
    n = std::min(n, size_);
    if (n == 0) return 0;
    const std::size_t first = std::min(n, cap_ - head_);
    std::memcpy(out, buf_.get() + head_, first);
    std::memcpy(out + first, buf_.get(), n - first);
    size_ -= n;
    // Drained: start again at the front, so the next arrivals do not wrap.
    head_ = size_ == 0 ? 0 : (head_ + n) % cap_;
    return n;
  }

  /// Drops the bytes and the storage.
  void release() {
    buf_.reset();
    cap_ = head_ = size_ = 0;
  }

 private:
  void grow(std::size_t need) {
    const std::size_t cap = std::max(need, std::min(cap_ * 2, limit_));
    std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[cap]);
    const std::size_t had = size_;
    if (had > 0) read(bigger.get(), had);
    buf_ = std::move(bigger);
    cap_ = cap;
    head_ = 0;
    size_ = had;
  }

  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t limit_;
  std::size_t cap_ = 0;
  std::size_t head_ = 0;  // where the unread bytes begin
  std::size_t size_ = 0;  // how many there are
};

}  // namespace orvanta::quic::detail
