#include "plan/plan_session.h"

#include <cerrno>
#include <new>

#include <unistd.h>

#include "common/failure_explanation.h"
#include "common/file_replace.h"
#include "common/program_name.h"
#include "common/uuid.h"
#include "common/visible_bytes.h"
#include "common/write_all.h"
#include "cycle/run_stop.h"
#include "plan/bench_lines.h"
#include "plan/bench_run.h"
#include "plan/junit_report.h"
#include "plan/plan_lines.h"
#include "plan/stop_signals.h"
#include "plan/unit_identity.h"
#include "plan/unit_run.h"

namespace mkq {
namespace {

constexpr const char* kVersion = MKQ_VERSION;
constexpr const char* kNotComplete = "; the records are not complete";
constexpr const char* kMarginalFails = "; marginal counts as a failure (--marginal-fails)";

// Two units' suites never share a name: a unit whose serial is another's
// place ("unit 2"), or that differs from another's only in a dot, is told
// apart by its place.
void nameUnitsApart(std::vector<JUnitSuite>& suites) {
  for (std::size_t unit = 0; unit < suites.size(); ++unit)
    if (suites[unit].unit.empty()) suites[unit].unit = "unit " + std::to_string(unit + 1);
  for (std::size_t unit = 0; unit < suites.size(); ++unit) {
    const std::string name = JUnitReport::suiteName(suites[unit].plan, suites[unit].unit);
    for (std::size_t other = 0; other < suites.size(); ++other) {
      if (other == unit || JUnitReport::suiteName(suites[other].plan, suites[other].unit) != name) continue;
      suites[unit].unit += " (unit " + std::to_string(unit + 1) + ")";
      break;
    }
  }
}

// One line, its names (a file's, a device's) as visible text.
void sayOnStandardError(const std::string& text) { writeAll(STDERR_FILENO, visibleText(text) + "\n"); }

}  // namespace

PlanSession::PlanSession(PlanSettings settings, const PlanFile& plan, RecordFiles& files,
                         std::vector<std::string> devices)
    : settings_(std::move(settings)), plan_(plan), files_(files), devices_(std::move(devices)) {
  // Ids that no other run shares, wherever its records meet this one's.
  if (!alone()) bench_ = randomUuid();
  for (std::size_t unit = 0; unit < devices_.size(); ++unit) {
    KeyValues identity = unit < settings_.identities.size() ? settings_.identities[unit] : KeyValues{};
    if (identity.empty() || identity.front().first != kStationKey)
      identity.insert(identity.begin(), {std::string(kStationKey), hostName()});
    units_.push_back(PlanUnit{randomUuid(), std::move(identity)});
  }
}

Verdict PlanSession::gated(Verdict verdict) const {
  return settings_.junit.marginalFails && verdict == Verdict::marginal ? Verdict::fail : verdict;
}

PlanStart PlanSession::planStart() const {
  return PlanStart{plan_.plan.name, settings_.planFile, plan_.sha256, planned(), settings_.meta, units_,
                   bench_};
}

int PlanSession::run() {
  try {
    return runAndKeep();
  } catch (const std::bad_alloc&) {
    // Past the units' runs nothing is left to give up but the records: the
    // lines said so far stand, and the status says that the rest is lost.
    writeAll(STDERR_FILENO,
             std::string_view("807qmk: failure 7 (out of memory): no memory was left to end the "
                              "run; its records are not complete\n"));
    return exitStatusOf(Verdict::error, 0);
  }
}

int PlanSession::runAndKeep() {
  if (std::optional<Failure> notBegun = beginRecords()) return endUnbegun(*notBegun);
  std::vector<RunResult> results = runUnits();
  // The records, each whole or not at all: a lost one turns the verdict
  // into an error, as a lost result is never a pass.
  const Kept kept = keepRecords(results);
  showEnd(endLines(results, kept));
  tellStandardError(results, kept);
  Verdict worst = Verdict::pass;
  for (Verdict verdict : kept.verdicts) worst = worse(worst, gated(verdict));
  int signal = 0;
  for (const RunResult& result : results)
    if (signal == 0) signal = result.signal;
  return exitStatusOf(worst, signal);
}

std::optional<Failure> PlanSession::beginRecords() {
  WireTrace* trace = files_.trace.get();
  CycleLog* log = files_.log.get();
  const PlanStart start = planStart();
  // A unit alone has a run of its own in the log, as the dialogue has;
  // several are the runs of one bench.
  bool logWriting = !log || (alone() ? log->startedPlan(devices_.front(), kVersion, start)
                                     : log->startedUnits(kVersion, start, devices_));
  int logError = errno;
  for (const PlanListener& listener : listeners_)
    if (listener.started) listener.started(start, devices_);
  // The writers' threads, as any resource the run cannot get: without one
  // the run cannot keep its records as it goes, so it does not begin, and
  // a lost result is never a pass.
  bool traceWriting = !trace || trace->start();
  if (logWriting && traceWriting) return std::nullopt;
  return Failure(FailureNumber::outOfMemory, locationOf(Module::runtime, __FILE__, __LINE__),
                 {.systemError = logWriting ? errno : logError});
}

int PlanSession::endUnbegun(const Failure& failure) {
  const std::string unstored = listenersTrouble();
  for (std::size_t unit = 0; unit < devices_.size(); ++unit)
    recordEnd(unit, PlanEnd{Verdict::error, 0, planned(), failure, 0, {}, unstored});
  const std::string traceGivenUp = files_.trace ? files_.trace->finish() : std::string();
  const std::string logGivenUp = files_.log ? files_.log->finish() : std::string();
  writeAll(STDERR_FILENO, givenUpText(files_, traceGivenUp, logGivenUp));
  writeAll(STDERR_FILENO, failureExplanation(kProgramName, failure, devices_.front()));
  return exitStatusOf(Verdict::error, 0);
}

std::vector<RunResult> PlanSession::runUnits() {
  if (alone()) {
    stepLines_.emplace();
    RunStop stop;
    return {runAlone(stop)};
  }
  benchScreen_.emplace(devices_, planned(), STDOUT_FILENO);
  RunStop stop;
  return runBench(stop);
}

RunResult PlanSession::runAlone(RunStop& stop) {
  RunResult result;
  {
    StopSignals signals(stop);
    UnitRunSinks sinks;
    sinks.step = [this](const StepRecord& record) {
      recordStep(0, record);
      stepLines_->line(PlanLines::stepLine(record, planned()));
    };
    sinks.progress = [this](const StepRecord& record) {
      stepLines_->progress(PlanLines::progressLine(record, planned()));
    };
    sinks.keepDetail = !settings_.junitFile.empty();
    result = runOnUnit(devices_.front(), files_.trace.get(), stop, plan_.steps, sinks);
  }
  stepLines_->clearProgress();
  return result;
}

std::vector<RunResult> PlanSession::runBench(RunStop& stop) {
  StopSignals signals(stop);
  BenchRun bench(devices_, plan_.steps, stop);
  bench.setTrace(files_.trace.get());
  bench.setKeepDetail(!settings_.junitFile.empty());
  bench.setStepSink([this](std::size_t unit, const StepRecord& record) {
    recordStep(unit, record);
    benchScreen_->stepDone(unit, record);
  });
  bench.setProgressSink(
      [this](std::size_t unit, const StepRecord& record) { benchScreen_->progress(unit, record); });
  bench.setDoneSink(
      [this](std::size_t unit, const RunResult& result) { benchScreen_->unitDone(unit, result); });
  bench.start();
  benchScreen_->showUntilDone();
  return bench.finish();
}

PlanSession::Kept PlanSession::keepRecords(const std::vector<RunResult>& results) {
  Kept kept;
  kept.junitLost = writeJUnit(results);
  kept.verdicts.reserve(results.size());
  for (const RunResult& result : results)
    kept.verdicts.push_back(withRecords(result.verdict, kept.junitLost.empty()));
  const std::string unstored = listenersTrouble();
  for (std::size_t unit = 0; unit < results.size(); ++unit) {
    const RunResult& result = results[unit];
    recordEnd(unit, PlanEnd{kept.verdicts[unit], result.stepsRun(), planned(), result.failure, result.signal,
                            kept.junitLost, unstored});
  }
  if (files_.log) kept.logLost = files_.log->finish();
  for (Verdict& verdict : kept.verdicts) verdict = withRecords(verdict, kept.logLost.empty());
  return kept;
}

// The JUnit file, whole or not at all: an empty text, or why it was lost.
// A suite per unit, named by the plan and the unit as the next run names
// it too (its serial, or its place); the device, the run's id and the
// unit's keys among the properties.
std::string PlanSession::writeJUnit(const std::vector<RunResult>& results) const {
  if (settings_.junitFile.empty()) return {};
  std::string why;
  bool shortage = false;
  try {
    std::vector<JUnitSuite> suites;
    for (std::size_t unit = 0; unit < results.size(); ++unit) {
      const PlanUnit& mine = units_[unit];
      JUnitSuite suite;
      suite.plan = plan_.plan.name;
      suite.device = devices_[unit];
      suite.planned = &plan_.steps;
      suite.result = &results[unit];
      suite.properties = {{"device", devices_[unit]}};
      if (!alone()) suite.properties.emplace_back("unit", std::to_string(unit + 1));
      suite.properties.insert(suite.properties.end(), {{"run", mine.run}});
      if (!alone()) suite.properties.emplace_back("bench", bench_);
      suite.properties.insert(
          suite.properties.end(),
          {{"version", kVersion}, {"plan", settings_.planFile}, {"plan_sha256", plan_.sha256}});
      for (const auto& [key, value] : mine.identity) {
        if (key == kStationKey) suite.hostname = value;
        if (key == kSerialKey) suite.unit = value;
      }
      suite.properties.insert(suite.properties.end(), mine.identity.begin(), mine.identity.end());
      suite.properties.insert(suite.properties.end(), settings_.meta.begin(), settings_.meta.end());
      suites.push_back(std::move(suite));
    }
    nameUnitsApart(suites);
    why = JUnitReport::write(settings_.junitFile, plan_.plan.name, suites, settings_.junit);
  } catch (const std::bad_alloc&) {
    why = "no memory for the document";
    shortage = true;
  }
  if (why.empty()) return {};
  // An earlier run's file must not pass for this run's: CI reads whatever
  // stands at the path, and this line may never reach anyone.
  std::string lost = "the JUnit file " + settings_.junitFile + " could not be written: " + why;
  switch (removeReplaced(settings_.junitFile)) {
    case Removal::nothingThere:
      break;
    case Removal::removed:
      lost += "; the earlier file there was removed, so that it cannot pass for this run's";
      break;
    case Removal::kept:
      lost += "; the file there is an earlier run's, not this one's: remove it";
      break;
  }
  if (shortage) lost = "failure 7 (out of memory): " + lost;
  return lost;
}

// One unit's verdict line; for several, the table and the bench's verdict.
std::vector<std::string> PlanSession::endLines(std::vector<RunResult>& results, const Kept& kept) const {
  if (alone()) {
    RunResult& result = results.front();
    const Verdict judged = result.verdict;
    result.verdict = gated(kept.verdicts.front());
    std::string line = PlanLines::runLine(plan_.plan.name, result);
    if (result.verdict != gated(judged)) line += kNotComplete;
    if (gated(judged) != judged) line += kMarginalFails;
    return {line};
  }
  Verdict bench = Verdict::pass;
  bool marginalFailed = false;
  std::vector<UnitOutcome> outcomes;
  for (std::size_t unit = 0; unit < devices_.size(); ++unit) {
    const Verdict verdict = gated(kept.verdicts[unit]);
    marginalFailed = marginalFailed || verdict != kept.verdicts[unit];
    bench = worse(bench, verdict);
    outcomes.push_back(UnitOutcome{devices_[unit], &results[unit], verdict});
  }
  std::vector<std::string> lines = BenchLines::table(outcomes, planned());
  std::string verdictLine = BenchLines::verdictLine(plan_.plan.name, outcomes, bench);
  if (!kept.junitLost.empty() || !kept.logLost.empty()) verdictLine += kNotComplete;
  if (marginalFailed) verdictLine += kMarginalFails;
  lines.push_back(verdictLine);
  return lines;
}

void PlanSession::showEnd(const std::vector<std::string>& lines) {
  if (stepLines_) {
    for (const std::string& line : lines) stepLines_->line(line);
  } else {
    benchScreen_->showEnd(lines);
  }
}

void PlanSession::tellStandardError(const std::vector<RunResult>& results, const Kept& kept) {
  const std::string name = kProgramName;
  if (!kept.junitLost.empty()) sayOnStandardError(name + ": " + kept.junitLost);
  writeAll(STDERR_FILENO,
           givenUpText(files_, files_.trace ? files_.trace->finish() : std::string(), kept.logLost));
  for (std::size_t unit = 0; unit < results.size(); ++unit) {
    if (!results[unit].failure) continue;
    try {
      const std::string who = alone() ? name : name + ": unit " + std::to_string(unit + 1);
      writeAll(STDERR_FILENO, who + ": " + unitFailureLine(results[unit], devices_[unit]) + "\n");
    } catch (...) {
      // No memory for the line: the verdict line or the table has said the failure.
    }
  }
}

std::string PlanSession::listenersTrouble() const {
  std::string troubles;
  for (const PlanListener& listener : listeners_) {
    const std::string trouble = listener.trouble ? listener.trouble() : std::string();
    if (trouble.empty()) continue;
    if (!troubles.empty()) troubles += "; ";
    troubles += trouble;
  }
  return troubles;
}

void PlanSession::recordStep(std::size_t unit, const StepRecord& record) {
  if (files_.log) files_.log->step(unit, record);
  for (const PlanListener& listener : listeners_)
    if (listener.step) listener.step(unit, record);
}

void PlanSession::recordEnd(std::size_t unit, const PlanEnd& end) {
  if (files_.log) files_.log->endedPlan(unit, end);
  for (const PlanListener& listener : listeners_)
    if (listener.ended) listener.ended(unit, end);
}

}  // namespace mkq
