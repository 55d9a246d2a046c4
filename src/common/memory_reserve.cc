#include "common/memory_reserve.h"

#include <cstdlib>
#include <new>

namespace mkq {
namespace {

thread_local MemoryReserve* tInnermost = nullptr;
std::new_handler gEarlierHandler = nullptr;

// Called by operator new when the system has no memory for it: the room of
// this thread's reserves, innermost first, then whatever handled it before.
// The allocation is then tried again; with nothing left to give it fails.
void drawOnReserve() {
  for (MemoryReserve* reserve = tInnermost; reserve; reserve = reserve->outer())
    if (reserve->release()) return;
  if (gEarlierHandler) {
    gEarlierHandler();
    return;
  }
  throw std::bad_alloc();
}

}  // namespace

MemoryReserve::MemoryReserve(std::size_t bytes) noexcept {
  [[maybe_unused]] static const bool installed =
      (gEarlierHandler = std::set_new_handler(drawOnReserve), true);
  // Straight from the C library: an allocation through operator new that
  // failed would itself draw on the reserves around this one.
  block_ = std::malloc(bytes == 0 ? 1 : bytes);
  outer_ = tInnermost;
  tInnermost = this;
}

MemoryReserve::~MemoryReserve() {
  std::free(block_);
  tInnermost = outer_;
}

bool MemoryReserve::release() noexcept {
  if (!block_) return false;
  std::free(block_);
  block_ = nullptr;
  drawnOn_ = true;
  return true;
}

}  // namespace mkq
