#include "runtime/startup.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "common/failure.h"
#include "common/text.h"
#include "common/write_all.h"
#include "console/keyboard.h"
#include "console/screen.h"
#include "console/terminal.h"
#include "console/terminal_type.h"
#include "cycle/cycle_loop.h"
#include "runtime/command_line.h"
#include "runtime/cycle_log.h"
#include "runtime/failure_report.h"
#include "runtime/signal_exits.h"
#include "runtime/standard_streams.h"
#include "serial/serial_channel.h"
#include "serial/wire_trace.h"

namespace mkq {
namespace {

// The device that stands for the first serial port unless one is named.
constexpr const char* kDefaultFirstPort = "/dev/ttyS0";
constexpr const char* kVersion = MKQ_VERSION;  // from the build, so it matches the package

void writeTo(int fd, const std::string& text) { writeAll(fd, text); }

// Opens the file the command line names for the trace or the cycle log;
// none named, none opened. False, with the reason on stderr, when it cannot
// be opened.
template <typename File>
bool openNamedFile(const std::string& program, const char* what, const std::string& path,
                   std::unique_ptr<File>& file) {
  if (path.empty()) return true;
  file = File::open(path);
  if (file) return true;
  writeTo(STDERR_FILENO,
          program + ": cannot open the " + what + " " + path + ": " + std::strerror(errno) + "\n");
  return false;
}

// The cycle log's end object goes out as the report is written.
void logEnd(CycleLog* log, RunEnd::Kind kind) {
  if (log) log->ended(RunEnd{kind, 0, {}});
}

// A failure's end object names its number and the text the report shows.
void logFailure(CycleLog* log, FailureNumber number) {
  if (!log) return;
  log->ended(RunEnd{RunEnd::Kind::failure, static_cast<int>(number),
                    std::string(FailureReport::messageText(number))});
}

// The run itself, from the cycle loop to the way out. Whatever ends it, the
// way out is taken exactly once.
void runCycle(Screen& screen, Keyboard& keyboard, SerialChannel& channel, FailureReport& report,
              CycleLog* log) {
  try {
    CycleLoop loop(screen, keyboard, channel);
    if (log) loop.setRecordSink([log](const CycleRecord& record) { log->cycle(record); });
    loop.run();
    logEnd(log, RunEnd::Kind::normal);
    report.endProgram();
  } catch (const Failure& failure) {
    logFailure(log, failure.number());
    report.raiseFailure(failure);
  } catch (const Interruption&) {
    logEnd(log, RunEnd::Kind::interruption);
    report.breakOff();
  } catch (const NormalEnd&) {
    logEnd(log, RunEnd::Kind::endOfInput);
    report.endProgram();
  } catch (const std::bad_alloc&) {
    // Memory the program's own storage does not count (a queue, a thread).
    logFailure(log, FailureNumber::outOfMemory);
    report.raiseFailure(failureAt(FailureNumber::outOfMemory, Module::runtime));
  } catch (...) {
    logFailure(log, FailureNumber::internalError);
    report.raiseFailure(failureAt(FailureNumber::internalError, Module::runtime));
  }
}

// A log that failed during the run costs the run nothing; the operator
// hears of it once, after the terminal is given back.
void finishLog(const std::string& name, const std::string& path, CycleLog* log) {
  if (!log) return;
  std::string givenUp = log->finish();
  if (!givenUp.empty())
    writeTo(STDERR_FILENO, name + ": the log file " + path + " was given up: " + givenUp + "\n");
}

}  // namespace

int startUp(int argc, char** argv) {
  openClosedStandardStreams();
  // Output to a closed pipe must not kill the run: such writes are simply lost.
  std::signal(SIGPIPE, SIG_IGN);

  std::string name = argc > 0 ? argv[0] : "807qmk";
  CommandLine line = parseCommandLine(std::vector<std::string>(argv + (argc > 0), argv + argc));
  if (!line.error.empty()) {
    writeTo(STDERR_FILENO, name + ": " + line.error + "\nTry '" + name + " --help'.\n");
    return 2;
  }
  if (line.help) {
    writeTo(STDOUT_FILENO, usageText(name));
    return 0;
  }
  if (line.version) {
    writeTo(STDOUT_FILENO, std::string("807qmk ") + kVersion + "\n");
    return 0;
  }
  std::string device = line.device.empty() ? kDefaultFirstPort : line.device;
  // The operator's own terminal as the port would split the keys between
  // the line editor and the unit and show raw frames on the screen.
  if (isOwnTerminal(device)) {
    writeTo(STDERR_FILENO,
            name + ": " + device + " is the terminal this program runs on, not a serial port\n");
    return 2;
  }
  // The trace and the log are for files: on a terminal they would write
  // over the dialogue.
  for (const auto& [what, path] : {std::pair{"trace", &line.traceFile}, std::pair{"log", &line.logFile}}) {
    if (path->empty() || !isTerminalPath(*path)) continue;
    writeTo(STDERR_FILENO, name + ": the " + what + " file " + *path + " is a terminal; name a file\n");
    return 2;
  }
  // A console the screen cannot be drawn on is refused before it is touched.
  if (std::string unusable = unusableConsoleTerminal(std::getenv("TERM")); !unusable.empty()) {
    writeTo(STDERR_FILENO, name + ": " + unusable + "\n");
    return 2;
  }
  // Opened before the run, so that a trace that cannot be written stops the
  // program before it touches the terminal or the port.
  std::unique_ptr<WireTrace> trace;
  if (!openNamedFile(name, "trace file", line.traceFile, trace)) return 2;

  // Likewise the cycle log: a usage error, not a failure of the run.
  std::unique_ptr<CycleLog> log;
  if (!openNamedFile(name, "log file", line.logFile, log)) return 2;

  // Before the terminal is touched, so that no signal can leave it changed.
  installSignalExits();

  Terminal terminal;
  Screen screen(terminal);
  Keyboard keyboard(terminal, screen);
  if (log) log->started(device, kVersion);
  SerialChannel channel(device);
  channel.setTrace(trace.get());
  FailureReport report(screen, keyboard, channel);

  screen.programStart();
  try {
    TextStorage::shared();
  } catch (const std::bad_alloc&) {
    if (log) log->ended(RunEnd{RunEnd::Kind::startUpFailure, 0, "Speicherkapazit\x84t reicht nicht aus"});
    report.raiseStartUpFailure();
    finishLog(name, line.logFile, log.get());
    return 0;
  }
  runCycle(screen, keyboard, channel, report, log.get());
  finishLog(name, line.logFile, log.get());
  return 0;
}

}  // namespace mkq
