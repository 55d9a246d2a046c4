// LogDigest: what the report page needs of a log, gathered record by record
// as the log streams past, so that what it holds grows with the runs and
// the setpoints, not with the cycles: of each run its heading, its counts
// and verdicts; of a few runs (the worst, then the latest) their charts and
// the rows of their tables worth printing; of each bench its units' figures
// side by side; of the whole log the summary, the lines that could not be
// read and what its runs contradict.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/cycle_chart.h"
#include "report/cycle_log_reader.h"
#include "report/deviation_chart.h"
#include "report/plan_sections.h"
#include "report/report_summary.h"

namespace mkq::report {

// The rows of a table that are worth printing: every one while the table
// is short; past that the first and the last ones, and the marked ones (of
// each mark the first kMostMarked).
template <typename Row>
class KeptRows {
 public:
  static constexpr std::size_t kWhole = 1000;  // a table this long is printed whole
  static constexpr std::size_t kEnds = 100;    // past that, this many at either end
  static constexpr std::size_t kMostMarked = 1000;

  enum class Mark { none, aside, lookFirst };  // lookFirst rows are also aside
  struct Entry {
    std::size_t place;  // from 0, in the order the rows came
    Row row;
  };

  void add(const Row& row, Mark mark) {
    const std::size_t place = count_++;
    if (count_ <= kWhole) {
      all_.push_back({place, row});
    } else {
      // Too long to print whole: the ends and the marked rows stand for it.
      if (!all_.empty()) endsOfAll();
      last_.push_back({place, row});
      last_.pop_front();
    }
    if (mark == Mark::none) return;
    ++marked_;
    if (mark == Mark::lookFirst) {
      ++lookFirstCount_;
      if (lookFirst_.size() < kMostMarked) lookFirst_.push_back({place, row});
    } else if (aside_.size() < kMostMarked) {
      aside_.push_back({place, row});
    }
  }

  std::size_t count() const { return count_; }
  bool whole() const { return count_ <= kWhole; }
  std::size_t markedCount() const { return marked_; }  // of either mark
  // The rows to print, in their order: all of them, or the ends and the marked ones.
  std::vector<const Entry*> rows() const {
    std::vector<const Entry*> rows;
    if (whole()) {
      for (const Entry& entry : all_) rows.push_back(&entry);
      return rows;
    }
    for (const auto* kept : {&first_, &lookFirst_, &aside_})
      for (const Entry& entry : *kept) rows.push_back(&entry);
    for (const Entry& entry : last_) rows.push_back(&entry);
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Entry* a, const Entry* b) { return a->place < b->place; });
    rows.erase(std::unique(rows.begin(), rows.end(),
                           [](const Entry* a, const Entry* b) { return a->place == b->place; }),
               rows.end());
    return rows;
  }
  // The rows marked to look at first (the first kMostMarked), and how many were.
  const std::vector<Entry>& lookFirst() const { return lookFirst_; }
  std::size_t lookFirstCount() const { return lookFirstCount_; }
  // Each row kept, wherever it is kept, to change what it holds.
  template <typename Change>
  void forEachKept(Change change) {
    for (auto* kept : {&all_, &first_, &lookFirst_, &aside_})
      for (Entry& entry : *kept) change(entry.row);
    for (Entry& entry : last_) change(entry.row);
  }

 private:
  // While the table is whole its ends are in all_; past that, kept apart.
  void endsOfAll() {
    first_.assign(all_.begin(), all_.begin() + kEnds);
    last_.assign(all_.end() - kEnds, all_.end());
    all_ = {};
  }

  std::size_t count_ = 0, marked_ = 0, lookFirstCount_ = 0;
  std::vector<Entry> all_;    // while there are at most kWhole
  std::vector<Entry> first_;  // past that, the first kEnds
  std::vector<Entry> lookFirst_, aside_;
  std::deque<Entry> last_;
};

// Of `count` rows held whole, those worth printing by the same rule: all of
// them up to KeptRows' kWhole; past that the first and the last kEnds and
// the first kMostMarked of those `marked`. Their places, in order.
std::vector<std::size_t> placesWorthPrinting(std::size_t count,
                                             const std::function<bool(std::size_t)>& marked);

// One attempt of a plan's step as its table shows it: which of how many it
// was. A step that was not retried is one attempt, its last.
struct StepRow {
  LoggedStep step;
  std::size_t attempts = 1;
  bool last = true;     // its verdict is the step's
  bool lookAt = false;  // the step did not pass, was marginal or retried
};

// What a run shows in a section of its own: its charts and the rows of its
// tables worth printing.
struct RunDetail {
  // A table of steps of this many rows opens every row to its readings; a
  // longer one only the rows to look at, so that neither the page nor the
  // memory grows with the readings of steps that passed. The others keep
  // none.
  static constexpr std::size_t kMostRowsDetailed = 200;

  // A dialogue's cycles: one to look at first was refused or carried a
  // fault letter; one aside has a reading that differs from its setpoint.
  KeptRows<LoggedCycle> cycles;
  CycleChart chart;  // a plan's run: a column for each attempt
  // A plan's run: every attempt of its steps (to look at first: a verdict
  // worse than marginal, or a retry; aside: marginal), and the deviation
  // of each step.
  KeptRows<StepRow> steps;
  DeviationChart deviations;
};

