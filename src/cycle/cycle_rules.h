// The rules a dialogue's cycle and a plan's step share: the option text of
// channel 1, the setpoint's zero fill to six bytes and the pause before the
// query, so that both send the same frames at the same pace.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/text.h"

namespace mkq {

inline constexpr std::string_view kSerialOptions = "COM1:9600,n,8,1,RS";

// The unit's setpoint field holds six characters; shorter input is filled
// from the left, longer input goes out whole.
inline constexpr std::size_t kSetpointWidth = 6;
inline constexpr std::string_view kSetpointFill = "0";

// Between the acknowledgement and the query, on the time of day (pauseFor).
inline constexpr float kPauseSeconds = 1.0f;

// Puts "0" in front of the setpoint until it is six bytes long; no byte of
// it is looked at or changed.
inline void fillSetpoint(Text& setpoint) {
  while (setpoint.length() < kSetpointWidth) setpoint.prepend(kSetpointFill);
}

}  // namespace mkq
