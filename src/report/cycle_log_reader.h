// Reads a cycle log (JSON Lines, as `807qmk --log` writes it) back, record
// by record as it streams past or into runs and their cycles. Lines it
// cannot use are named with the reason, and everything else is still read;
// so are the objects a run lacks or has twice, where its sequence numbers
// show them, and records of a kind its run cannot have.
#pragma once

#include <cstddef>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/run_ending.h"

namespace mkq::report {

class LogLineParser;

// Texts hold the bytes exactly as the program had them (code page 437 for
// the unit's and the report's texts), taken from the hexadecimal fields.
struct LoggedCycle {
  int number = 0;
  std::string time;
  std::string setpoint;
  bool acknowledged = false;
  bool answered = true;          // a byte came back for the setpoint (a silent unit sends none)
  bool refusalExpected = false;  // a plan's step that the unit had to refuse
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

// Key and value, the value's exact bytes: the --meta pairs, a unit's identity.
using LoggedPairs = std::vector<std::pair<std::string, std::string>>;

// A run of a test plan (format 2 on): the plan, and each step as it was judged.
struct LoggedPlan {
  std::string name;
  std::string file;  // the bytes of the path given
  std::string sha256;
  std::size_t planned = 0;
  LoggedPairs meta;  // by key
};

struct LoggedReading {
  double ms = 0;  // since the acknowledgement
  std::string reply;
  std::string reading;
  std::string statusLetter;
  std::optional<long long> deviation;
};

// How the motor came to a step's setpoint: from below, from above, or not
// at all (it stood there already); unknown where the log does not say (a
// log before directions: the sweep's way stands in), unseen where the log
// says that nothing showed it (no reading before the step, none changed).
enum class Approach { unknown, up, down, still, unseen };

struct LoggedStep {
  int number = 0;
  int attempt = 1;  // a retried step has a record for each attempt, from 1
  std::string time;
  int planStep = 0;
  int repeat = 1;
  std::string pass;  // "up" or "down" on a sweep, else empty
  Approach approach = Approach::unknown;
  std::string name;
  std::string setpoint;
  double tolerance = 0;  // counts either side
  std::optional<double> marginal;
  int settleTimeoutMs = 0;
  std::optional<int> queryIntervalMs, stableMs;
  std::optional<bool> acknowledged;  // none: no acknowledgement came
  std::string acknowledgement;
  bool refusalExpected = false;  // the step had to be refused (whether it was or not)
  // The readings kept: the first ones and the last; how many were left out
  // (by the writer, or by the reader past LogLineParser::kKeptReadings).
  std::vector<LoggedReading> readings;
  std::size_t readingsOmitted = 0;
  // The last reading's texts, and the status text shown behind it.
  std::string reply, reading, statusLetter;
  std::optional<std::string> statusText;
  std::optional<double> settleMs, exactMs;
  std::optional<long long> deviation;
  std::optional<double> ackMs, pauseMs, replyMs;  // none where the step did not get there
  double stepMs = 0;
  std::string verdict;  // "pass", "marginal", "fail", "error", "aborted"
  std::string reason;
  std::string reasonText;
  int failureNumber = 0;
  std::string failureText;  // code page 437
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
  int format = 1;
  std::string time;
  std::string device;  // the bytes of the device's name
  std::string version;
  std::optional<LoggedPlan> plan;  // a run of a test plan
  LoggedPairs identity;            // the unit's own keys (format 3), by key
};

struct LoggedRun {
  std::string id;
  bool started = false;  // its start object was read
  int format = 0;        // as its start gives it
  LoggedPairs identity;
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
// what it needs to judge the lines to come: of each run its format, its
// unit and which of its objects have come.
class CycleLogReader {
 public:
  explicit CycleLogReader(std::istream& in);
  ~CycleLogReader();
  CycleLogReader(const CycleLogReader&) = delete;
  CycleLogReader& operator=(const CycleLogReader&) = delete;

  // Reads on to the next line that gives a record or a problem; false at
  // the log's end.
  bool next();
  // What that line gave: problems (none, one or two: a record can come
  // with one, such as the objects missing before it), and a record.
  const std::vector<LogProblem>& problems() const { return problems_; }
  bool hasRecord() const { return hasRecord_; }
  const LogRecord& record() const { return record_; }
  std::size_t lineNumber() const { return lineNumber_; }

 private:
  struct RunState;
  bool line();
  void read(const std::string& kind, RunState& run, const nlohmann::json& object);
  bool kindFits(const std::string& kind, const RunState& run);
  void readKind(const std::string& kind, const RunState& run, const nlohmann::json& object);
  bool placeInRun(RunState& run, const std::string& id, const nlohmann::json& object);
  void checkUnit(RunState& run, const std::string& id);
  void fail(const std::string& message) {
    problems_.push_back(LogProblem{lineNumber_, "line " + std::to_string(lineNumber_) + ": " + message});
  }

  std::unique_ptr<LogLineParser> parser_;
  std::size_t lineNumber_ = 0;
  LogRecord record_;
  bool hasRecord_ = false;
  std::vector<LogProblem> problems_;
  std::map<std::string, RunState> runs_;
  std::map<std::pair<std::string, int>, std::string> runOfUnit_;  // a bench's unit: the run that is it
};

struct CycleLogContents {
  std::vector<LoggedRun> runs;  // in the order their first line appears
  std::vector<LogProblem> problems;
};

// The whole log at once, every record of it kept.
CycleLogContents readCycleLog(std::istream& in);

}  // namespace mkq::report
