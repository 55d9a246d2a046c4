// A first-in first-out queue of bytes with a fixed capacity, allocated once:
// the channel's receive and transmit queues.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace mkq {

class ByteRing {
 public:
  ByteRing() = default;
  // Throws std::bad_alloc when there is no memory for it.
  explicit ByteRing(std::size_t capacity)
      : bytes_(std::make_unique<std::uint8_t[]>(capacity)), capacity_(capacity) {}

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  bool full() const { return size_ == capacity_; }

  void push(std::uint8_t byte) {
    bytes_[(head_ + size_) % capacity_] = byte;
    ++size_;
  }
  std::uint8_t front() const { return bytes_[head_]; }
  std::uint8_t at(std::size_t index) const { return bytes_[(head_ + index) % capacity_]; }
  void pop(std::size_t count = 1) {
    head_ = (head_ + count) % capacity_;
    size_ -= count;
  }
  void clear() { head_ = size_ = 0; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace mkq
