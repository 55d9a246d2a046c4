#include "plan/plan_session.h"

#include <cerrno>
#include <new>

#include <unistd.h>

#include "common/failure_explanation.h"
#include "common/program_name.h"
#include "common/write_all.h"
#include "cycle/run_stop.h"
#include "plan/bench_lines.h"
#include "plan/bench_run.h"
#include "plan/junit_report.h"
#include "plan/plan_lines.h"
#include "plan/stop_signals.h"
#include "plan/unit_run.h"

namespace mkq {
namespace {

constexpr const char* kVersion = MKQ_VERSION;
constexpr const char* kNotComplete = "; the records are not complete";

void sayOnStandardError(const std::string& text) { writeAll(STDERR_FILENO, text + "\n"); }

}  // namespace

PlanSession::PlanSession(PlanSettings settings, const PlanFile& plan, RecordFiles& files,
                         std::vector<std::string> devices)
    : settings_(std::move(settings)), plan_(plan), files_(files), devices_(std::move(devices)) {}

int PlanSession::run() {
  if (std::optional<Failure> notBegun = beginRecords()) return endUnbegun(*notBegun);
  std::vector<RunResult> results = runUnits();
  // The records, each whole or not at all: a lost one turns the verdict
  // into an error, as a lost result is never a pass.
  const Kept kept = keepRecords(results);
  showEnd(endLines(results, kept));
  tellStandardError(results, kept);
  Verdict worst = Verdict::pass;
  for (Verdict verdict : kept.verdicts) worst = worse(worst, verdict);
  int signal = 0;
  for (const RunResult& result : results)
    if (signal == 0) signal = result.signal;
  return exitStatusOf(worst, signal);
}

std::optional<Failure> PlanSession::beginRecords() {
  WireTrace* trace = files_.trace.get();
  CycleLog* log = files_.log.get();
  const PlanStart start{plan_.plan.name, settings_.planFile, plan_.sha256, planned(), settings_.meta};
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
    result = runOnUnit(devices_.front(), files_.trace.get(), stop, plan_.steps, sinks);
  }
  stepLines_->clearProgress();
  return result;
}

std::vector<RunResult> PlanSession::runBench(RunStop& stop) {
  StopSignals signals(stop);
  BenchRun bench(devices_, plan_.steps, stop);
  bench.setTrace(files_.trace.get());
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
    recordEnd(unit, PlanEnd{kept.verdicts[unit], result.steps.size(), planned(), result.failure,
                            result.signal, kept.junitLost, unstored});
  }
  if (files_.log) kept.logLost = files_.log->finish();
  for (Verdict& verdict : kept.verdicts) verdict = withRecords(verdict, kept.logLost.empty());
  return kept;
}

// The JUnit file, whole or not at all: an empty text, or why it was lost.
// A suite per unit: named by the plan alone for one unit, by the unit too
// for one of several, which also has its number among the properties.
std::string PlanSession::writeJUnit(const std::vector<RunResult>& results) const {
  if (settings_.junitFile.empty()) return {};
  std::string why;
  try {
    std::vector<JUnitSuite> suites;
    for (std::size_t unit = 0; unit < results.size(); ++unit) {
      const std::string& device = devices_[unit];
      const std::string number = std::to_string(unit + 1);
      JUnitSuite suite{plan_.plan.name, {{"device", device}}, &plan_.steps, &results[unit]};
      if (!alone()) {
        suite.name.append(" [unit ").append(number).append(" ").append(device).append("]");
        suite.properties.emplace_back("unit", number);
      }
      suite.properties.insert(
          suite.properties.end(),
          {{"version", kVersion}, {"plan", settings_.planFile}, {"plan_sha256", plan_.sha256}});
      suite.properties.insert(suite.properties.end(), settings_.meta.begin(), settings_.meta.end());
      suites.push_back(std::move(suite));
    }
    why = JUnitReport::write(settings_.junitFile, plan_.plan.name, suites);
  } catch (const std::bad_alloc&) {
    why = "no memory for the document";
  }
  if (why.empty()) return {};
  return "the JUnit file " + settings_.junitFile + " could not be written: " + why;
}

// One unit's verdict line; for several, the table and the bench's verdict.
std::vector<std::string> PlanSession::endLines(std::vector<RunResult>& results, const Kept& kept) const {
  if (alone()) {
    RunResult& result = results.front();
    const Verdict judged = result.verdict;
    result.verdict = kept.verdicts.front();
    std::string line = PlanLines::runLine(plan_.plan.name, result);
    if (result.verdict != judged) line += kNotComplete;
    return {line};
  }
  Verdict bench = Verdict::pass;
  std::vector<UnitOutcome> outcomes;
  for (std::size_t unit = 0; unit < devices_.size(); ++unit) {
    bench = worse(bench, kept.verdicts[unit]);
    outcomes.push_back(UnitOutcome{devices_[unit], &results[unit], kept.verdicts[unit]});
  }
  std::vector<std::string> lines = BenchLines::table(outcomes, planned());
  std::string verdictLine = BenchLines::verdictLine(plan_.plan.name, outcomes, bench);
  if (!kept.junitLost.empty() || !kept.logLost.empty()) verdictLine += kNotComplete;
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
      writeAll(STDERR_FILENO, failureExplanation(who, *results[unit].failure, devices_[unit]));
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
