// The platform clock as the cycle reads it (seconds since midnight with
// hundredths, as a single-precision number) and the one-second pause on it.
// The clock is a seam so tests can run the pause on a clock of their own.
#pragma once

#include <cstdint>
#include <functional>

namespace mkq {

// An instant of the system's real-time clock: nanoseconds since the epoch.
using WallTime = std::int64_t;

inline constexpr float kSecondsPerDay = 86400.0f;
inline constexpr WallTime kNanosPerHundredth = 10'000'000;

struct TimeOfDayClock {
  // The real-time clock now.
  std::function<WallTime()> now;
  // What the time of day reads at an instant: local hours * 3600 + minutes
  // * 60 + seconds + hundredths / 100.
  std::function<float(WallTime)> timeOfDayAt;
  // Sleeps until the instant; returns early when the clock is set meanwhile
  // (or a signal comes), never late by more than the scheduler's slack.
  std::function<void(WallTime)> sleepUntil;
};

// The machine's own clock.
TimeOfDayClock systemClock();

// Waits until the time of day shows `seconds` more than at the start: it
// ends at the first reading that is at least start + seconds. Across
// midnight the clock starts again at 0, so any reading below the start
// counts as a day later (a clock set back ends the pause too). The thread
// sleeps: it works out from the clock the instant at which that reading
// first shows, sleeps until then and confirms it on a reading, planning
// afresh when the clock was set meanwhile.
void pauseFor(float seconds, const TimeOfDayClock& clock);

}  // namespace mkq
