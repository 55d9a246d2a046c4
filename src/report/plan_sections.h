// The report page's parts that only a run of a test plan has: the verdicts
// at the top, the plan and its properties, the figures per setpoint over
// the repeats and sweep passes, and the table of steps.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "report/cycle_log_reader.h"
#include "report/markup_writer.h"

namespace mkq::report {

// One setpoint of one [[step]] over all the times the run sent it; the
// figures are those of the times the unit acknowledged it.
struct SetpointFigures {
  int planStep = 0;
  std::string setpoint;        // the bytes sent
  std::size_t steps = 0;       // how many times it ran
  std::size_t deviations = 0;  // how many of them have a deviation (setpoint and reading numbers)
  std::optional<double> mean, standardDeviation;  // of the deviations (the sample's)
  std::optional<long long> worst;                 // the deviation furthest from 0
  std::size_t settled = 0;                        // steps with a settle time
  std::optional<double> settleMedian, settleWorst;
  // A sweep both ways: the mean deviation on the way down minus that on
  // the way up. Play in the drive (backlash) shows as twice its size.
  std::optional<double> upDown;
};

std::vector<SetpointFigures> setpointFigures(const LoggedRun& run);

// The verdict of every plan's run in the log, worst first in a line of
// its own; nothing when the log holds no plan's run.
void writeVerdicts(MarkupWriter& page, const CycleLogContents& contents);
// The head of a plan's run: its verdict, the plan and its properties.
void writePlanHead(MarkupWriter& page, const LoggedRun& run, std::size_t runNumber);
// The figures per setpoint and the table of steps.
void writePlanSteps(MarkupWriter& page, const LoggedRun& run, std::size_t runNumber);

}  // namespace mkq::report
