// The platform clock as the cycle reads it: seconds since midnight with
// hundredths, as a single-precision number. A seam so tests can replace it.
#pragma once

#include <functional>

namespace mkq {

using TimeOfDayClock = std::function<float()>;

// Local time of day: hours * 3600 + minutes * 60 + seconds + hundredths / 100.
float timeOfDay();

inline constexpr float kSecondsPerDay = 86400.0f;

// Busy-waits, reading the clock as fast as it can, until it shows `seconds`
// more than at the start. Across midnight the clock starts again at 0, so the
// wait counts on from there instead of waiting for a time that never comes.
void busyPause(float seconds, const TimeOfDayClock& clock);

}  // namespace mkq
