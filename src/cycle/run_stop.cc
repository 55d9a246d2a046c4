/*
 * Latches the first stop request in an atomic and then makes an eventfd readable, so that a
 * sleeper in poll() wakes at once and finds the signal set. The descriptor is not drained, so
 * later sleeps see it too.
 */
#include "cycle/run_stop.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace mkq {

RunStop::RunStop() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void RunStop::request(int signal) noexcept {
  int none = 0;
  signal_.compare_exchange_strong(none, signal > 0 ? signal : -1, std::memory_order_acq_rel);
  if (wake_) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(wake_.get(), &one, sizeof one);
  }
}

void RunStop::sleepUntil(std::chrono::steady_clock::time_point until) const {
  using namespace std::chrono;
  for (;;) {
    if (signal() != 0) return;
    const auto left = until - steady_clock::now();
    if (left <= steady_clock::duration::zero()) return;
    // poll() counts whole milliseconds: round up, so the wake is never early.
    int timeout =
        static_cast<int>(std::min<long long>(duration_cast<milliseconds>(left).count() + 1, 60'000));
    // Without the eventfd nothing wakes the sleep, so it runs in slices of at most 100 ms.
    if (wake_) {
      pollfd wait{wake_.get(), POLLIN, 0};
      if (::poll(&wait, 1, timeout) < 0 && errno != EINTR) return;
    } else {
      ::usleep(static_cast<useconds_t>(std::min(timeout, 100)) * 1000);
    }
  }
}

}  // namespace mkq