// What the page needs of one run.
struct RunDigest {
  std::string id;
  bool started = false;  // its start object was read
  int format = 0;        // as its start gives it
  std::string time;
  std::string device;  // the bytes of the device's name
  std::string version;
  std::optional<LoggedPlan> plan;
  LoggedPairs identity;  // the unit's own keys (format 3)
  std::optional<LoggedUnit> unit;
  std::optional<LoggedEnd> end;

  // Counted as its records come: cycles (a plan's attempts), steps (a
  // retried step once, with the verdict of its last attempt), and of a
  // plan's steps the retried ones and those that passed only on a retry.
  std::size_t cycles = 0;
  std::size_t steps = 0;
  std::size_t retried = 0, passedOnRetry = 0;
  std::map<std::string, std::size_t> verdicts;
  // The deviation furthest from 0 of the steps the unit acknowledged, and where.
  std::optional<long long> worstDeviation;
  std::string worstSetpoint;
  // What the run's records say against each other (its end's verdict over
  // failing steps, a count that is not the log's), once it is read.
  std::vector<std::string> contradictions;
  bool contradictsVerdict = false;

  // The figures per setpoint: kept while the run goes on, and for a run
  // shown in full; of any other its bench keeps what it compares.
  std::unique_ptr<SetpointTally> setpoints;
  // Its section's charts and rows; none for a run folded into the tables.
  std::unique_ptr<RunDetail> detail;

  // The step under way: its attempts so far, until the next step or the
  // end shows it is done (a retried step has a record for each attempt).
  std::vector<LoggedStep> attempts;
  std::size_t attemptsLeftOut = 0;
  bool done = false;  // its end was read, or the log ended
};

// The figures a bench compares, per setpoint, of each of its units: the
// mean deviation and the median settle time.
struct BenchUnitFigures {
  std::size_t run = 0;  // its place in the digest's runs
  std::optional<double> mean, settleMedian;
};

struct BenchSetpoint {
  int planStep = 0;
  std::string setpoint;
  std::vector<BenchUnitFigures> units;  // in the order their runs were done
};

// The units a plan ran on together, and what the page compares of them.
struct BenchDigest {
  static constexpr std::size_t kMostComparedUnits = 64;

  std::string id;
  std::vector<std::size_t> runs;  // its units' runs, as the log first names them
  bool compared = false;          // its figures per setpoint are kept (the first benches')
  std::vector<BenchSetpoint> setpoints;
  std::map<std::pair<int, std::string>, std::size_t> index;
  std::size_t unitsCompared = 0;
  std::size_t setpointsLeftOut = 0;  // steps at setpoints past the first SetpointTally::kMostSetpoints
};

class LogDigest {
 public:
  static constexpr std::size_t kMostProblems = 200;  // named on the page; standard error has every one
  // Runs shown in a section of their own: the worst, then the latest.
  static constexpr std::size_t kMostRunSections = 6;
  // Runs whose charts and rows are gathered at once while they go on: as
  // many as a bench has units at most, which run side by side, so that the
  // worst of them can keep its section. One that starts beyond them is folded.
  static constexpr std::size_t kMostOpenDetails = 64;
  // Benches whose units' figures are compared setpoint by setpoint.
  static constexpr std::size_t kMostComparedBenches = 8;

  void add(const LogRecord& record);
  void add(const LogProblem& problem);
  // After the last record: the runs that did not end are done with, and
  // what their records contradict named. Later calls do nothing.
  void finish();

  // Every record of a log read whole.
  static LogDigest of(const CycleLogContents& contents);

  const std::vector<RunDigest>& runs() const { return runs_; }
  const std::vector<BenchDigest>& benches() const { return benches_; }
  // The bench a run of one of several units belongs to.
  const BenchDigest* benchOf(const RunDigest& run) const;
  ReportSummary summary() const;
  // The first kMostProblems problems, and how many there were.
  const std::vector<LogProblem>& problems() const { return problems_; }
  std::size_t problemCount() const { return problemCount_; }
  // What the runs contradict, run by run, once finished: "run 3 (...): ...".
  const std::vector<std::string>& contradictions() const { return contradictions_; }
  // How many runs are folded into the tables, without a section of their own.
  std::size_t foldedRuns() const;

 private:
  RunDigest& runNamed(const std::string& id);
  void start(RunDigest& run, const LogRecord& record);
  void addCycle(RunDigest& run, const LoggedCycle& cycle, bool planStep);
  void addStep(RunDigest& run, const LoggedStep& step);
  void finishStep(RunDigest& run);
  void commitStep(RunDigest& run, std::vector<LoggedStep>& attempts);
  void finishRun(std::size_t place);
  void compareInBench(std::size_t place);
  void keepTheWorstSections();
  void judge(std::size_t place);

  std::vector<RunDigest> runs_;  // in the order their first line appears
  std::map<std::string, std::size_t> index_;
  std::vector<BenchDigest> benches_;
  std::map<std::string, std::size_t> benchIndex_;
  std::vector<std::size_t> detailedDone_;  // runs done that keep their sections
  std::size_t openDetails_ = 0;            // runs going on that gather theirs
  SummaryTally summary_;
  std::vector<LogProblem> problems_;
  std::size_t problemCount_ = 0;
  std::vector<std::string> contradictions_;
  bool finished_ = false;
};

// A run's verdict as the page shows it: the end's, "contradiction" where its
// steps contradict it, empty where none was recorded.
std::string shownVerdict(const RunDigest& run);
// How bad that is, for the order of the worst: an unknown verdict, none or
// a contradiction as bad as an error (a lost result is never a pass).
std::size_t verdictRank(std::string_view verdict);

}  // namespace mkq::report
