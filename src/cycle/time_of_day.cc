#include "cycle/time_of_day.h"

#include <ctime>

namespace mkq {

float timeOfDay() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  long hundredths = now.tv_nsec / 10'000'000;
  return static_cast<float>(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) +
         static_cast<float>(hundredths) / 100.0f;
}

void busyPause(float seconds, const TimeOfDayClock& clock) {
  const float start = clock();
  for (;;) {
    float elapsed = clock() - start;
    // An earlier reading than the start means the day began again.
    if (elapsed < 0.0f) elapsed += kSecondsPerDay;
    if (elapsed >= seconds) return;
  }
}

}  // namespace mkq
