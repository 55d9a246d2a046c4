#include "runtime/plan_mode.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/failure_explanation.h"
#include "common/program_name.h"
#include "common/verdict.h"
#include "common/visible_bytes.h"
#include "common/write_all.h"
#include "console/terminal.h"
#include "console/terminfo.h"
#include "cycle/plan_run.h"
#include "cycle/run_stop.h"
#include "plan/bench_lines.h"
#include "plan/bench_run.h"
#include "plan/bench_screen.h"
#include "plan/junit_report.h"
#include "plan/plan_file.h"
#include "plan/plan_lines.h"
#include "plan/plan_output.h"
#include "plan/stop_signals.h"
#include "plan/unit_run.h"
#include "records/cycle_log.h"
#include "records/record_files.h"
#include "runtime/command_line.h"
#include "runtime/signal_exits.h"
#include "serial/rfc2217_port.h"
#include "serial/serial_channel.h"
#include "serial/wire_trace.h"

namespace mkq {
namespace {

constexpr const char* kVersion = MKQ_VERSION;

// Every unit the command line lets through has its place in the log's
// signal record and among the ports a signal gives back.
static_assert(kMostDevices <= CycleLog::kMostRuns && kMostDevices <= SerialChannel::kMostHeldAtOnce);

void sayOnStandardError(const std::string& text) { writeAll(STDERR_FILENO, text + "\n"); }

// --- Files.

// Why the JUnit file could not be put in place, found before the run so
// that a run's verdict is not lost to a directory nobody may write in; an
// empty text when it can be.
std::string junitFileRefused(const std::string& path) {
  if (isTerminalPath(path)) return "the JUnit file " + path + " is a terminal; name a file";
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return {};  // a pipe: written as it is
  const auto slash = path.find_last_of('/');
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (::access(directory.c_str(), W_OK | X_OK) != 0)
    return "cannot write the JUnit file " + path + ": " + directory + ": " + std::strerror(errno);
  return {};
}

// Two names for one port would have two units' runs take each other's
// replies: the first such pair, as a usage error, or an empty text.
std::string onePortTwice(const std::vector<std::string>& devices) {
  std::vector<std::pair<const std::string*, struct stat>> seen;
  for (const std::string& device : devices) {
    struct stat named {};
    if (isRfc2217Url(device) || ::stat(device.c_str(), &named) != 0) continue;
    for (const auto& [other, before] : seen) {
      const bool same = S_ISCHR(named.st_mode) && S_ISCHR(before.st_mode)
                            ? named.st_rdev == before.st_rdev
                            : named.st_dev == before.st_dev && named.st_ino == before.st_ino;
      if (same) return *other + " and " + device + " are one port; name each unit's port once";
    }
    seen.emplace_back(&device, named);
  }
  return {};
}

// The JUnit file's properties of a unit's run: device, version, the plan,
// then the --meta pairs; `unit` for one of several.
std::vector<std::pair<std::string, std::string>> junitProperties(const CommandLine& line,
                                                                 const PlanFile& plan,
                                                                 const std::string& device, int unit) {
  std::vector<std::pair<std::string, std::string>> properties = {{"device", device}};
  if (unit > 0) properties.emplace_back("unit", std::to_string(unit));
  properties.insert(properties.end(),
                    {{"version", kVersion}, {"plan", line.planFile}, {"plan_sha256", plan.sha256}});
  properties.insert(properties.end(), line.meta.begin(), line.meta.end());
  return properties;
}

// The JUnit file, whole or not at all: an empty text, or why it was lost.
std::string writeJUnit(const CommandLine& line, const PlanFile& plan, const std::vector<JUnitSuite>& suites) {
  if (line.junitFile.empty()) return {};
  std::string why;
  try {
    why = JUnitReport::write(line.junitFile, plan.plan.name, suites);
  } catch (const std::bad_alloc&) {
    why = "no memory for the document";
  }
  if (why.empty()) return {};
  return "the JUnit file " + line.junitFile + " could not be written: " + why;
}

// --- One unit: the plan's lines on the screen as its steps go.

int runOnOneUnit(const CommandLine& line, const PlanFile& plan, RecordFiles& files,
                 const std::string& device) {
  const std::string name = kProgramName;
  WireTrace* trace = files.trace.get();
  CycleLog* log = files.log.get();
  const std::size_t planned = plan.steps.size();
  // The writers' threads, as any resource the run cannot get: without one
  // the run cannot keep its records as it goes, so it does not begin, and
  // a lost result is never a pass.
  bool logWriting =
      !log || log->startedPlan(device, kVersion,
                               PlanStart{plan.plan.name, line.planFile, plan.sha256, planned, line.meta});
  int logError = errno;
  bool traceWriting = !trace || trace->start();
  if (!logWriting || !traceWriting) {
    Failure failure(FailureNumber::outOfMemory, locationOf(Module::runtime, __FILE__, __LINE__),
                    {.systemError = logWriting ? errno : logError});
    if (log) log->endedPlan(PlanEnd{Verdict::error, 0, planned, failure, 0, {}});
    writeAll(STDERR_FILENO, givenUpText(files, trace ? trace->finish() : std::string(),
                                        log ? log->finish() : std::string()));
    writeAll(STDERR_FILENO, failureExplanation(name, failure, device));
    return exitStatusOf(Verdict::error, 0);
  }
  PlanOutput output;
  RunStop stop;

  RunResult result;
  {
    StopSignals signals(stop);
    UnitRunSinks sinks;
    sinks.step = [&](const StepRecord& record) {
      if (log) log->step(record);
      output.line(PlanLines::stepLine(record, planned));
    };
    sinks.progress = [&](const StepRecord& record) {
      output.progress(PlanLines::progressLine(record, planned));
    };
    result = runOnUnit(device, trace, stop, plan.steps, sinks);
  }
  output.clearProgress();

  // The records, each whole or not at all: a lost one turns the verdict
  // into an error, as a lost result is never a pass.
  std::string junitLost = writeJUnit(
      line, plan, {JUnitSuite{plan.plan.name, junitProperties(line, plan, device, 0), &plan.steps, &result}});
  Verdict verdict = withRecords(result.verdict, junitLost.empty());
  std::string logLost;
  if (log) {
    log->endedPlan(PlanEnd{verdict, result.steps.size(), planned, result.failure, result.signal, junitLost});
    logLost = log->finish();
  }
  verdict = withRecords(verdict, logLost.empty());

  const Verdict judged = result.verdict;
  result.verdict = verdict;
  std::string verdictLine = PlanLines::runLine(plan.plan.name, result);
  if (verdict != judged) verdictLine += "; the records are not complete";
  output.line(verdictLine);

  if (!junitLost.empty()) sayOnStandardError(name + ": " + junitLost);
  writeAll(STDERR_FILENO, givenUpText(files, trace ? trace->finish() : std::string(), logLost));
  if (result.failure) {
    try {
      writeAll(STDERR_FILENO, failureExplanation(name, *result.failure, device));
    } catch (...) {
      // No memory for the line: the verdict line has said the failure.
    }
  }
  return exitStatusOf(verdict, result.signal);
}

// --- Several units at once: a line per unit, the table at the end.

int runOnUnits(const CommandLine& line, const PlanFile& plan, RecordFiles& files,
               const std::vector<std::string>& devices) {
  const std::string name = kProgramName;
  WireTrace* trace = files.trace.get();
  CycleLog* log = files.log.get();
  const std::size_t planned = plan.steps.size();
  bool logWriting =
      !log ||
      log->startedUnits(kVersion, PlanStart{plan.plan.name, line.planFile, plan.sha256, planned, line.meta},
                        devices);
  int logError = errno;
  bool traceWriting = !trace || trace->start();
  if (!logWriting || !traceWriting) {
    Failure failure(FailureNumber::outOfMemory, locationOf(Module::runtime, __FILE__, __LINE__),
                    {.systemError = logWriting ? errno : logError});
    for (std::size_t unit = 0; log && unit < devices.size(); ++unit)
      log->endedPlan(unit, PlanEnd{Verdict::error, 0, planned, failure, 0, {}});
    writeAll(STDERR_FILENO, givenUpText(files, trace ? trace->finish() : std::string(),
                                        log ? log->finish() : std::string()));
    writeAll(STDERR_FILENO, failureExplanation(name, failure, devices.front()));
    return exitStatusOf(Verdict::error, 0);
  }
  BenchScreen screen(devices, planned, STDOUT_FILENO);
  RunStop stop;

  std::vector<RunResult> results;
  {
    StopSignals signals(stop);
    BenchRun bench(devices, plan.steps, stop);
    bench.setTrace(trace);
    bench.setStepSink([&](std::size_t unit, const StepRecord& record) {
      if (log) log->step(unit, record);
      screen.stepDone(unit, record);
    });
    bench.setProgressSink([&](std::size_t unit, const StepRecord& record) { screen.progress(unit, record); });
    bench.setDoneSink([&](std::size_t unit, const RunResult& result) { screen.unitDone(unit, result); });
    bench.start();
    screen.showUntilDone();
    results = bench.finish();
  }

  // The records, each whole or not at all, as for one unit: a lost one
  // turns every unit's verdict into an error.
  std::vector<JUnitSuite> suites;
  for (std::size_t unit = 0; unit < devices.size(); ++unit) {
    const int number = static_cast<int>(unit) + 1;
    suites.push_back(
        JUnitSuite{plan.plan.name + " [unit " + std::to_string(number) + " " + devices[unit] + "]",
                   junitProperties(line, plan, devices[unit], number), &plan.steps, &results[unit]});
  }
  std::string junitLost = writeJUnit(line, plan, suites);
  std::vector<Verdict> verdicts;
  verdicts.reserve(results.size());
  for (const RunResult& result : results) verdicts.push_back(withRecords(result.verdict, junitLost.empty()));
  std::string logLost;
  if (log) {
    for (std::size_t unit = 0; unit < devices.size(); ++unit) {
      const RunResult& result = results[unit];
      log->endedPlan(unit, PlanEnd{verdicts[unit], result.steps.size(), planned, result.failure,
                                   result.signal, junitLost});
    }
    logLost = log->finish();
  }
  Verdict bench = Verdict::pass;
  int signal = 0;
  std::vector<UnitOutcome> outcomes;
  for (std::size_t unit = 0; unit < devices.size(); ++unit) {
    verdicts[unit] = withRecords(verdicts[unit], logLost.empty());
    bench = worse(bench, verdicts[unit]);
    if (signal == 0) signal = results[unit].signal;
    outcomes.push_back(UnitOutcome{devices[unit], &results[unit], verdicts[unit]});
  }

  std::vector<std::string> lines = BenchLines::table(outcomes, planned);
  std::string verdictLine = BenchLines::verdictLine(plan.plan.name, outcomes, bench);
  if (!junitLost.empty() || !logLost.empty()) verdictLine += "; the records are not complete";
  lines.push_back(verdictLine);
  screen.showEnd(lines);

  if (!junitLost.empty()) sayOnStandardError(name + ": " + junitLost);
  writeAll(STDERR_FILENO, givenUpText(files, trace ? trace->finish() : std::string(), logLost));
  for (std::size_t unit = 0; unit < devices.size(); ++unit) {
    if (!results[unit].failure) continue;
    try {
      writeAll(STDERR_FILENO, failureExplanation(name + ": unit " + std::to_string(unit + 1),
                                                 *results[unit].failure, devices[unit]));
    } catch (...) {
      // No memory for the line: the table has said the failure.
    }
  }
  return exitStatusOf(bench, signal);
}

}  // namespace

int runPlanMode(const CommandLine& line, const std::vector<std::string>& devices) {
  const std::string name = kProgramName;
  // Read whole and checked before anything is opened: a plan that cannot
  // run touches neither the files nor the port.
  PlanFile plan = PlanFile::read(line.planFile);
  if (!plan.error.empty()) {
    sayOnStandardError(visibleText(plan.error));
    return kExitUsage;
  }
  if (std::string twice = onePortTwice(devices); !twice.empty()) {
    sayOnStandardError(name + ": " + twice);
    return kExitUsage;
  }
  if (!line.junitFile.empty()) {
    if (std::string refused = junitFileRefused(line.junitFile); !refused.empty()) {
      sayOnStandardError(name + ": " + refused);
      return kExitUsage;
    }
  }
  RecordFiles files;
  if (std::string refused = openRecordFiles(line.traceFile, line.logFile, files); !refused.empty()) {
    sayOnStandardError(name + ": " + refused);
    return kExitUsage;
  }
  installSignalExits();
  if (devices.size() == 1) return runOnOneUnit(line, plan, files, devices.front());
  return runOnUnits(line, plan, files, devices);
}

}  // namespace mkq
