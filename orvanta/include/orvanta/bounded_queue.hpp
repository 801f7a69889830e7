#pragma once

// The statistics windows' queue: a FIFO whose room is allocated once, so no window grows past
// its bound. It is in the face only because `MetricsTracker`'s windows are of this type.

#include <cstddef>
#include <stdexcept>
#include <vector>

namespace orvanta {

/// A FIFO of fixed room. A room of 0, a push_back into a full queue or a pop_front from an
/// empty one is a programming error and throws (std::invalid_argument, std::length_error,
/// std::out_of_range) instead of corrupting the queue.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t room) : slots_(checked(room)) {}

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return slots_.size(); }
  bool empty() const { return size_ == 0; }

  void push_back(T v) {
    if (size_ == slots_.size()) throw std::length_error("BoundedQueue: push_back into a full queue");
    slots_[(head_ + size_) % slots_.size()] = v;
    ++size_;
  }
  T pop_front() {
    if (size_ == 0) throw std::out_of_range("BoundedQueue: pop_front from an empty queue");
    T v = slots_[head_];
    head_ = (head_ + 1) % slots_.size();
    --size_;
    return v;
  }
  /// i-th value from the oldest.
  const T& operator[](std::size_t i) const { return slots_[(head_ + i) % slots_.size()]; }

  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < size_; ++i) f((*this)[i]);
  }

 private:
  // Every index is taken modulo the room.
  static std::size_t checked(std::size_t room) {
    if (room == 0) throw std::invalid_argument("BoundedQueue: room must be at least 1");
    return room;
  }

  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace orvanta
