/*
 * Folds log records into one digest per run and one summary of the whole log. add() finds the run
 * by its id, making it on first sight, and folds the record in by its kind; a step first goes the
 * way of a plain cycle, then into the tallies kept for a plan. of() replays a log already read
 * whole as the same records. Records must come in log order, since runs and kept rows take their
 * places as they arrive.
 */
#include "report/log_digest.h"

namespace mkq::report {

RunDigest& LogDigest::runNamed(const std::string& id) {
  // The index is taken before the run is appended, so it is the place the new run gets: the third
  // id finds a size of 2 and lands in runs_[2]. The returned reference holds only until another
  // new run makes runs_ grow.
  auto [at, added] = index_.try_emplace(id, runs_.size());
  if (added) {
    runs_.emplace_back();
    runs_.back().id = id;
    summary_.addRun();
  }
  return runs_[at->second];
}

void LogDigest::add(const LogRecord& record) {
  RunDigest& run = runNamed(record.run);
  if (record.unit) run.unit = record.unit;
  // Any record may name the device while none is known; a start record then overwrites it.
  if (run.device.empty()) run.device = record.device;
  using Mark = KeptRows<LoggedCycle>::Mark;
  auto addCycle = [&](const LoggedCycle& cycle, std::optional<double> tolerance) {
    summary_.add(cycle);
    run.chart.add(cycle, tolerance);
    Mark mark = Mark::none;
    // A refused cycle whose reading also differs is marked once, as lookFirst.
    if (!cycle.acknowledged || statusClassOf(cycle.statusLetter) != "Z")
      mark = Mark::lookFirst;
    else if (readingDiffers(cycle))
      mark = Mark::aside;
    run.cycles.add(cycle, mark);
  };
  switch (record.kind) {
    case LogRecord::Kind::start:
      run.started = true;
      run.time = record.start.time;
      run.version = record.start.version;
      run.device = record.start.device;
      run.plan = record.start.plan;
      break;
    case LogRecord::Kind::cycle:
      addCycle(record.cycle, std::nullopt);
      break;
    case LogRecord::Kind::step:
      addCycle(record.cycle, record.step.tolerance);
      run.steps.add(record.step, record.step.verdict == "pass" ? KeptRows<LoggedStep>::Mark::none
                                                               : KeptRows<LoggedStep>::Mark::aside);
      ++run.verdicts[record.step.verdict];
      run.setpoints.add(record.step);
      break;
    case LogRecord::Kind::end:
      run.end = record.end;
      break;
  }
}

void LogDigest::add(const LogProblem& problem) {
  ++problemCount_;
  if (problems_.size() < kMostProblems) problems_.push_back(problem);
}

LogDigest LogDigest::of(const CycleLogContents& contents) {
  LogDigest digest;
  for (const LogProblem& problem : contents.problems) digest.add(problem);
  for (const LoggedRun& run : contents.runs) {
    LogRecord record;
    record.run = run.id;
    record.unit = run.unit;
    record.device = run.device;
    if (run.started) {
      record.kind = LogRecord::Kind::start;
      record.start = {run.time, run.device, run.version, run.plan};
      digest.add(record);
    } else {
      // A run whose start was not read still gets its entry here, even with no cycle and no end to
      // add.
      RunDigest& named = digest.runNamed(run.id);
      named.device = run.device;
      named.unit = run.unit;
    }
    // A plan's run has a step for each of its cycles, in the same order.
    const bool steps = run.plan && run.steps.size() == run.cycles.size();
    for (std::size_t i = 0; i < run.cycles.size(); ++i) {
      record.kind = steps ? LogRecord::Kind::step : LogRecord::Kind::cycle;
      record.cycle = run.cycles[i];
      if (steps) record.step = run.steps[i];
      digest.add(record);
    }
    if (run.end) {
      record.kind = LogRecord::Kind::end;
      record.end = *run.end;
      digest.add(record);
    }
  }
  return digest;
}

ReportSummary LogDigest::summary() const { return summary_.figures(); }

}  // namespace mkq::report
