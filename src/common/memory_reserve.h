// MemoryReserve: room held back for one piece of work on this thread and
// given to it the moment the system has no more, so that a shortage met
// halfway through (in the JSON library's destructors, say, which allocate
// and must not throw) lets the work come to its end instead of ending the
// program.
#pragma once

#include <cstddef>

namespace mkq {

class MemoryReserve {
 public:
  // Holds `bytes` for what this thread does while this lives: address
  // space only, as they are never touched. held() tells whether they could
  // be had at all; work that needs that much should then not begin.
  explicit MemoryReserve(std::size_t bytes) noexcept;
  ~MemoryReserve();
  MemoryReserve(const MemoryReserve&) = delete;
  MemoryReserve& operator=(const MemoryReserve&) = delete;

  bool held() const { return block_ != nullptr || drawnOn_; }
  // Whether the work ran short and was given the room.
  bool drawnOn() const { return drawnOn_; }

  // Gives the room back to the system for the allocation that failed;
  // false when there is none left to give.
  bool release() noexcept;
  MemoryReserve* outer() const { return outer_; }

 private:
  void* block_ = nullptr;
  bool drawnOn_ = false;
  MemoryReserve* outer_ = nullptr;  // this thread's reserve around this one
};

}  // namespace mkq
