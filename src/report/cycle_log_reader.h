// Reads a cycle log (JSON Lines, as `807qmk --log` writes it) back into runs
// and their cycles. Lines it cannot use are named with the reason, and
// everything else is still read.
#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "common/run_ending.h"

namespace mkq::report {

// Texts hold the bytes exactly as the program had them (code page 437 for
// the unit's and the report's texts), taken from the hexadecimal fields.
struct LoggedCycle {
  int number = 0;
  std::string time;
  std::string setpoint;
  bool acknowledged = false;
  std::string acknowledgement;
  std::string reply;
  std::string reading;
  std::string statusLetter;
  std::optional<std::string> statusText;
  double acknowledgementMs = 0;
  double pauseMs = 0;
  double replyMs = 0;
  double cycleMs = 0;
};

struct LoggedEnd {
  std::optional<RunEnding> ending;  // none for a name this reader does not know
  std::string name;                 // as the log has it
  std::string time;
  int failureNumber = 0;
  std::string failureText;  // code page 437
  int signal = 0;
  std::string signalName;
};

struct LoggedRun {
  std::string id;
  bool started = false;  // its start object was read
  std::string time;
  std::string device;  // the bytes of the device's name
  std::string version;
  std::vector<LoggedCycle> cycles;
  std::optional<LoggedEnd> end;
};

struct LogProblem {
  std::size_t line;     // counted from 1
  std::string message;  // printable ASCII only
};

struct CycleLogContents {
  std::vector<LoggedRun> runs;  // in the order their first line appears
  std::vector<LogProblem> problems;
};

CycleLogContents readCycleLog(std::istream& in);

}  // namespace mkq::report
