// What the program makes of the name of its port: the pseudo-terminal
// multiplexer is no port, a virtual console is one unless the program runs
// on it, and a device server's URL is one whatever the case of its scheme.
#include <gtest/gtest.h>

#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "support/harness.h"

namespace e2e {
namespace {

// Free virtual consoles, from the second on; each is left as it was found.
constexpr const char* kOwnConsole = "/dev/tty2";
constexpr const char* kOtherConsole = "/dev/tty3";

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;
};

// The program with `port`, `input` on standard input, its own session. With
// `console`, standard input and output are that terminal, which becomes the
// session's controlling terminal, and `input` is not given.
Outcome runOn(const std::string& port, const std::string& input, const char* console = nullptr) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    if (console) {
      int terminal = ::open(console, O_RDWR);  // the first terminal a session leader opens is its own
      if (terminal < 0) _exit(126);
      dup2(terminal, STDIN_FILENO);
      dup2(terminal, STDOUT_FILENO);
    }
    execl(MKQ_PROGRAM, MKQ_PROGRAM, port.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  [[maybe_unused]] auto written = ::write(in[1], input.data(), input.size());
  ::close(in[1]);
  Outcome outcome;
  for (auto [fd, into] : {std::pair{out[0], &outcome.out}, std::pair{err[0], &outcome.err}}) {
    char buffer[4096];
    pollfd ready{fd, POLLIN, 0};
    while (poll(&ready, 1, mkq::testing::kPatienceMs) == 1) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      into->append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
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
