// The program's endings on a real terminal (a tmux pane): the break and the
// key prompt as the operator sees them, the terminal's settings given back
// exactly, no key left over for the shell, and the exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include "harness.h"
#include "tmux_session.h"

namespace e2e {
namespace {

const std::string kPromptShown = " Eingabe des Sollwertes der Dekade :";
const std::string kKeyPromptShown = "Beliebige Taste zum Fortsetzen dr\xC3\xBC" "cken";
const std::string kAcknowledgedShown = "\xC3\x9C" "bertragung richtig abgeschlossen";

// The program on `port` in a pane, with a recording shell around it;
// `redirect` is appended to its command line.
TmuxSession programPane(const std::string& port, const std::string& redirect = "") {
  return TmuxSession(recording(std::string(MKQ_PROGRAM) + " " + port + " " + redirect), 80, 25,
                     "screen");
}

std::string readFileOf(const std::string& path) {
  std::string bytes;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return bytes;
}

// The terminal must look as before, and no key may have reached the shell.
void expectTerminalGivenBack(const TmuxSession& pane) {
  std::string before = pane.waitForFile("before");
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(pane.waitForFile("after"), before);
  EXPECT_EQ(pane.waitForFile("leftover"), "");
}

// The program on a line the test plays as the unit, in a pane that shows
// its first prompt.
template <class Base>
class ProgramInPane : public Base {
 protected:
  void SetUp() override { ASSERT_GT(pane.waitForRow(kPromptShown), 0); }
  // Sends setpoint 5 and acknowledges it; true once the pane shows the run
  // in its one-second pause.
  bool enterThePause() {
    pane.type("5");
    pane.press("Enter");
    unit.readLine();
    unit.send("\x06");
    return pane.waitForRow(kAcknowledgedShown) > 0;
  }

  UnitPort unit;
  TmuxSession pane = programPane(unit.path());
};
using RuntimeTmuxTest = ProgramInPane<::testing::Test>;

TEST_F(RuntimeTmuxTest, BreakShowsBehindTheTypedDigitsThenTheKeyPromptWaitsForAKey) {
  pane.type("12");
  ASSERT_GT(pane.waitForRow(kPromptShown + " 12"), 0);
  pane.press("C-c");
  int row = pane.waitForRow(kKeyPromptShown);
  ASSERT_GE(row, 2);
  PaneCapture shown = pane.capture();
  EXPECT_EQ(shown.row(row - 1), kPromptShown + " 12*Unterbrochen*");
  EXPECT_EQ(shown.row(row), kKeyPromptShown);
  usleep(300000);
  EXPECT_FALSE(pane.hasFile("status")) << "the key prompt did not wait";
  pane.type("x");
  EXPECT_EQ(recordedStatus(pane), 0);
  expectTerminalGivenBack(pane);
  EXPECT_EQ(unit.readQuiet(100), "");  // nothing was sent
}

// The unit's end of a line that nobody else holds open, so that the test
// sees when the program lets go of the port.
class SoleLine {
 public:
  SoleLine() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    grantpt(master_);
    unlockpt(master_);
    path_ = ptsname(master_);
    int slave = ::open(path_.c_str(), O_RDWR | O_NOCTTY);
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    ::close(slave);
  }
  ~SoleLine() { ::close(master_); }
  const std::string& path() const { return path_; }
  void send(std::string_view bytes) { (void)::write(master_, bytes.data(), bytes.size()); }
  // Up to and including the next CR.
  std::string readLine() {
    std::string line;
    char byte = 0;
    while (line.empty() || line.back() != '\r') {
      pollfd in{master_, POLLIN, 0};
      if (poll(&in, 1, 5000) <= 0 || ::read(master_, &byte, 1) != 1) break;
      line.push_back(byte);
    }
    return line;
  }
  // The program has closed its side.
  bool released() {
    pollfd in{master_, POLLIN, 0};
    return poll(&in, 1, 0) == 1 && (in.revents & POLLHUP);
  }

