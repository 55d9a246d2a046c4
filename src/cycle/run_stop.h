// RunStop: a stop of a plan's run asked for from outside (Ctrl-C, a signal).
// It may be asked for from a signal handler; the run notices it between its
// exchanges with the unit, and a wait between two queries ends at once.
#pragma once

#include <atomic>
#include <chrono>

#include "common/unique_fd.h"

namespace mkq {

class RunStop {
 public:
  RunStop();

  // Asks the run to stop; the first signal counts (0 or less: a stop that
  // no signal asked for, read back as -1). Async-signal-safe.
  void request(int signal) noexcept;
  // The signal that asked for the stop; 0 while none was asked for.
  int signal() const noexcept { return signal_.load(std::memory_order_acquire); }

  // Sleeps until `until`, or until a stop is asked for.
  void sleepUntil(std::chrono::steady_clock::time_point until) const;

 private:
  std::atomic<int> signal_{0};
  UniqueFd wake_;  // readable once a stop was asked for
};

}  // namespace mkq
