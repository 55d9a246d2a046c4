// StepRecord: what one step of a plan did, as the log, the JUnit file and
// the screen tell it: the acknowledgement, every reading with its time, the
// settle times, the final deviation, the verdict and why.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.h"
#include "common/verdict.h"
#include "cycle/test_plan.h"

namespace mkq {

// Why a step got its verdict.
enum class StepReason {
  withinTolerance,    // pass or marginal: the last reading is within the tolerance
  refusedAsExpected,  // pass: a setpoint the unit had to refuse, refused
  outOfTolerance,     // fail: still outside the tolerance at the settle time-out
  refused,            // fail: the acknowledgement was not ACK
  accepted,           // fail: ACK for a setpoint the unit had to refuse
  statusLetter,       // fail: a reply carried a letter the step does not pass
  failure,            // error: the channel failed (failure number)
  aborted,            // aborted: a stop from outside
};

// "within-tolerance", "out-of-tolerance", "status-letter", ...: for records.
std::string_view stepReasonName(StepReason reason);

// One reply to a query in the step.
struct StepReading {
  double atMs = 0;      // the reply complete, since the acknowledgement
  std::string reply;    // up to and including its ETX
  std::string reading;  // positions 4 to 9
  std::string statusLetter;
  std::optional<long long> deviation;  // where setpoint and reading are counts
  bool exact = false;
  bool withinTolerance = false;
};

// A frame as it went over the line, the CR the channel adds included.
struct StepFrame {
  double atMs = 0;  // since the step began
  bool sent = false;
  std::string bytes;
};

struct StepRecord {
  PlannedStep step;
  int attempt = 1;       // which run of the step this is: 1 for the first, more where it was retried
  std::string setpoint;  // as sent
  std::chrono::system_clock::time_point start;
  double durationMs = 0;
  // The bands at this setpoint, in counts (where the setpoint is one).
  double toleranceCounts = 0;
  std::optional<double> marginalCounts;

  bool acknowledgementReceived = false;
  bool acknowledged = false;    // the byte was ACK
  std::string acknowledgement;  // the one byte received after the setpoint
  double acknowledgedAtMs = 0;  // since the step began
  std::vector<StepReading> readings;

  // Since the acknowledgement: the reading from which on every reading of
  // the step was within the tolerance, and the one from which on every
  // reading was the setpoint itself. None where the last one was not.
  std::optional<double> settleMs;
  std::optional<double> exactMs;
  std::optional<long long> deviation;  // of the last reading

  Verdict verdict = Verdict::pass;
  StepReason reason = StepReason::withinTolerance;
  std::string statusLetter;  // the letter that failed the step (statusLetter)
  std::optional<FailureNumber> failure;
  FailureLocation failureLocation;
  int signal = 0;  // the stop (aborted)

  std::vector<StepFrame> frames;
};

// Where each step's record goes once the step is done; also called while a
// step is under way, with the record as far as it goes, for a progress line.
using StepRecordSink = std::function<void(const StepRecord&)>;

}  // namespace mkq
