// PlanLines: the texts a run of a plan shows: one line per step as it
// completes, the run's verdict line, the progress line of the step under
// way, and where in the plan a step came from, which the JUnit file uses
// too. UTF-8; the unit's bytes made visible, the German failure texts
// converted.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/verdict.h"
#include "cycle/plan_run.h"
#include "cycle/step_record.h"

namespace mkq {

class PlanLines {
 public:
  // "step  3/12  setpoint 000300  reading 000303  deviation +3  settle -  FAIL  out of tolerance ..."
  static std::string stepLine(const StepRecord& record, std::size_t planned);
  // "verdict FAIL: acceptance, 12 of 12 steps run: 10 pass, 1 marginal, 1 fail"; the
  // steps that passed only on a retry named after the counts.
  static std::string runLine(std::string_view planName, const RunResult& result);
  // "10 pass, 1 marginal, 1 fail, 0 error", and ", 2 aborted" where any
  // was: steps or units counted by verdict, in the order of Verdict.
  static std::string verdictCounts(const std::array<std::size_t, kVerdictCount>& counts);
  // The steps of a run by verdict, each by its last attempt, in the order
  // of Verdict.
  static std::array<std::size_t, kVerdictCount> stepVerdicts(const RunResult& result);
  // "2 steps passed only on a retry (steps 3, 7)", or empty where none did.
  static std::string passedOnRetry(const RunResult& result);
  // "step  3/12  setpoint 000300  reading 000287 after 1400 ms": while the
  // step is under way, for a terminal to show in place.
  static std::string progressLine(const StepRecord& record, std::size_t planned);

  // The step where the plan has it: "step 2, sweep up, repeat 1".
  static std::string origin(const PlannedStep& step);
};

}  // namespace mkq
