// StepRecord: what one attempt at a step of a plan did, as the log, the
// JUnit file and the screen tell it: the acknowledgement, the readings with
// their times (the first, each change and the last, within a bound), the
// settle times, the final deviation, the verdict and why.
#pragma once

#include <chrono>
#include <cstddef>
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
  outOfTolerance,     // fail: at rest outside the tolerance
  notAtRest,          // fail: the reading still changed at the settle time-out
  refused,            // fail: the acknowledgement was not ACK
  accepted,           // fail: ACK for a setpoint the unit had to refuse
  statusLetter,       // fail: a reply carried a letter the step does not pass
  failure,            // error: the channel failed (failure number)
  aborted,            // aborted: a stop from outside
};

// "within-tolerance", "out-of-tolerance", "status-letter", ...: for records.
std::string_view stepReasonName(StepReason reason);

// Which way the motor last moved, as the readings showed it; `unseen`
// where no reading before the step was known (the run's first step, or
// the first after the port was opened again) and the step's readings did
// not change: the motor may have moved before the first query, or not.
enum class MotionDirection { up, down, unseen };
// "up", "down", "unseen": for records.
std::string_view motionDirectionName(MotionDirection direction);

// One reply to a query in the step.
struct StepReading {
  double atMs = 0;      // the reply complete, since the acknowledgement
  std::string reply;    // up to and including its ETX
  std::string reading;  // positions 4 to 9
  std::string statusLetter;
  std::optional<long long> deviation;  // where setpoint and reading are counts, on a step judged by it
  bool exact = false;
  bool withinTolerance = false;
  bool changed = true;  // its reply differs from the one before it; the first's does
};

// A frame as it went over the line, the CR the channel adds included.
struct StepFrame {
  double atMs = 0;  // since the step began
  bool sent = false;
  std::string bytes;
};

// What a record keeps of a step's readings and frames, whatever their
// number: a unit that never settles must not grow the records or the
// memory with the time it is given. The first ones are kept, and the last.
inline constexpr std::size_t kKeptReadings = 64;
inline constexpr std::size_t kKeptFrames = 40;

struct StepRecord {
  PlannedStep step;
  int attempt = 1;       // which run of the step this is: 1 for the first, more where it was retried
  bool retried = false;  // this attempt did not pass, and the step runs again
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
  // The first reading, each that changed, and the last one (keepReading);
  // how many others were taken.
  std::vector<StepReading> readings;
  std::size_t readingsOmitted = 0;
  // The last reading had stood unchanged this long, from the query that
  // first showed it to the one that showed it last; at rest from stable_ms.
  double unchangedMs = 0;
  bool atRest = false;
  // The last move the readings showed, from the reading before this step
  // on; none when the motor did not move, unseen where nothing showed it.
  std::optional<MotionDirection> direction;

  // Since the acknowledgement: the reading from which on every reading of
  // the step was within the tolerance, and the one from which on every
  // reading was the setpoint itself. None where the last one was not.
  std::optional<double> settleMs;
  std::optional<double> exactMs;
  std::optional<long long> deviation;  // of the last reading; none where the setpoint was refused

  Verdict verdict = Verdict::pass;
  StepReason reason = StepReason::withinTolerance;
  std::string statusLetter;  // the letter that failed the step (statusLetter)
  std::optional<FailureNumber> failure;
  FailureLocation failureLocation;
  int signal = 0;  // the stop (aborted)

  std::vector<StepFrame> frames;  // the first ones and the last ones (keepFrame)
  std::size_t framesOmitted = 0;
};

// Takes `reading` into `record`: the last one always, the one before it only
// where it was the first or a change, and of those at most kKeptReadings,
// the oldest after the first half given up first.
void keepReading(StepRecord& record, StepReading reading);
// Takes `frame` into `record`: at most kKeptFrames, the oldest after the
// first few given up first.
void keepFrame(StepRecord& record, StepFrame frame);

// Where each step's record goes once the step is done; also called while a
// step is under way, with the record as far as it goes, for a progress line.
using StepRecordSink = std::function<void(const StepRecord&)>;

}  // namespace mkq
