#include "cycle/time_of_day.h"

#include <gtest/gtest.h>

#include <cmath>

namespace mkq {
namespace {

// A clock that advances by `step` seconds at every reading, wrapping at
// midnight as the time of day does.
struct SteppingClock {
  double now;
  double step;
  int readings = 0;
  float operator()() {
    float reading = static_cast<float>(now);
    now = std::fmod(now + step, 86400.0);
    ++readings;
    return reading;
  }
};

// How long the pause lasted on the clock's own time line.
double pauseLength(double start, double step) {
  SteppingClock clock{start, step};
  busyPause(1.0f, std::ref(clock));
  return (clock.readings - 1) * step;
}

TEST(TimeOfDayTest, PauseEndsAtTheFirstReadingOneSecondOn) {
  EXPECT_NEAR(pauseLength(100.0, 0.01), 1.0, 0.011);
  EXPECT_NEAR(pauseLength(36000.0, 0.05), 1.0, 0.051);
  EXPECT_NEAR(pauseLength(0.0, 0.01), 1.0, 0.011);
}

TEST(TimeOfDayTest, PauseStartedJustBeforeMidnightStillLastsOneSecond) {
  EXPECT_NEAR(pauseLength(86399.5, 0.01), 1.0, 0.02);
  EXPECT_NEAR(pauseLength(86399.99, 0.01), 1.0, 0.02);
  EXPECT_NEAR(pauseLength(86399.0, 0.01), 1.0, 0.02);
}

TEST(TimeOfDayTest, ClockReadsSecondsSinceMidnight) {
  float now = timeOfDay();
  EXPECT_GE(now, 0.0f);
  EXPECT_LT(now, 86400.0f);
}

}  // namespace
}  // namespace mkq
