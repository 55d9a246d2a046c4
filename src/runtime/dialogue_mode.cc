#include "runtime/dialogue_mode.h"

#include <cerrno>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <system_error>

#include <unistd.h>

#include "common/failure.h"
#include "common/failure_explanation.h"
#include "common/program_name.h"
#include "common/visible_bytes.h"
#include "common/write_all.h"
#include "console/keyboard.h"
#include "console/screen.h"
#include "console/terminal.h"
#include "console/terminal_type.h"
#include "cycle/cycle_loop.h"
#include "records/cycle_log.h"
#include "records/record_files.h"
#include "runtime/command_line.h"
#include "runtime/failure_report.h"
#include "runtime/signal_exits.h"
#include "serial/serial_channel.h"
#include "serial/wire_trace.h"

namespace mkq {
namespace {

constexpr const char* kVersion = MKQ_VERSION;  // from the build, so it matches the package

void writeTo(int fd, const std::string& text) { writeAll(fd, text); }

// The run itself, from the cycle loop to the way out. Whatever ends it, the
// way out is taken exactly once, and the report tells the log how.
void runCycle(Screen& screen, Keyboard& keyboard, SerialChannel& channel, FailureReport& report,
              CycleLog* log) {
  try {
    CycleLoop loop(screen, keyboard, channel);
    if (log) loop.setRecordSink([log](const CycleRecord& record) { log->cycle(record); });
    loop.run();
    report.endProgram();
  } catch (const Failure& failure) {
    report.raiseFailure(failure);
  } catch (const Interruption&) {
    report.breakOff();
  } catch (const NormalEnd&) {
    report.endAtEndOfInput();
  } catch (const std::bad_alloc&) {
    // Memory the program's own storage does not count (a queue, a thread).
    report.raiseFailure(failureAt(FailureNumber::outOfMemory, Module::runtime));
  } catch (const std::system_error& error) {
    // A thread or a descriptor the system could not give.
    bool shortage = error.code() == std::errc::resource_unavailable_try_again ||
                    error.code() == std::errc::not_enough_memory ||
                    error.code() == std::errc::too_many_files_open ||
                    error.code() == std::errc::too_many_files_open_in_system;
    report.raiseFailure(
        failureAt(shortage ? FailureNumber::outOfMemory : FailureNumber::internalError, Module::runtime));
  } catch (...) {
    report.raiseFailure(failureAt(FailureNumber::internalError, Module::runtime));
  }
}

// The console's start step can fail too (no descriptor left for it): that
// is reported like any failure of the run, on the screen as far as it could
// be set up; false then, and the run does not go on.
bool startConsole(Screen& screen, FailureReport& report) {
  try {
    screen.programStart();
    return true;
  } catch (const Failure& failure) {
    report.raiseFailure(failure);
  } catch (...) {
    report.raiseFailure(failureAt(FailureNumber::outOfMemory, Module::runtime));
  }
  return false;
}

// The run begins on its trace and log: their writers' threads. One that
// cannot be had is failure 7, as any resource the run cannot get, reported
// as usual; false then, and the run does not go on.
bool beginRecords(FailureReport& report, WireTrace* trace, CycleLog* log, const std::string& device) {
  try {
    bool logWriting = !log || log->started(device, kVersion);
    int logError = errno;
    bool traceWriting = !trace || trace->start();
    if (!logWriting || !traceWriting)
      failWith(FailureNumber::outOfMemory, Module::runtime, {.systemError = logWriting ? errno : logError});
    return true;
  } catch (const Failure& failure) {
    report.raiseFailure(failure);
  } catch (...) {
    report.raiseFailure(failureAt(FailureNumber::outOfMemory, Module::runtime));
  }
  return false;
}

// A trace or log that failed during the run costs the run nothing; the
// operator hears of it once, after the terminal is given back.
void finishFiles(RecordFiles& files) {
  std::string traceGivenUp = files.trace ? files.trace->finish() : std::string();
  std::string logGivenUp = files.log ? files.log->finish() : std::string();
  writeTo(STDERR_FILENO, givenUpText(files, traceGivenUp, logGivenUp));
}

}  // namespace

int runDialogueMode(const CommandLine& line, const std::string& device) {
  const std::string name = kProgramName;
  // A console the screen cannot be drawn on is refused before it is touched.
  if (std::string unusable = unusableConsoleTerminal(std::getenv("TERM")); !unusable.empty()) {
    writeTo(STDERR_FILENO, name + ": " + visibleText(unusable) + "\n");
    return 2;
  }
  // Opened before the run, so that a trace or log that cannot be written
  // stops the program before it touches the terminal or the port: a usage
  // error, not a failure of the run. From here on a refused start takes a
  // file made for it away again, as the file's owner goes.
  RecordFiles files;
  if (std::string refused = openRecordFiles(line.traceFile, line.logFile, files); !refused.empty()) {
    writeTo(STDERR_FILENO, name + ": " + visibleText(refused) + "\n");
    return 2;
  }
  WireTrace* trace = files.trace.get();
  CycleLog* log = files.log.get();

  // Before the terminal is touched, so that no signal can leave it changed.
  installSignalExits();

  Terminal terminal;
  Screen screen(terminal);
  Keyboard keyboard(terminal, screen);
  SerialChannel channel(device);
  channel.setTrace(trace);
  FailureReport report(screen, keyboard, channel);
  if (log) report.tellEndingTo([log](const RunEnd& end) { log->ended(end); });

  // Text storage is a budget of bytes counted, not memory taken: it is
  // there from the first text on and cannot fail to be set up, so no run
  // ends with the start-up failure.
  if (startConsole(screen, report) && beginRecords(report, trace, log, device))
    runCycle(screen, keyboard, channel, report, log);
  // The terminal is the operator's again: below the report, what failed in
  // words that a script or a log of standard error can use too.
  if (const std::optional<Failure>& failure = report.reportedFailure()) {
    try {
      writeTo(STDERR_FILENO, failureExplanation(name, *failure, device));
    } catch (...) {
      // No memory for the line (failure 7 may have said so): the report stands alone.
    }
  }
  finishFiles(files);
  return 0;
}

}  // namespace mkq
