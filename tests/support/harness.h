// Whole-program test harness: a pseudo-terminal whose far end the test plays
// as the decade unit, and a run of the real program with its standard input
// and output on pipes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/patience.h"
#include "support/pty_pair.h"

namespace e2e {

// The unit's end of the serial line. The program is given path() as its port;
// the test reads what the program sends and writes what the unit answers.
class UnitPort {
 public:
  const std::string& path() const { return line_.slaveName(); }
  // Bytes up to and including the next CR, or what came before `timeoutMs`.
  std::string readLine(int timeoutMs = mkq::testing::kPatienceMs);
  // Everything that arrives until nothing more has come for `quietMs`.
  std::string readQuiet(int quietMs);
  void send(std::string_view bytes);
  // Pulls the plug: the program's side of the line hangs up.
  void unplug();
  // The line is in exclusive use (TIOCEXCL): a non-root open would fail.
  bool exclusive() const;

 private:
  // Raw, so that nothing is echoed back before the program sets the line up.
  mkq::testing::PtyPair line_{mkq::testing::PtyPair::Slave::heldRaw};
  std::string pending_;
};

// Standard streams the program is started without (as with `<&-`, `>&-`).
struct ClosedStreams {
  bool input = false;
  bool output = false;
};

// The program under test, started with `args` after its path.
class ProgramRun {
 public:
  explicit ProgramRun(const std::vector<std::string>& args, const char* program = MKQ_PROGRAM,
                      ClosedStreams closed = {});
  ~ProgramRun();
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  void type(std::string_view bytes);
  void closeInput();
  // All standard output so far.
  std::string output();
  // Waits until standard output holds `needle`; false on time-out.
  bool waitForOutput(std::string_view needle, int timeoutMs = mkq::testing::kPatienceMs);
  // The exit status (128 + signal for a killed program), or -1 when it did
  // not end within `timeoutMs` (it is then killed).
  int wait(int timeoutMs = mkq::testing::kPatienceMs);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int outputFd_ = -1;
  std::thread reader_;
  std::mutex lock_;
  std::string output_;
  int status_ = -2;
};

// A run's standard output and standard error, kept apart; its exit status
// (128 + signal), or -1 when it did not end within the patience and was
// killed; and how long it took.
struct SeparateStreams {
  std::string out;
  std::string err;
  int status = -1;
  std::chrono::steady_clock::duration took{};
};

// `argv` (argv[0] the file executed) run to its end in a session of its
// own, with `input` on standard input. `inChild` runs in the child once the
// standard streams are in place, just before the exec: to give up root, or
// to put a terminal in their place; it may _exit.
SeparateStreams runSeparately(const std::vector<std::string>& argv, const std::string& input,
                              const std::function<void()>& inChild = {});

// Code page 437 bytes of the program's texts, for comparisons.
inline constexpr std::string_view kBanner = "    Dekaden Serielle \232bertragung  Test-Programm    ";
inline constexpr std::string_view kPrompt = " Eingabe des Sollwertes der Dekade : ";
inline constexpr std::string_view kAcknowledged = "\232bertragung richtig abgeschlossen";
inline constexpr std::string_view kNotAcknowledged = "\232bertragungsfehler";

// A command run by sh: its standard output and its exit status (-1 when it
// did not exit by itself).
struct ShellRun {
  std::string output;
  int status = -1;
};
ShellRun shell(const std::string& command);

// "0x04 0x30 ..." for readable failure messages.
std::string hex(std::string_view bytes);

// The built program where any user may run it, for a test that runs it as
// an unprivileged user: the build tree may lie where that user cannot reach
// (under /root in a fresh root), so a copy in a directory of its own under
// /tmp, made once and left for the system's /tmp clean-up like the rest of
// a test run's scratch files. The build's own path if no copy can be made.
const std::string& programForAnyone();

}  // namespace e2e
