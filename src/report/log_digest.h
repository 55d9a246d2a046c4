// LogDigest: what the report page needs of a log, gathered record by record
// as the log streams past, so that what it holds grows with the runs and
// the setpoints, not with the cycles: of each run its heading, its counts,
// its chart and the rows of its tables worth printing; of the whole log the
// summary and the lines that could not be read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "report/cycle_chart.h"
#include "report/cycle_log_reader.h"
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
    } else if (!all_.empty()) {
      all_ = {};  // too long to print whole: the ends and the marked rows stand for it
    }
    if (first_.size() < kEnds) first_.push_back({place, row});
    last_.push_back({place, row});
    if (last_.size() > kEnds) last_.pop_front();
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

 private:
  std::size_t count_ = 0, marked_ = 0, lookFirstCount_ = 0;
  std::vector<Entry> all_;  // while there are at most kWhole
  std::vector<Entry> first_, lookFirst_, aside_;
  std::deque<Entry> last_;
};

// What the page needs of one run.
struct RunDigest {
  std::string id;
  bool started = false;  // its start object was read
  std::string time;
  std::string device;  // the bytes of the device's name
  std::string version;
  std::optional<LoggedPlan> plan;
  std::optional<LoggedUnit> unit;
  std::optional<LoggedEnd> end;

  // Its cycles (a plan's run: each step as the cycle it was): a cycle to
  // look at first was refused or carried a fault letter; one aside has a
  // reading that differs from its setpoint.
  KeptRows<LoggedCycle> cycles;
  CycleChart chart;
  // A plan's run: its steps (aside: any verdict but pass), their verdicts
  // counted, and the figures per setpoint.
  KeptRows<LoggedStep> steps;
  std::map<std::string, std::size_t> verdicts;
  SetpointTally setpoints;
};

class LogDigest {
 public:
  static constexpr std::size_t kMostProblems = 200;  // named on the page; standard error has every one

  void add(const LogRecord& record);
  void add(const LogProblem& problem);

  // Every record of a log read whole.
  static LogDigest of(const CycleLogContents& contents);

  const std::vector<RunDigest>& runs() const { return runs_; }
  ReportSummary summary() const;
  // The first kMostProblems problems, and how many there were.
  const std::vector<LogProblem>& problems() const { return problems_; }
  std::size_t problemCount() const { return problemCount_; }

 private:
  RunDigest& runNamed(const std::string& id);

  std::vector<RunDigest> runs_;  // in the order their first line appears
  std::map<std::string, std::size_t> index_;
  SummaryTally summary_;
  std::vector<LogProblem> problems_;
  std::size_t problemCount_ = 0;
};

}  // namespace mkq::report
