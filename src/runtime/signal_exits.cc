#include "runtime/signal_exits.h"

#include <csignal>

#include "console/terminal.h"
#include "runtime/cycle_log.h"
#include "serial/serial_channel.h"

namespace mkq {
namespace {

constexpr int kExitSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGSEGV,
                                SIGBUS,  SIGFPE, SIGILL, SIGABRT};

// A stack of its own for the handler, so that a crash from an exhausted
// stack still reaches it.
alignas(16) char handlerStack[64 * 1024];

// Only async-signal-safe calls from here on.
extern "C" void takeSignalExit(int signal) {
  dropModemLinesNow();
  restoreConsoleNow();
  writeSignalEndNow(signal);
  struct sigaction plain{};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  sigaction(signal, &plain, nullptr);
  // Still blocked while the handler runs: it strikes with the default action
  // as the handler returns (a crash strikes again at the faulting step).
  raise(signal);
}

}  // namespace

void installSignalExits() {
  stack_t stack{};
  stack.ss_sp = handlerStack;
  stack.ss_size = sizeof handlerStack;
  sigaltstack(&stack, nullptr);

  struct sigaction exit{};
  exit.sa_handler = takeSignalExit;
  exit.sa_flags = SA_ONSTACK;
  // One ending at a time: a second signal waits until the first has struck.
  sigemptyset(&exit.sa_mask);
  for (int signal : kExitSignals) sigaddset(&exit.sa_mask, signal);
  for (int signal : kExitSignals) sigaction(signal, &exit, nullptr);
}

}  // namespace mkq
