// What the signal path needs to give the operator's terminal back and take
// it again: Terminal, its one owner, publishes it whole; signal handlers, on
// whichever thread the kernel picks, read the state last published.
#pragma once

#include <cstddef>

#include <termios.h>

namespace mkq {

struct TerminalRescue {
  int fd = -1;      // the terminal; -1: nothing to give back
  int wakeFd = -1;  // written to when the terminal has been taken back
  termios saved{};  // its settings before the run
  termios keys{};   // the run's key mode
  std::size_t restoreLength = 0;
  char restoreBytes[256] = {};  // screen state back: scrolling region, cursor
};

// From the main thread only. A handler sees the state before or after the
// call, never a mix of both.
void publishRescue(const TerminalRescue& rescue) noexcept;
// Redirected input read ahead from a file on `fd`: the offset to leave it at.
void publishInputOffset(int fd, long long offset) noexcept;
void withdrawInputOffset() noexcept;

// The rest is async-signal-safe, for the handlers. Each acts only while the
// run is in the terminal's foreground: a run in the background must leave
// the shell's terminal alone.

// The way out of a killed or crashing process: screen state and settings
// back, and the offset of a file read ahead on standard input put behind the
// last byte the run took.
void restoreConsoleNow() noexcept;
// The same before the process stops; the terminal is then the shell's.
void suspendConsoleNow() noexcept;
// After the process was continued in the foreground: key mode again, and
// the main thread is told (takeResumed, the wake descriptor).
void resumeConsoleNow() noexcept;

// True once after resumeConsoleNow took the terminal back.
bool takeResumed() noexcept;

}  // namespace mkq
