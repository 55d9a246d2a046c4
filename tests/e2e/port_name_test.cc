// What the program makes of the name of its port: the pseudo-terminal
// multiplexer is no port, a virtual console is one unless the program runs
// on it, and a device server's URL is one whatever the case of its scheme.
#include <gtest/gtest.h>

#include <string>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "support/harness.h"

namespace e2e {
namespace {

// Free virtual consoles, from the second on; each is left as it was found.
constexpr const char* kOwnConsole = "/dev/tty2";
constexpr const char* kOtherConsole = "/dev/tty3";

using Outcome = SeparateStreams;

// The program with `port`, `input` on standard input, its own session. With
// `console`, standard input and output are that terminal, which becomes the
// session's controlling terminal, and `input` is not given.
Outcome runOn(const std::string& port, const std::string& input, const char* console = nullptr) {
  if (!console) return runSeparately({MKQ_PROGRAM, port}, input);
  return runSeparately({MKQ_PROGRAM, port}, input, [console] {
    int terminal = ::open(console, O_RDWR);  // the first terminal a session leader opens is its own
    if (terminal < 0) _exit(126);
    dup2(terminal, STDIN_FILENO);
    dup2(terminal, STDOUT_FILENO);
  });
}

TEST(PortNameTest, TheMultiplexerIsRefusedAsAUsageError) {
  for (const char* multiplexer : {"/dev/ptmx", "/dev/pts/ptmx"}) {
    Outcome run = runOn(multiplexer, "\r");
    EXPECT_EQ(run.status, 2) << multiplexer;
    EXPECT_EQ(run.out, "") << multiplexer;
    EXPECT_EQ(run.err,
              std::string("807qmk: ") + multiplexer +
                  " is the pseudo-terminal multiplexer, which opens a new terminal that no unit is on;"
                  " name the unit's terminal (such as /dev/pts/N)\n"
                  "Try '807qmk --help'.\n");
  }
}

// Another virtual console is a terminal like any other port; the one the
// program runs on is refused, untouched.
TEST(PortNameTest, AVirtualConsoleIsAPortUnlessTheProgramRunsOnIt) {
  int other = ::open(kOtherConsole, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (other < 0) GTEST_SKIP() << "no virtual consoles here";
  termios found{};
  ASSERT_EQ(tcgetattr(other, &found), 0);

  Outcome own = runOn(kOwnConsole, "", kOwnConsole);
  EXPECT_EQ(own.status, 2) << own.err;
  EXPECT_EQ(own.err, std::string("807qmk: ") + kOwnConsole +
                         " is the terminal this program runs on, not a serial port\n");

  Outcome port = runOn(kOtherConsole, "\r");  // an empty setpoint: open, then close
  EXPECT_EQ(port.status, 0) << port.err;
  EXPECT_NE(port.out.find(kPrompt), std::string::npos) << hex(port.out);
  EXPECT_EQ(port.err, "");

  tcsetattr(other, TCSANOW, &found);
  ::close(other);
}

TEST(PortNameTest, ADeviceServersSchemeMayBeInCapitals) {
  ProgramRun sim({"--rfc2217", "0"}, MKQ_SIM);
  ASSERT_TRUE(sim.waitForOutput("\n"));
  std::string url = sim.output().substr(0, sim.output().find('\n'));
  ASSERT_EQ(url.rfind("rfc2217://", 0), 0u) << url;
  ProgramRun run({"RFC2217://" + url.substr(10)});
  run.type("42\r ");
  run.closeInput();
  EXPECT_EQ(run.wait(), 0);
  EXPECT_NE(run.output().find(kAcknowledged), std::string::npos) << hex(run.output());
  EXPECT_NE(run.output().find("Dekadenstand = : "), std::string::npos) << hex(run.output());
}

}  // namespace
}  // namespace e2e
