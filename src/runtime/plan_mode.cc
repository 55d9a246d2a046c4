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

#include "common/visible_bytes.h"
#include "common/write_all.h"
#include "console/terminal.h"
#include "console/terminfo.h"
#include "cycle/plan_run.h"
#include "cycle/run_stop.h"
#include "cycle/verdict.h"
#include "runtime/command_line.h"
#include "runtime/cycle_log.h"
#include "runtime/failure_explanation.h"
#include "runtime/junit_report.h"
#include "runtime/plan_file.h"
#include "runtime/plan_lines.h"
#include "runtime/record_files.h"
#include "runtime/signal_exits.h"
#include "serial/serial_channel.h"
#include "serial/wire_trace.h"

namespace mkq {
namespace {

constexpr const char* kVersion = MKQ_VERSION;

void sayOnStandardError(const std::string& text) { writeAll(STDERR_FILENO, text + "\n"); }

// --- Standard output: a line per step as it completes, the verdict at the
// end; on a terminal also the progress of the step under way, rewritten in
// place. The terminal's settings are never touched: there is nothing to
// give back, and its interrupt key stays the signal it always is.

class PlanOutput {
 public:
  PlanOutput() {
    // Only where the terminal can erase a line: anywhere else (a file, a
    // pipe, a terminal terminfo does not know) the lines come plain.
    if (::isatty(STDOUT_FILENO) != 1 || !loadTerminfo(std::getenv("TERM"), STDOUT_FILENO)) return;
    std::string erase = terminfoString("el");
    if (erase.empty()) return;
    std::string home = terminfoString("cr");
    terminfoPut(home.empty() ? std::string("\r") : home, restart_);
    terminfoPut(erase, restart_);
  }
  PlanOutput(const PlanOutput&) = delete;
  PlanOutput& operator=(const PlanOutput&) = delete;

  // The step under way, in place of what it showed before; cut to the
  // terminal's width, so that it never wraps onto a second row that a
  // carriage return could not reach.
  void progress(std::string_view line) {
    if (restart_.empty()) return;
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col < 2) return;
    std::string out = restart_;
    out += line.substr(0, size.ws_col - 1U);  // the progress text is ASCII: a byte a column
    writeAll(STDOUT_FILENO, out);
    progressShown_ = true;
  }

  // A finished line, where the progress line stood.
  void line(std::string_view text) {
    std::string out;
    if (progressShown_) out = restart_;
    progressShown_ = false;
    out += text;
    out += '\n';
    writeAll(STDOUT_FILENO, out);
  }

  // The progress line gone, the cursor at the start of its row.
  void clearProgress() {
    if (!progressShown_) return;
    writeAll(STDOUT_FILENO, restart_);
    progressShown_ = false;
  }

 private:
  std::string restart_;  // to the row's start, the row erased; empty: no progress line
  bool progressShown_ = false;
};

// --- Signals while the plan runs. SIGINT (Ctrl-C), SIGTERM and SIGHUP ask
// the run to stop: the step under way ends as aborted at its next exchange
// with the unit, and the log and the JUnit file are written as after any
// run. A second one, or any other signal, takes the way out it takes
// without a plan: the port and the terminal given back, the process ended.

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t kStopSignalCount = std::size(kStopSignals);

// A signal's disposition is the process's: the one stop it is turned into
// while a run is under way, and what it did before.
std::atomic<RunStop*> divertedTo{nullptr};
struct sigaction beforeDiverted[kStopSignalCount];
bool diverted[kStopSignalCount];

extern "C" void askRunToStop(int signal) {
  if (RunStop* stop = divertedTo.exchange(nullptr)) {
    const int error = errno;
    stop->request(signal);
    errno = error;
    return;
  }
  // The second: its old way, as soon as this handler returns (the signal
  // is blocked until then).
  for (std::size_t i = 0; i < kStopSignalCount; ++i) {
    if (kStopSignals[i] != signal) continue;
    sigaction(signal, &beforeDiverted[i], nullptr);
    raise(signal);
  }
}

// Holds the stop signals diverted to `stop` for as long as it lives.
class StopSignals {
 public:
  explicit StopSignals(RunStop& stop) {
    divertedTo.store(&stop);
    for (std::size_t i = 0; i < kStopSignalCount; ++i) {
      struct sigaction old {};
      if (sigaction(kStopSignals[i], nullptr, &old) != 0) continue;
      // Ignored from the start (nohup, a background job): it stays ignored.
      if (old.sa_handler == SIG_IGN) continue;
      beforeDiverted[i] = old;
      struct sigaction ask {};
      ask.sa_handler = askRunToStop;
      ask.sa_mask = old.sa_mask;  // whatever the way out holds off, this holds off too
      sigaddset(&ask.sa_mask, kStopSignals[i]);
      ask.sa_flags = SA_ONSTACK | SA_RESTART;
      diverted[i] = sigaction(kStopSignals[i], &ask, nullptr) == 0;
    }
  }
  ~StopSignals() { release(); }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The signals end the process again.
  void release() {
    divertedTo.store(nullptr);
    for (std::size_t i = 0; i < kStopSignalCount; ++i) {
      if (diverted[i]) sigaction(kStopSignals[i], &beforeDiverted[i], nullptr);
      diverted[i] = false;
    }
  }
};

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

// The run, whatever it throws: what is not a failure of the channel (no
// memory for a record, say) still ends as an error with the channel closed.
RunResult runGuarded(PlanRun& run, SerialChannel& channel, const std::vector<PlannedStep>& steps) {
  auto failedRun = [&](FailureNumber number) {
    channel.close();
    RunResult result;
    result.planned = steps.size();
    result.verdict = Verdict::error;
    result.failure = failureAt(number, Module::runtime);
    return result;
  };
  try {
    return run.run(steps);
  } catch (const std::bad_alloc&) {
    return failedRun(FailureNumber::outOfMemory);
  } catch (...) {
    return failedRun(FailureNumber::internalError);
  }
}

}  // namespace

