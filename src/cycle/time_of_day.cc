#include "cycle/time_of_day.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <memory>

#include "common/unique_fd.h"

namespace mkq {
namespace {

constexpr WallTime kNanosPerSecond = 1'000'000'000;

WallTime wallNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<WallTime>(now.tv_sec) * kNanosPerSecond + now.tv_nsec;
}

float wallTimeOfDay(WallTime at) {
  time_t seconds = static_cast<time_t>(at / kNanosPerSecond);
  WallTime nanos = at % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  }
  tm local{};
  localtime_r(&seconds, &local);
  long hundredths = static_cast<long>(nanos / kNanosPerHundredth);
  return static_cast<float>(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) +
         static_cast<float>(hundredths) / 100.0f;
}

// A timer on the real-time clock that is cancelled when the clock is set, so
// that a clock set back cannot stretch the sleep: the pause then looks again.
// One is made at the first sleep and kept for the clock's life.
struct WallTimer {
  UniqueFd fd;
};

void wallSleepUntil(WallTimer& timer, WallTime until) {
  if (!timer.fd) timer.fd = UniqueFd(::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC));
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(until / kNanosPerSecond);
  when.it_value.tv_nsec = static_cast<long>(until % kNanosPerSecond);
  if (timer.fd &&
      ::timerfd_settime(timer.fd.get(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &when, nullptr) == 0) {
    std::uint64_t expirations = 0;
    // ECANCELED (clock set) and EINTR both return to the pause, which plans anew.
    [[maybe_unused]] auto ignored = ::read(timer.fd.get(), &expirations, sizeof expirations);
    return;
  }
  // No timer to be had: sleep in short steps, so that a clock set back is
  // still noticed within one of them.
  WallTime now = wallNow();
  WallTime step = 10 * kNanosPerHundredth;
  WallTime wake = until - now > step ? now + step : until;
  timespec at{static_cast<time_t>(wake / kNanosPerSecond), static_cast<long>(wake % kNanosPerSecond)};
  clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, nullptr);
}

// The first hundredth after `from` at which the reading ends the pause, if
// the clock runs on as it stands. Readings change only at whole hundredths,
// so only those are looked at; the search goes a little beyond the pause's
// length, for the rounding of single-precision readings.
template <typename Ended>
WallTime firstEndingInstant(WallTime from, float seconds, const TimeOfDayClock& clock, Ended ended) {
  const WallTime limit = static_cast<WallTime>(seconds * 100.0f) + 100;
  WallTime boundary = from - from % kNanosPerHundredth;
  for (WallTime k = 1; k <= limit; ++k) {
    boundary += kNanosPerHundredth;
    if (ended(clock.timeOfDayAt(boundary))) break;
  }
  return boundary;
}

}  // namespace

TimeOfDayClock systemClock() {
  auto timer = std::make_shared<WallTimer>();
  return TimeOfDayClock{wallNow, wallTimeOfDay, [timer](WallTime until) { wallSleepUntil(*timer, until); }};
}

void pauseFor(float seconds, const TimeOfDayClock& clock) {
  WallTime now = clock.now();
  const float start = clock.timeOfDayAt(now);
  auto ended = [&](float reading) {
    float elapsed = reading - start;
    // An earlier reading than the start means the day began again.
    if (elapsed < 0.0f) elapsed += kSecondsPerDay;
    return elapsed >= seconds;
  };
  for (;;) {
    clock.sleepUntil(firstEndingInstant(now, seconds, clock, ended));
    now = clock.now();
    if (ended(clock.timeOfDayAt(now))) return;
  }
}

}  // namespace mkq
