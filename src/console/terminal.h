// The operator's terminal as a device: which standard streams are it, its
// settings kept at the start of the run and given back at the end, bytes out,
// and raw key bytes in with waits that never block longer than asked.
#pragma once

#include <string>
#include <string_view>

#include "common/unique_fd.h"
#include "console/terminal_rescue.h"

namespace mkq {

// Whether standard input and standard output are the console or redirected
// (a file, a pipe, /dev/null, another terminal device such as a serial
// port). The console is the controlling terminal or, for a process that has
// none, the terminal it was handed on standard input or output.
struct ConsoleRoutes {
  bool inputIsConsole = false;
  bool outputIsConsole = false;
};

class Terminal {
 public:
  Terminal() = default;
  ~Terminal();  // gives the settings back if the end step has not run
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Fixes the routes and, when a standard stream is the console, keeps its
  // settings and switches it to key-by-key input without echo and, when the
  // keys are read there, without signal keys, so that Ctrl-C arrives as a
  // byte. With both streams redirected the terminal is left alone.
  void start();
  // The same on a terminal device the caller owns and keeps open, with the
  // routes given: for tests that play the terminal on a pseudo-terminal.
  // With fd -1 there is no terminal, only the routes.
  void startOn(int fd, ConsoleRoutes routes);
  // Gives back exactly what start changed; keys left unread are discarded so
  // that none reaches the shell.
  void end() noexcept;

  ConsoleRoutes routes() const { return routes_; }
  // The error number of a descriptor start could not get for want of
  // descriptors or memory (the console's own, the wake-up pipe); 0 for none.
  // The terminal is still set up as far as it goes, so that the shortage can
  // be reported on it.
  int shortage() const { return shortage_; }
  // A terminal is there to draw on and read keys from.
  bool present() const { return fd_ >= 0; }

  // Writes all bytes to the terminal; a failed write is not noticed.
  void write(std::string_view bytes);

  static constexpr int kNoByte = -1;   // nothing came within the wait
  static constexpr int kGone = -2;     // the terminal has hung up or failed
  static constexpr int kResumed = -3;  // the run was stopped and has been continued

  // The next key byte: bytes kept by unread() first, then the terminal's.
  // Waits at most `timeoutMs` (negative: without limit).
  int readByte(int timeoutMs);
  // Keeps bytes read ahead (an answer to a query, say) for the next reads.
  void unread(std::string_view bytes);
  // Throws away every key byte waiting, kept ones and the terminal's own.
  void discardInput();

  int fd() const { return fd_; }
  // Columns and rows as the terminal reports them; false when it does not.
  bool windowSize(int& columns, int& rows) const;
  // Sends `ask` and waits up to `windowMs` for the answer ESC [ row ; col R.
  // Every other byte that arrives meanwhile is a typed key and is kept for
  // readByte in its order. False when no answer came.
  bool askCursorPosition(std::string_view ask, int windowMs, int& row, int& column);
  // True once after the terminal's size has changed.
  bool takeResize();
  // True once after the run was stopped and continued in the foreground:
  // key mode is back, but the screen may have been written on meanwhile.
  bool takeResumed();
  // Bytes that give the terminal's screen state back (scrolling region,
  // cursor), written by end() and by the signal path; empty for none.
  void setRestoreBytes(std::string_view bytes) noexcept;
  std::string_view restoreBytes() const { return {rescue_.restoreBytes, rescue_.restoreLength}; }

 private:
  ConsoleRoutes routes_;
  int fd_ = -1;     // the console, opened for reading and writing
  UniqueFd ownFd_;  // fd_ when start() opened it: closed at the end
  bool started_ = false;
  int shortage_ = 0;
  bool watchingResize_ = false;
  std::string kept_;
  // The settings kept at the start, the key mode and the restore bytes: held
  // here only, and published whole for the signal path on every change.
  TerminalRescue rescue_;
  UniqueFd wakeRead_;  // the continued run's wake-up, for a wait for keys
  UniqueFd wakeWrite_;
};

// The device names the terminal this program runs on: its controlling
// terminal, or the terminal on its standard input or output.
bool isOwnTerminal(const std::string& path);
// The path names a terminal device.
bool isTerminalPath(const std::string& path);

// The routes as Terminal::start fixes them, found without touching the
// terminal: for the checks before it is started.
ConsoleRoutes consoleRoutesOfProcess();

}  // namespace mkq