int runPlanMode(const CommandLine& line, const std::string& device) {
  const std::string name = kProgramName;
  // Read whole and checked before anything is opened: a plan that cannot
  // run touches neither the files nor the port.
  PlanFile plan = PlanFile::read(line.planFile);
  if (!plan.error.empty()) {
    sayOnStandardError(visibleText(plan.error));
    return kExitUsage;
  }
  if (!line.junitFile.empty()) {
    if (std::string refused = junitFileRefused(line.junitFile); !refused.empty()) {
      sayOnStandardError(name + ": " + refused);
      return kExitUsage;
    }
  }
  RecordFiles files;
  if (std::string refused = openRecordFiles(line, files); !refused.empty()) {
    sayOnStandardError(name + ": " + refused);
    return kExitUsage;
  }
  WireTrace* trace = files.trace.get();
  CycleLog* log = files.log.get();

  installSignalExits();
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
    writeAll(STDERR_FILENO,
             givenUpText(line, trace ? trace->finish() : std::string(), log ? log->finish() : std::string()));
    writeAll(STDERR_FILENO, failureExplanation(name, failure, device));
    return exitStatusOf(Verdict::error, 0);
  }
  PlanOutput output;
  RunStop stop;

  SerialChannel channel(device);
  channel.setTrace(trace);
  RunResult result;
  {
    StopSignals signals(stop);
    PlanRun run(channel, systemPlanClock(stop), stop);
    run.setStepSink([&](const StepRecord& record) {
      if (log) log->step(record);
      output.line(PlanLines::stepLine(record, planned));
    });
    run.setProgressSink(
        [&](const StepRecord& record) { output.progress(PlanLines::progressLine(record, planned)); });
    result = runGuarded(run, channel, plan.steps);
  }
  output.clearProgress();

  // The records, each whole or not at all: a lost one turns the verdict
  // into an error, as a lost result is never a pass.
  std::string junitLost;
  if (!line.junitFile.empty()) {
    std::vector<std::pair<std::string, std::string>> properties = {
        {"device", device}, {"version", kVersion}, {"plan", line.planFile}, {"plan_sha256", plan.sha256}};
    properties.insert(properties.end(), line.meta.begin(), line.meta.end());
    std::string why;
    try {
      why = JUnitReport::write(line.junitFile, plan.plan.name,
                               {JUnitSuite{plan.plan.name, properties, &plan.steps, &result}});
    } catch (const std::bad_alloc&) {
      why = "no memory for the document";
    }
    if (!why.empty()) junitLost = "the JUnit file " + line.junitFile + " could not be written: " + why;
  }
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
  writeAll(STDERR_FILENO, givenUpText(line, trace ? trace->finish() : std::string(), logLost));
  if (result.failure) {
    try {
      writeAll(STDERR_FILENO, failureExplanation(name, *result.failure, device));
    } catch (...) {
      // No memory for the line: the verdict line has said the failure.
    }
  }
  return exitStatusOf(verdict, result.signal);
}

}  // namespace mkq
