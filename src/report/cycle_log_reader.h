// Reads a cycle log (JSON Lines, as `807qmk --log` writes it) back into runs
// and their cycles. Lines it cannot use are named with the reason, and
// everything else is still read.
#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <string>
#include <utility>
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

// A run of a test plan (format 2): the plan, and each step as it was judged.
struct LoggedPlan {
  std::string name;
  std::string file;  // the bytes of the path given
  std::string sha256;
  std::size_t planned = 0;
  std::vector<std::pair<std::string, std::string>> meta;  // by key; the exact bytes of each value
};

struct LoggedReading {
  double ms = 0;  // since the acknowledgement
  std::string reply;
  std::string reading;
  std::string statusLetter;
  std::optional<long long> deviation;
};

struct LoggedStep {
  int number = 0;
  std::string time;
  int planStep = 0;
  int repeat = 1;
  std::string pass;  // "up" or "down" on a sweep, else empty
  std::string name;
  std::string setpoint;
  double tolerance = 0;  // counts either side
  std::optional<double> marginal;
  int settleTimeoutMs = 0;
  std::optional<bool> acknowledged;  // none: no acknowledgement came
  std::string acknowledgement;
  std::vector<LoggedReading> readings;
  std::optional<double> settleMs, exactMs;
  std::optional<long long> deviation;
  double stepMs = 0;
  std::string verdict;  // "pass", "marginal", "fail", "error", "aborted"
  std::string reason;
  std::string reasonText;
  int failureNumber = 0;
  int signal = 0;
};

struct LoggedEnd {
  std::optional<RunEnding> ending;  // none for a name this reader does not know
  std::string name;                 // as the log has it
  std::string time;
  int failureNumber = 0;
  std::string failureText;  // code page 437
  int signal = 0;
  std::string signalName;
  // A plan's run (format 2): its verdict, and the steps run of those planned.
  std::string verdict;  // empty: none recorded
  std::optional<std::size_t> steps, planned;
  std::string lost;  // why a record of the run was lost
};

struct LoggedRun {
  std::string id;
  bool started = false;  // its start object was read
  std::string time;
  std::string device;  // the bytes of the device's name
  std::string version;
  std::vector<LoggedCycle> cycles;
  std::optional<LoggedEnd> end;
  // A run of a test plan. Each of its steps also stands in `cycles` as the
  // cycle it was for the unit (its setpoint, acknowledgement and last
  // reply), so that what reads cycles reads a plan's run too.
  std::optional<LoggedPlan> plan;
  std::vector<LoggedStep> steps;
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