 private:
  int master_ = -1;
  std::string path_;
};

TEST(RuntimeTmuxFailureTest, AFailureShowsTheKeyPromptAfterTheChannelIsClosedAndOldKeysDoNotEndIt) {
  SoleLine unit;
  TmuxSession pane = programPane(unit.path());
  ASSERT_GT(pane.waitForRow(kPromptShown), 0);
  pane.type("5");
  pane.press("Enter");
  ASSERT_EQ(hex(unit.readLine()), hex("\x04" "00pw" "\x02" "000005" "\x03\r"));
  // More than the receive queue holds arrives during the pause: failure 69
  // when the reply is collected. Keys typed meanwhile wait unread.
  unit.send("\x06");
  ASSERT_GT(pane.waitForRow(kAcknowledgedShown), 0);
  unit.send(std::string(600, 'x'));
  pane.type("abc");
  int row = pane.waitForRow(kKeyPromptShown);
  ASSERT_GE(row, 4);
  EXPECT_TRUE(unit.released()) << "the key prompt came before the channel was closed";
  PaneCapture shown = pane.capture();
  // The cursor stood at column 1: the report's first line end leaves an
  // empty row above it, the key prompt's line end one below it.
  EXPECT_EQ(shown.row(row - 3), "");
  EXPECT_EQ(shown.row(row - 2).rfind("\xC3\x9C" "berlauf des Kommunikationspuffers in Modul 807QMK   an Adresse ", 0), 0u)
      << shown.row(row - 2);
  EXPECT_EQ(shown.row(row - 1), "");
  usleep(300000);
  EXPECT_FALSE(pane.hasFile("status")) << "keys typed before the prompt ended the wait";
  pane.type("q");
  EXPECT_EQ(recordedStatus(pane), 0);
  expectTerminalGivenBack(pane);
}

TEST(RuntimeTmuxFailureTest, WithOnlyOneStreamRedirectedAFailureShowsNoKeyPrompt) {
  {
    TmuxSession pane = programPane("/nonexistent/port", "> \"$D/out\"");
    EXPECT_EQ(recordedStatus(pane), 0);
    std::string out = pane.waitForFile("out");
    EXPECT_NE(out.find("\r\nGer\x84t nicht verf\x81gbar in Modul 807QMK   an Adresse "), std::string::npos)
        << hex(out);
    EXPECT_EQ(out.find("Beliebige"), std::string::npos);
    expectTerminalGivenBack(pane);
  }
  {
    TmuxSession pane = programPane("/nonexistent/port", "< /dev/null");
    EXPECT_EQ(recordedStatus(pane), 0);
    EXPECT_GT(pane.waitForRow("Ger\xC3\xA4t nicht verf\xC3\xBCgbar in Modul 807QMK   an Adresse "), 0);
    EXPECT_EQ(pane.waitForRow("Beliebige", 0), 0);
    expectTerminalGivenBack(pane);
  }
}

// With both streams redirected no key is read from the terminal, and the
// break key typed there does not end the run either.
TEST(RuntimeTmuxFailureTest, WithBothStreamsRedirectedCtrlCAtTheTerminalIsNoBreak) {
  char dir[] = "/tmp/mkq-fifo-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string in = std::string(dir) + "/in";
  const std::string out = std::string(dir) + "/out";
  ASSERT_EQ(mkfifo(in.c_str(), 0600), 0);
  UnitPort unit;
  TmuxSession pane = programPane(unit.path(), "< " + in + " > " + out);
  int setpoints = -1;
  ASSERT_TRUE(waitFor([&] {
    setpoints = ::open(in.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // once the program reads it
    return setpoints >= 0;
  }));
  ASSERT_TRUE(waitFor([&] { return hex(readFileOf(out)).find("3A 20") != std::string::npos; }));
  pane.press("C-c");
  usleep(300000);
  EXPECT_FALSE(pane.hasFile("status")) << "the run ended on Ctrl-C";
  ASSERT_EQ(::write(setpoints, "\r", 1), 1);  // an empty setpoint: the normal end
  EXPECT_EQ(recordedStatus(pane), 0);
  ::close(setpoints);
  expectTerminalGivenBack(pane);
  unlink(in.c_str());
  unlink(out.c_str());
  rmdir(dir);
}

TEST_F(RuntimeTmuxTest, AnEmptySetpointEndsWithoutKeyPromptAndGivesTheTerminalBack) {
  pane.press("Enter");
  EXPECT_EQ(recordedStatus(pane), 0);
  EXPECT_EQ(pane.waitForRow("Beliebige", 0), 0);
  expectTerminalGivenBack(pane);
}

// The break setting is off for the whole run: Ctrl-C during the pause is
// only a key, which the end-of-cycle poll takes, and the run goes on.
TEST_F(RuntimeTmuxTest, CtrlCDuringThePauseIsAKeyForTheEndOfCyclePoll) {
  ASSERT_TRUE(enterThePause());
  pane.press("C-c");
  EXPECT_EQ(hex(unit.readLine()), hex("\x04" "00pr" "\x05\r"));
  unit.send("\x02" "00" "000005" " " "Z" "\x03");
  ASSERT_GT(pane.waitForRow("Dekadenstand = : 000005"), 0);
  // The first prompt's row holds the typed 5; the next prompt stands alone.
  auto promptsAlone = [&] {
    std::vector<std::string> rows = pane.capture().rows;
    return std::count(rows.begin(), rows.end(), kPromptShown);
  };
  waitFor([&] { return promptsAlone() > 0; }, 10000);
  ASSERT_EQ(promptsAlone(), 1) << "no next prompt";
  EXPECT_EQ(pane.waitForRow("Unterbrochen", 0), 0);
  EXPECT_FALSE(pane.hasFile("status"));
  pane.press("Enter");
  EXPECT_EQ(recordedStatus(pane), 0);
  expectTerminalGivenBack(pane);
}

using SignalTmuxTest = ProgramInPane<::testing::TestWithParam<int>>;

// Sent from outside during the one-second pause, with keys waiting (a crash
// signal stands for a crash there): the terminal comes back as it was, the
// keys do not reach the shell, and the exit status is the signal's.
TEST_P(SignalTmuxTest, ASignalDuringThePauseGivesTheTerminalBack) {
  ASSERT_TRUE(enterThePause());
  pane.type("zz");
  ASSERT_TRUE(pane.waitForUnreadKeys(2));
  pid_t pid = recordedPid(pane);
  kill(pid, GetParam());
  EXPECT_EQ(recordedStatus(pane), 128 + GetParam());
  expectTerminalGivenBack(pane);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalTmuxTest, ::testing::Values(SIGTERM, SIGHUP, SIGINT, SIGQUIT,
                                                           SIGSEGV, SIGABRT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
}  // namespace e2e
