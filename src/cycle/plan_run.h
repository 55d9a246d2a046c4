// PlanRun: runs a plan's steps on the dialogue's cycle (setpoint frame,
// acknowledgement, the one-second pause on the time of day, query, reply),
// querying again until the reading is at rest, and judges each step on a
// reading at rest; a step that fails runs again as its rules allow.
// Nothing of it is global: a run has its channel, clock, stop, sinks and
// text storage, so that several runs may go on at once, one on each thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "common/failure.h"
#include "common/text.h"
#include "common/verdict.h"
#include "cycle/step_record.h"
#include "cycle/test_plan.h"
#include "cycle/time_of_day.h"

namespace mkq {

class DecadeLink;
class RunStop;
class SerialChannel;

// The clocks of a run: the time of day that the pause is measured on, as in
// the dialogue, and a steady clock for reading times, the query interval and
// the settle time-out. Tests put all three on one time line of their own.
struct PlanClock {
  TimeOfDayClock timeOfDay;
  std::function<double()> nowMs;  // steady milliseconds, from any origin
  // Sleeps until that instant of nowMs; may return early when the run is
  // stopped (the run then looks at its stop).
  std::function<void(double)> sleepUntilMs;
};

// The machine's clocks; a wait between queries ends when `stop` is asked.
PlanClock systemPlanClock(const RunStop& stop);

struct RunResult {
  Verdict verdict = Verdict::pass;  // the worst of the steps', each its last attempt's
  // One record per attempt, in order: a step's attempts one after the other.
  std::vector<StepRecord> steps;
  std::size_t planned = 0;         // steps in the plan
  std::optional<Failure> failure;  // the one that ended the run (error)
  int signal = 0;                  // the stop that ended it (aborted)
  bool stoppedOnFail = false;      // a failed step with on_fail = "stop"
  std::chrono::system_clock::time_point start;
  double durationMs = 0;

  // Whether steps[i] is its step's last attempt, whose verdict is the step's.
  bool lastAttempt(std::size_t i) const;
  // The steps that ran, each counted once however often it was tried.
  std::size_t stepsRun() const;
  // The numbers of the steps that passed on a retry alone, in order.
  std::vector<int> passedOnRetry() const;
};

class PlanRun {
 public:
  PlanRun(SerialChannel& channel, PlanClock clock, const RunStop& stop)
      : channel_(channel), clock_(std::move(clock)), stop_(stop) {}

  // Each step's record once it is done, for the log and the screen.
  void setStepSink(StepRecordSink sink) { stepSink_ = std::move(sink); }
  // The record of the step under way after each thing it received.
  void setProgressSink(StepRecordSink sink) { progressSink_ = std::move(sink); }
  // Whether the result keeps each step's readings and frames (as its
  // records had them) once the sink has taken them: only what the end
  // still writes (a JUnit file) needs them, and a long run would otherwise
  // hold every step's. Without, the last reading alone stays.
  void setKeepDetail(bool keep) { keepDetail_ = keep; }

  // Opens channel 1 (if it is not open), runs the steps in order and closes
  // it. A failure of the channel gives the step under way the verdict
  // error and ends the run, as does a stop (aborted); a failed step ends it
  // where its rules say stop. A step that fails or errs runs again while
  // its retry rule allows, after an error on the channel opened afresh.
  // Nothing is thrown but what is not a Failure.
  RunResult run(const std::vector<PlannedStep>& steps);

 private:
  Verdict runAttempts(const PlannedStep& step, RunResult& result);
  StepRecord attemptStep(const PlannedStep& step, int attempt, std::optional<Failure>& failed);
  void runStep(const PlannedStep& step, StepRecord& record);
  void settle(DecadeLink& link, const StepRules& rules, StepRecord& record, double acknowledgedAt,
              bool judging);
  StepReading query(DecadeLink& link, StepRecord& record, double stepStart, double acknowledgedAt);
  void progress(const StepRecord& record) const;
  void checkStop() const;

  SerialChannel& channel_;
  PlanClock clock_;
  const RunStop& stop_;
  StepRecordSink stepSink_;
  StepRecordSink progressSink_;
  bool keepDetail_ = true;
  // The reading the unit showed last in this run, from which the next
  // step's first move is seen.
  std::optional<std::string> lastReading_;
  // The run's own: its texts never touch another thread's storage, and a
  // reply that never ends exhausts this run's alone (failure 14).
  TextStorage texts_{kTextStorageBytes};
};

}  // namespace mkq
