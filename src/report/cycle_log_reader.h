// Reads a cycle log (JSON Lines, as `807qmk --log` writes it) back, record
// by record as it streams past or into runs and their cycles. Lines it
// cannot use are named with the reason, and everything else is still read.
#pragma once

#include <cstddef>
#include <istream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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

// One of several units a plan ran on at once: its run is one of the bench's.
struct LoggedUnit {
  int number = 0;     // its device's place on the command line, from 1
  std::string bench;  // the id all the units started together share
  bool operator==(const LoggedUnit&) const = default;
};

struct LoggedStart {
  std::string time;
  std::string device;  // the bytes of the device's name
  std::string version;
  std::optional<LoggedPlan> plan;  // a run of a test plan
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
  std::optional<LoggedUnit> unit;  // one of several units run together
};

struct LogProblem {
  std::size_t line;     // counted from 1
  std::string message;  // printable ASCII only
};

// One record of the log as it was read, of the run it names. Only the
// part its kind names is filled in; a step fills in `cycle` too, with the
// cycle the step was for the unit.
struct LogRecord {
  enum class Kind { start, cycle, step, end };
  Kind kind = Kind::cycle;
  std::string run;
  std::optional<LoggedUnit> unit;  // where the record names one
  std::string device;              // the device it names: always in a start, else where it names one
  LoggedStart start;
  LoggedCycle cycle;
  LoggedStep step;
  LoggedEnd end;
};

// The log read line by line, keeping nothing of what it has handed on but
// what it needs to judge the lines to come (which runs it leaves out, and
// which unit each run is).
class CycleLogReader {
 public:
  explicit CycleLogReader(std::istream& in) : in_(in) {}
  CycleLogReader(const CycleLogReader&) = delete;
  CycleLogReader& operator=(const CycleLogReader&) = delete;

  // Reads on to the next line that gives a record or a problem; false at
  // the log's end.
  bool next();
  // What that line gave: a problem, or (when there is none) a record.
  const LogProblem* problem() const { return problem_ ? &*problem_ : nullptr; }
  const LogRecord& record() const { return record_; }

 private:
  bool line(std::size_t number, const std::string& text, bool ended);
  void read(const std::string& kind, const std::string& id, const nlohmann::json& object);
  void fail(std::size_t line, const std::string& message) {
    problem_ = LogProblem{line, "line " + std::to_string(line) + ": " + message};
  }

  std::istream& in_;
  std::string text_;
  std::size_t lineNumber_ = 0;
  LogRecord record_;
  std::optional<LogProblem> problem_;
  std::set<std::string> unknownRuns_;                           // their format is not known: left out
  std::map<std::string, std::optional<LoggedUnit>> unitOfRun_;  // as its first record named it
};

struct CycleLogContents {
  std::vector<LoggedRun> runs;  // in the order their first line appears
  std::vector<LogProblem> problems;
};

// The whole log at once, every record of it kept.
CycleLogContents readCycleLog(std::istream& in);

}  // namespace mkq::report
