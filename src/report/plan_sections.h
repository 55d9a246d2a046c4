// The report page's parts that only a run of a test plan has: the verdicts
// at the top, the plan and its properties, the steps to look at, the
// figures per setpoint over the repeats and the ways the motor came, and
// the table of steps with every attempt.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/markup_writer.h"
#include "report/cycle_log_reader.h"
#include "report/report_summary.h"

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
  // Where the motor came to it both ways: the mean deviation coming down
  // minus that coming up. Play in the drive (backlash) shows as twice its
  // size. The way is the step's direction where the log has it, else the
  // way of its sweep.
  std::optional<double> upDown;
};

// The figures per setpoint as they grow, a step at a time: sums and counts,
// and a number per step for the settle times' median. Of a plan that sends
// more setpoints than a table can hold, the first kMostSetpoints are
// figured and the steps at the rest counted.
class SetpointTally {
 public:
  static constexpr std::size_t kMostSetpoints = 1000;

  void add(const LoggedStep& step);
  std::vector<SetpointFigures> figures() const;
  // The steps at setpoints past the first kMostSetpoints.
  std::size_t stepsLeftOut() const { return stepsLeftOut_; }

 private:
  struct Group {
    SetpointFigures figures;
    long double sum = 0, squares = 0;  // of the deviations, exact for any the unit can show
    double upSum = 0, downSum = 0;
    std::size_t ups = 0, downs = 0;
    MedianSample settle;
  };
  std::vector<Group> groups_;
  std::map<std::pair<int, std::string>, std::size_t> index_;
  std::size_t stepsLeftOut_ = 0;
};

std::vector<SetpointFigures> setpointFigures(const LoggedRun& run);

struct RunDigest;
struct StepRow;
class LogDigest;

// "PASS", "CONTRADICTION", "NONE RECORDED": a verdict as the page says it.
std::string verdictWord(std::string_view verdict);
// Its class in the page's style.
std::string verdictClass(std::string_view verdict);
// How many of a run's steps had each verdict, and why it ended where that
// is not plain: "12 of 12 steps run: 10 pass, 1 marginal, 1 fail".
std::string stepsText(const RunDigest& run);
// "unit 2" for a run of one of several units, else nothing.
std::string unitName(const RunDigest& run);
// A device's name in a cell of a table, never broken across lines: a long
// one shortened in the middle, the whole name in its title.
void writeDeviceCell(MarkupWriter& page, const std::string& device);
// "serial A17, station bay-3": a unit's identity in a line.
std::string identityText(const RunDigest& run);
// "run-3": the anchor of a run's section, by its number from 1.
std::string runAnchor(std::size_t runNumber);

// The verdict of every plan's run in the log, worst first in a line of its
// own, then a row for each run on a unit alone and each bench; nothing when
// the log holds no plan's run.
void writeVerdicts(MarkupWriter& page, const LogDigest& digest);
// The head of a plan's run: its verdict, the plan, its unit and its properties.
void writePlanHead(MarkupWriter& page, const RunDigest& run, std::size_t runNumber);
// The steps that did not pass, or passed only on a retry, ahead of the charts.
void writeStepsToLookAt(MarkupWriter& page, const RunDigest& run, std::size_t runNumber);
// The figures per setpoint and the table of steps.
void writePlanSteps(MarkupWriter& page, const RunDigest& run, std::size_t runNumber);

}  // namespace mkq::report
