#include "runtime/signal_exits.h"

#include <cerrno>
#include <csignal>

#include "console/terminal_rescue.h"
#include "records/signal_end.h"
#include "serial/serial_channel.h"

namespace mkq {
namespace {

// Every signal whose default action ends the process, with or without a
// core. SIGKILL cannot be caught; SIGPIPE is ignored for the whole run.
constexpr int kExitSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                                SIGFPE,  SIGUSR1, SIGSEGV,   SIGUSR2, SIGALRM, SIGTERM, SIGSTKFLT,
                                SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};

constexpr int kStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// A stack of its own for the handler, so that a crash from an exhausted
// stack still reaches it.
alignas(16) char handlerStack[64 * 1024];

// Only async-signal-safe calls in the handlers.
extern "C" void takeSignalExit(int signal) {
  releasePortNow();
  restoreConsoleNow();
  writeSignalEndNow(signal);
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  sigaction(signal, &plain, nullptr);
  // Still blocked while the handler runs: it strikes with the default action
  // as the handler returns (a crash strikes again at the faulting step).
  raise(signal);
}

extern "C" void takeStop(int signal) {
  int error = errno;
  suspendConsoleNow();
  // Stopped by the signal itself, so that the shell reports it as usual.
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  struct sigaction mine {};
  sigaction(signal, &plain, &mine);
  sigset_t just;
  sigemptyset(&just);
  sigaddset(&just, signal);
  raise(signal);
  sigprocmask(SIG_UNBLOCK, &just, nullptr);  // the stop strikes here...
  sigprocmask(SIG_BLOCK, &just, nullptr);
  sigaction(signal, &mine, nullptr);
  // ...and this runs once continued. In an orphaned process group the
  // kernel does not stop at all: the terminal is taken back all the same.
  resumeConsoleNow();
  errno = error;
}

extern "C" void takeContinue(int) { resumeConsoleNow(); }

bool ignoredFromTheStart(int signal) {
  struct sigaction inherited {};
  return sigaction(signal, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN;
}

}  // namespace

void installSignalExits() {
  stack_t stack{};
  stack.ss_sp = handlerStack;
  stack.ss_size = sizeof handlerStack;
  sigaltstack(&stack, nullptr);

  // One ending or stop at a time: a second signal waits until the first
  // has been dealt with. SIGTTOU among them also lets a handler give the
  // terminal back without being stopped for it.
  sigset_t all;
  sigemptyset(&all);
  for (int signal : kExitSignals) sigaddset(&all, signal);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&all, signal);
  for (int signal : kStopSignals) sigaddset(&all, signal);
  sigaddset(&all, SIGCONT);

  struct sigaction exit {};
  exit.sa_handler = takeSignalExit;
  exit.sa_flags = SA_ONSTACK;
  exit.sa_mask = all;
  auto onExit = [&](int signal) {
    if (!ignoredFromTheStart(signal)) sigaction(signal, &exit, nullptr);
  };
  for (int signal : kExitSignals) onExit(signal);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) onExit(signal);

  struct sigaction stop {};
  stop.sa_handler = takeStop;
  stop.sa_flags = SA_ONSTACK | SA_RESTART;
  stop.sa_mask = all;
  for (int signal : kStopSignals)
    if (!ignoredFromTheStart(signal)) sigaction(signal, &stop, nullptr);

  struct sigaction resume {};
  resume.sa_handler = takeContinue;
  resume.sa_flags = SA_ONSTACK | SA_RESTART;
  resume.sa_mask = all;
  sigaction(SIGCONT, &resume, nullptr);
}

}  // namespace mkq
