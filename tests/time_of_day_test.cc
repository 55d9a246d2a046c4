#include "cycle/time_of_day.h"

#include <gtest/gtest.h>

#include <vector>

namespace mkq {
namespace {

constexpr WallTime kMs = 1'000'000;
constexpr WallTime kSecond = 1000 * kMs;
constexpr WallTime kWakeLatency = kMs / 20;  // what a sleep overshoots by

// A clock on a time line of its own. Its time of day counts from midnight
// without time zones; `steps` set it forward or back at given instants, as
// an administrator or a time service would. A sleep ends at its instant
// plus a little, or at a step that comes first.
struct VirtualClock {
  struct Step {
    WallTime at;
    WallTime by;
  };
  WallTime time = 0;
  std::vector<Step> steps;
  int readings = 0;

  WallTime shown(WallTime at) const {
    WallTime shift = 0;
    for (const Step& s : steps)
      if (s.at <= at) shift += s.by;
    return at + shift;
  }
  static float timeOfDayOf(WallTime shown) {
    WallTime ofDay = ((shown % (86400 * kSecond)) + 86400 * kSecond) % (86400 * kSecond);
    WallTime seconds = ofDay / kSecond;
    WallTime hundredths = (ofDay % kSecond) / kNanosPerHundredth;
    return static_cast<float>(seconds) + static_cast<float>(hundredths) / 100.0f;
  }
  TimeOfDayClock clock() {
    return TimeOfDayClock{[this] {
                            ++readings;
                            return time;
                          },
                          [this](WallTime at) { return timeOfDayOf(shown(at)); },
                          [this](WallTime until) {
                            for (const Step& s : steps)
                              if (s.at > time && s.at <= until) {
                                time = s.at;
                                return;
                              }
                            if (until > time) time = until + kWakeLatency;
                          }};
  }
};

// When a loop reading the clock as fast as it can would have ended the
// pause, to within the 10 µs between its readings.
WallTime busyWaitEnd(const VirtualClock& clock, WallTime start) {
  float startReading = VirtualClock::timeOfDayOf(clock.shown(start));
  for (WallTime t = start;; t += kMs / 100) {
    float elapsed = VirtualClock::timeOfDayOf(clock.shown(t)) - startReading;
    if (elapsed < 0.0f) elapsed += kSecondsPerDay;
    if (elapsed >= 1.0f) return t;
  }
}

TEST(TimeOfDayTest, PauseEndsWhereReadingTheClockWithoutRestWouldHaveEndedIt) {
  struct Case {
    const char* name;
    double startSeconds;                    // time of day at the start of the pause
    std::vector<VirtualClock::Step> steps;  // relative to the start
    double lasts;                           // seconds, roughly
  };
  const Case cases[] = {
      {"on a hundredth", 100.0, {}, 1.0},
      {"inside a hundredth", 100.0057, {}, 1.0},
      {"late in the day", 72000.37, {}, 1.0},
      {"at midnight", 0.0, {}, 1.0},
      {"half a second before midnight", 86399.5, {}, 1.0},
      {"in the day's last hundredth", 86399.995, {}, 1.0},
      {"clock set back before the start", 3600.2, {{400 * kMs, -2 * kSecond}}, 0.4},
      {"clock set back a little", 3600.2, {{500 * kMs, -200 * kMs}}, 1.2},
      {"clock set an hour on", 3600.2, {{300 * kMs, 3600 * kSecond}}, 0.3},
  };
  for (const Case& c : cases) {
    VirtualClock virtualClock;
    virtualClock.time = 1'000'000 * kSecond + static_cast<WallTime>(c.startSeconds * 1e9);
    // The virtual day starts at a multiple of 86400 s, so time of day and
    // time line agree.
    virtualClock.time -= (1'000'000 * kSecond) % (86400 * kSecond);
    WallTime start = virtualClock.time;
    for (VirtualClock::Step s : c.steps) virtualClock.steps.push_back({start + s.at, s.by});

    pauseFor(1.0f, virtualClock.clock());
    WallTime busyEnd = busyWaitEnd(virtualClock, start);
    EXPECT_GE(virtualClock.time, busyEnd - kMs / 100) << c.name;
    EXPECT_LE(virtualClock.time, busyEnd + kMs) << c.name;
    EXPECT_NEAR(static_cast<double>(virtualClock.time - start) / kSecond, c.lasts, 0.015) << c.name;
    // It sleeps: a handful of readings around the start and the end, not a
    // loop over the clock.
    EXPECT_LE(virtualClock.readings, 4) << c.name;
  }
}

TEST(TimeOfDayTest, MachineClockReadsSecondsSinceMidnightAndSleeps) {
  TimeOfDayClock clock = systemClock();
  float now = clock.timeOfDayAt(clock.now());
  EXPECT_GE(now, 0.0f);
  EXPECT_LT(now, kSecondsPerDay);
  WallTime before = clock.now();
  clock.sleepUntil(before + 20 * kMs);
  EXPECT_GE(clock.now(), before + 20 * kMs);
}

}  // namespace
}  // namespace mkq
