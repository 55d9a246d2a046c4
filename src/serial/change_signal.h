// How the channel's worker tells the program's thread that the shared state
// changed: a count of changes that the thread sleeps on with a futex. A
// wake-up costs one system call on each side, and none when nobody sleeps
// (a condition variable with its mutex costs two or three more).
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>

namespace mkq {

class ChangeSignal {
 public:
  // Taken while the state is seen unchanged, under the state's mutex.
  std::uint32_t count() const { return count_.load(); }

  // Sleeps until the count is no longer `seen`, `atMost` has passed or a
  // signal came: the caller looks at the state again in any case.
  void waitFor(std::uint32_t seen, std::chrono::nanoseconds atMost) {
    if (atMost <= std::chrono::nanoseconds(0)) return;
    timespec timeout{static_cast<time_t>(atMost.count() / 1'000'000'000),
                     static_cast<long>(atMost.count() % 1'000'000'000)};
    sleepers_.fetch_add(1);
    futex(FUTEX_WAIT_PRIVATE, seen, &timeout);
    sleepers_.fetch_sub(1);
  }

  // After the state changed, with its mutex released.
  void notify() {
    count_.fetch_add(1);
    if (sleepers_.load() > 0) futex(FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
  }

 private:
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

  void futex(int operation, std::uint32_t value, const timespec* timeout) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&count_), operation, value, timeout, nullptr, 0);
  }

  std::atomic<std::uint32_t> count_{0};
  std::atomic<std::uint32_t> sleepers_{0};
};

}  // namespace mkq
