// A step's reason in words: why it got its verdict, as the screen, the log
// and the JUnit file all say it. UTF-8; the unit's bytes made visible.
#pragma once

#include <string>

#include "cycle/step_record.h"

namespace mkq {

// "deviation +3 is outside the tolerance 2 at the settle time-out of
// 10000 ms", "refused with NAK (0x15), as it had to be", ...
std::string stepReasonText(const StepRecord& record);

// "signal 2 (SIGINT)", or "a stop" that no signal asked for.
std::string stopNamed(int signal);

// A deviation in counts with its sign: "+3", "-2", "+0".
std::string deviationText(long long deviation);

}  // namespace mkq
