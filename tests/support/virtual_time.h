// One time line of a test's own for everything that reads a clock: the
// time of day of the pause, the steady clock of a plan's run and the
// simulated unit's motor. It moves only when something sleeps, so a run of
// many seconds takes none, while every span keeps its length.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "cycle/plan_run.h"
#include "cycle/time_of_day.h"

namespace mkq {

class VirtualTime {
 public:
  // `startOfDay`: the time of day, in seconds, at which the line starts.
  explicit VirtualTime(double startOfDay = 36000.0) : start_(static_cast<WallTime>(startOfDay * 1e9)) {}

  std::int64_t nanos() const { return now_.load(); }
  double ms() const { return static_cast<double>(now_.load()) / 1e6; }
  void advanceTo(std::int64_t nanos) {
    std::int64_t now = now_.load();
    while (nanos > now && !now_.compare_exchange_weak(now, nanos)) {
    }
  }

  TimeOfDayClock timeOfDay() {
    return TimeOfDayClock{[this] { return start_ + nanos(); },
                          [](WallTime at) {
                            const WallTime day = 86400LL * 1'000'000'000;
                            WallTime ofDay = ((at % day) + day) % day;
                            WallTime seconds = ofDay / 1'000'000'000;
                            WallTime hundredths = (ofDay % 1'000'000'000) / kNanosPerHundredth;
                            return static_cast<float>(seconds) + static_cast<float>(hundredths) / 100.0f;
                          },
                          [this](WallTime until) { advanceTo(until - start_ + kWakeLatency); }};
  }

  PlanClock planClock() {
    return PlanClock{timeOfDay(), [this] { return ms(); },
                     [this](double untilMs) { advanceTo(static_cast<std::int64_t>(untilMs * 1e6)); }};
  }

  // For the simulated unit's motor.
  std::chrono::steady_clock::time_point steadyNow() const {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nanos()));
  }

 private:
  static constexpr WallTime kWakeLatency = 50'000;  // what a real sleep overshoots by
  WallTime start_;
  std::atomic<std::int64_t> now_{0};
};

}  // namespace mkq
