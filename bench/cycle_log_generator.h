// A realistic cycle log of any length, for the report's benchmarks: one run
// of a test bench sweeping setpoints, some refused by the unit and some
// answered with a fault letter, written by the program's own cycle log
// writer so that it has exactly the program's format.
#pragma once

#include <string>

namespace bench {

// Writes `cycles` cycles (between a start and an end object) to `path`;
// the same log for the same count every time. False when the file fails.
bool writeCycleLog(const std::string& path, int cycles);

}  // namespace bench
