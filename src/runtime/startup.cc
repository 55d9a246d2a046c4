#include "runtime/startup.h"

#include <csignal>
#include <new>
#include <string>

#include "common/failure.h"
#include "common/text.h"
#include "console/keyboard.h"
#include "console/screen.h"
#include "console/terminal.h"
#include "cycle/cycle_loop.h"
#include "runtime/failure_report.h"
#include "serial/serial_channel.h"

namespace mkq {
namespace {

// The device that stands for the first serial port unless one is named.
constexpr const char* kDefaultFirstPort = "/dev/ttyS0";

}  // namespace

int startUp(int argc, char** argv) {
  // Output to a closed pipe must not kill the run: such writes are simply lost.
  std::signal(SIGPIPE, SIG_IGN);
  std::string firstPort = argc > 1 ? argv[1] : kDefaultFirstPort;

  Terminal terminal;
  Screen screen(terminal);
  Keyboard keyboard(terminal, screen);
  SerialChannel channel(firstPort);
  FailureReport report(screen, keyboard, channel);

  screen.programStart();
  try {
    TextStorage::shared();
  } catch (const std::bad_alloc&) {
    report.raiseStartUpFailure();
    return 0;
  }
  try {
    CycleLoop(screen, keyboard, channel).run();
    report.endProgram();
  } catch (const Failure& failure) {
    report.raiseFailure(failure);
  } catch (const Interruption&) {
    report.breakOff();
  } catch (const NormalEnd&) {
    report.endProgram();
  }
  return 0;
}

}  // namespace mkq
