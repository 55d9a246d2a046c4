// The line on standard error after a failure report: what failed, said in
// English, for whoever reads the terminal afterwards and for the scripts
// and logs that see only standard error. The report itself stays as it is.
#pragma once

#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

#include "common/failure.h"

namespace mkq {

// "807qmk: failure 68 (device not available): /dev/ttyUSB0: No such file or
// directory" and a line end. A failure of the serial line names the device
// and the system's reason where there is one, and so does one the unit
// caused elsewhere (a reply that never ended); for 70 the line gives a hint
// at the group the port is for, for 55 the processes that hold the port.
std::string failureExplanation(std::string_view program, const Failure& failure, const std::string& device);
// The same line without the program's name and the line end, for records
// that name the program otherwise: "failure 68 (device not available): ...".
std::string failureLine(const Failure& failure, const std::string& device);

struct PortHolder {
  pid_t pid = 0;
  std::string command;  // its name as the system keeps it, printable ASCII
};

// The other processes that hold `device`: the holder of its lock when it is
// locked, else every process that has it open and may be looked at.
std::vector<PortHolder> portHolders(const std::string& device);

}  // namespace mkq
