// One unit's run of a plan, start to end on the calling thread: its own
// channel, clock and runner, whatever goes wrong ending as the run's error
// with the port given back. Plan mode runs one unit this way, or several
// at once, each on a thread of its own.
#pragma once

#include <string>
#include <vector>

#include "cycle/plan_run.h"
#include "cycle/step_record.h"
#include "cycle/test_plan.h"

namespace mkq {

class RunStop;
class WireTrace;

struct UnitRunSinks {
  StepRecordSink step;      // each step once it is done
  StepRecordSink progress;  // the step under way, after each thing it received
  // Whether the result keeps the steps' readings and frames for the end
  // (PlanRun::setKeepDetail): only a JUnit file needs them.
  bool keepDetail = true;
};

// Runs `steps` on the unit at `device` (a local port or an rfc2217:// URL)
// and returns the result. A failure of the channel is the run's error, as
// PlanRun has it; so is anything else thrown (no memory for a record is
// failure 7), with the channel closed. `trace` (may be null) records the
// line; the sinks are called on this thread.
RunResult runOnUnit(const std::string& device, WireTrace* trace, const RunStop& stop,
                    const std::vector<PlannedStep>& steps, const UnitRunSinks& sinks);

// The result of a run that could not even begin (no thread for it): an
// error with `failure`, every step not run.
RunResult unitNotRun(const std::vector<PlannedStep>& steps, const Failure& failure);

// The English line of the failure that ended `result` (which has one),
// without the program's name: as failureLine() says it, or for a run that
// ended before it had a step, "failure 7 (out of memory): DEVICE: the
// unit's run could not start: REASON".
std::string unitFailureLine(const RunResult& result, const std::string& device);

}  // namespace mkq
