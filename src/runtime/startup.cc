#include "runtime/startup.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/failure.h"
#include "common/text.h"
#include "console/keyboard.h"
#include "console/screen.h"
#include "console/terminal.h"
#include "console/terminal_type.h"
#include "cycle/cycle_loop.h"
#include "runtime/command_line.h"
#include "runtime/failure_report.h"
#include "runtime/signal_exits.h"
#include "serial/serial_channel.h"
#include "serial/wire_trace.h"

namespace mkq {
namespace {

// The device that stands for the first serial port unless one is named.
constexpr const char* kDefaultFirstPort = "/dev/ttyS0";
constexpr const char* kVersion = MKQ_VERSION;  // from the build, so it matches the package

void writeTo(int fd, const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The run itself, from the cycle loop to the way out. Whatever ends it, the
// way out is taken exactly once.
void runCycle(Screen& screen, Keyboard& keyboard, SerialChannel& channel, FailureReport& report) {
  try {
    CycleLoop(screen, keyboard, channel).run();
    report.endProgram();
  } catch (const Failure& failure) {
    report.raiseFailure(failure);
  } catch (const Interruption&) {
    report.breakOff();
  } catch (const NormalEnd&) {
    report.endProgram();
  } catch (const std::bad_alloc&) {
    // Memory the program's own storage does not count (a queue, a thread).
    report.raiseFailure(failureAt(7, Module::runtime));
  } catch (...) {
    report.raiseFailure(failureAt(51, Module::runtime));
  }
}

}  // namespace

int startUp(int argc, char** argv) {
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
  // A console the screen cannot be drawn on is refused before it is touched.
  if (std::string unusable = unusableConsoleTerminal(std::getenv("TERM")); !unusable.empty()) {
    writeTo(STDERR_FILENO, name + ": " + unusable + "\n");
    return 2;
  }
  // Opened before the run, so that a trace that cannot be written stops the
  // program before it touches the terminal or the port.
  std::unique_ptr<WireTrace> trace;
  if (!line.traceFile.empty()) {
    trace = WireTrace::open(line.traceFile);
    if (!trace) {
      writeTo(STDERR_FILENO, name + ": cannot open the trace file " + line.traceFile + ": " +
                                 std::strerror(errno) + "\n");
      return 2;
    }
  }

  // Before the terminal is touched, so that no signal can leave it changed.
  installSignalExits();

  Terminal terminal;
  Screen screen(terminal);
  Keyboard keyboard(terminal, screen);
  SerialChannel channel(line.device.empty() ? kDefaultFirstPort : line.device);
  channel.setTrace(trace.get());
  FailureReport report(screen, keyboard, channel);

  screen.programStart();
  try {
    TextStorage::shared();
  } catch (const std::bad_alloc&) {
    report.raiseStartUpFailure();
    return 0;
  }
  runCycle(screen, keyboard, channel, report);
  return 0;
}

}  // namespace mkq
