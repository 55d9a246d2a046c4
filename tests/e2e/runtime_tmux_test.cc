// The program's endings on a real terminal (a tmux pane): the break and the
// key prompt as the operator sees them, the terminal's settings given back
// exactly, no key left over for the shell, and the exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <regex>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "support/harness.h"
#include "support/patience.h"
#include "support/pty_pair.h"
#include "support/text_files.h"
#include "support/tmux_session.h"

namespace e2e {
namespace {

const std::string kPromptShown = " Eingabe des Sollwertes der Dekade :";
const std::string kKeyPromptShown =
    "Beliebige Taste zum Fortsetzen dr\xC3\xBC"
    "cken";
const std::string kAcknowledgedShown =
    "\xC3\x9C"
    "bertragung richtig abgeschlossen";

// The program on `port` in a pane, with a recording shell around it;
// `redirect` is appended to its command line.
TmuxSession programPane(const std::string& port, const std::string& redirect = "") {
  return TmuxSession(recording(std::string(MKQ_PROGRAM) + " " + port + " " + redirect), 80, 25, "screen");
}

using mkq::testing::contentOf;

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
  SoleLine() { line_.closeSlave(); }  // set raw, then left to the program alone
  const std::string& path() const { return line_.slaveName(); }
  void send(std::string_view bytes) { line_.send(bytes); }
  // Up to and including the next CR.
  std::string readLine() {
    std::string line;
    char byte = 0;
    while (line.empty() || line.back() != '\r') {
      pollfd in{line_.master(), POLLIN, 0};
      if (poll(&in, 1, mkq::testing::kPatienceMs) <= 0 || ::read(line_.master(), &byte, 1) != 1) break;
      line.push_back(byte);
    }
    return line;
  }
  // The program has closed its side.
  bool released() {
    pollfd in{line_.master(), POLLIN, 0};
    return poll(&in, 1, 0) == 1 && (in.revents & POLLHUP);
  }

 private:
  mkq::testing::PtyPair line_{mkq::testing::PtyPair::Slave::heldRaw};
};

TEST(RuntimeTmuxFailureTest, AFailureShowsTheKeyPromptAfterTheChannelIsClosedAndOldKeysDoNotEndIt) {
  SoleLine unit;
  TmuxSession pane = programPane(unit.path());
  ASSERT_GT(pane.waitForRow(kPromptShown), 0);
  pane.type("5");
  pane.press("Enter");
  ASSERT_EQ(hex(unit.readLine()), hex("\00400pw\002000005\003\r"));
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
  EXPECT_EQ(shown.row(row - 2).rfind("\xC3\x9C"
                                     "berlauf des Kommunikationspuffers in Modul 807QMK   an Adresse ",
                                     0),
            0u)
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

struct InterruptCase {
  const char* name;
  std::string redirect;  // $OTHER: a terminal of another session
  bool promptOnScreen;   // else the prompt goes to $D/out
};

class InterruptTmuxTest : public ::testing::TestWithParam<InterruptCase> {};

// When the keys are not read from the operator's terminal, Ctrl-C there is
// the way to stop the run: the signal's way out, the terminal given back.
TEST_P(InterruptTmuxTest, CtrlCAtTheTerminalEndsARunThatDoesNotReadIt) {
  const InterruptCase& c = GetParam();
  UnitPort unit;
  UnitPort other;  // never sends: the program waits for its input for ever
  std::string redirect = std::regex_replace(c.redirect, std::regex("\\$OTHER"), other.path());
  // The shell around the program outlives the interrupt key, as a login shell would.
  TmuxSession pane(recording(std::string(MKQ_PROGRAM) + " " + unit.path() + " " + redirect, "trap : INT"), 80,
                   25, "screen");
  if (c.promptOnScreen) {
    ASSERT_GT(pane.waitForRow(kPromptShown), 0);
  } else {
    ASSERT_TRUE(
        waitFor([&] { return contentOf(pane.file("out")).find(std::string(kPrompt)) != std::string::npos; }));
  }
  pane.press("C-c");
  EXPECT_EQ(recordedStatus(pane), 128 + SIGINT);
  expectTerminalGivenBack(pane);
}

void PrintTo(const InterruptCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(Routes, InterruptTmuxTest,
                         ::testing::Values(InterruptCase{"input_from_another_terminal", "< $OTHER", true},
                                           InterruptCase{"both_redirected", "< $OTHER > \"$D/out\"", false},
                                           InterruptCase{"both_redirected_from_a_file",
                                                         "< /dev/zero > \"$D/out\"", false}),
                         [](const auto& info) { return std::string(info.param.name); });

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
  EXPECT_EQ(hex(unit.readLine()), hex("\00400pr\005\r"));
  unit.send("\00200000005 Z\003");
  ASSERT_GT(pane.waitForRow("Dekadenstand = : 000005"), 0);
  // The first prompt's row holds the typed 5; the next prompt stands alone.
  auto promptsAlone = [&] {
    std::vector<std::string> rows = pane.capture().rows;
    return std::count(rows.begin(), rows.end(), kPromptShown);
  };
  waitFor([&] { return promptsAlone() > 0; });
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

// Every signal whose default action ends the process, the timers and user
// signals nobody in the program uses among them.
INSTANTIATE_TEST_SUITE_P(Signals, SignalTmuxTest,
                         ::testing::Values(SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGSEGV, SIGABRT, SIGUSR1,
                                           SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGSYS,
                                           SIGTRAP, SIGSTKFLT, SIGPWR, SIGIO, SIGRTMIN, SIGRTMAX),
                         [](const auto& info) {
                           if (info.param == SIGRTMIN) return std::string("RTMIN");
                           if (info.param == SIGRTMAX) return std::string("RTMAX");
                           return std::string(sigabbrev_np(info.param));
                         });

// The state letter of a process: 'T' while it is stopped.
char processState(pid_t pid) {
  std::string stat = contentOf("/proc/" + std::to_string(pid) + "/stat");
  std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

class StopTmuxTest : public ::testing::TestWithParam<int> {};

// In an interactive shell: stopped at the prompt with a line half typed,
// then `fg`. The terminal goes back to the shell, which reports the stop
// below the line; continued, the program takes the terminal again, shows
// the prompt and the line below the shell's lines and reads on.
TEST_P(StopTmuxTest, AStoppedRunTakenBackWithFgGoesOnWithTheLineBeingTyped) {
  UnitPort unit;
  TmuxSession pane("env PS1='$ ' bash --norc --noprofile -i", 80, 25, "screen");
  ASSERT_TRUE(pane.waitForText("$"));
  pane.type(
      "D=\"$MKQ_TMUX_DIR\"; stty -g > \"$D/before\"; sh -c 'echo $$ > \"$1/pid\"; exec \"$2\" \"$3\"' sh "
      "\"$D\" " +
      std::string(MKQ_PROGRAM) + " " + unit.path());
  pane.press("Enter");
  ASSERT_GT(pane.waitForRow(kPromptShown), 0);
  pane.type("12");
  ASSERT_GT(pane.waitForRow(kPromptShown + " 12"), 0);
  pid_t pid = recordedPid(pane);
  kill(pid, GetParam());
  int stopped = pane.waitForRow("Stopped");
  ASSERT_GT(stopped, 0) << pane.capture().shown();
  pane.type("fg");
  pane.press("Enter");
  int shown = 0;
  ASSERT_TRUE(waitFor([&] {
    PaneCapture now = pane.capture();
    for (int row = stopped + 1; row <= 25; ++row)
      if (now.row(row) == kPromptShown + " 12") shown = row;
    return shown > 0;
  })) << pane.capture().shown();
  PaneCapture now = pane.capture();
  EXPECT_EQ(now.cursorRow, shown);
  EXPECT_EQ(now.cursorColumn, static_cast<int>(kPromptShown.size()) + 4);
  pane.type("3");
  pane.press("Enter");
  EXPECT_EQ(hex(unit.readLine()), hex("\00400pw\002000123\003\r"));
  EXPECT_EQ(pane.capture().row(shown), kPromptShown + " 123");
  unit.send("\x06");
  EXPECT_EQ(hex(unit.readLine()), hex("\00400pr\005\r"));
  unit.send("\00200000123 Z\003");
  ASSERT_GT(pane.waitForRow("Dekadenstand = : 000123"), 0);
  pane.press("Enter");
  ASSERT_TRUE(waitFor([&] { return processState(pid) == '?'; }));
  pane.type("s=$?; stty -g > \"$D/after\"; echo $s > \"$D/status\"");
  pane.press("Enter");
  EXPECT_EQ(recordedStatus(pane), 0);
  EXPECT_EQ(pane.waitForFile("after"), pane.waitForFile("before"));
}

INSTANTIATE_TEST_SUITE_P(Stops, StopTmuxTest, ::testing::Values(SIGTSTP, SIGTTIN, SIGTTOU),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// Stopped with Ctrl-Z's signal in the middle of a cycle (its one-second
// pause, or while the reply is awaited) and taken back with `fg`: the cycle
// ends below the shell's lines, and the next prompt is shown once.
class StopInCycleTmuxTest : public ::testing::TestWithParam<const char*> {};

TEST_P(StopInCycleTmuxTest, TheNextPromptIsShownOnce) {
  const bool duringReply = std::string(GetParam()) == "reply";
  UnitPort unit;
  TmuxSession pane("env PS1='$ ' bash --norc --noprofile -i", 80, 25, "screen");
  ASSERT_TRUE(pane.waitForText("$"));
  pane.type("D=\"$MKQ_TMUX_DIR\"; sh -c 'echo $$ > \"$1/pid\"; exec \"$2\" \"$3\"' sh \"$D\" " +
            std::string(MKQ_PROGRAM) + " " + unit.path());
  pane.press("Enter");
  ASSERT_GT(pane.waitForRow(kPromptShown), 0);
  pane.type("5");
  pane.press("Enter");
  EXPECT_EQ(hex(unit.readLine()), hex("\00400pw\002000005\003\r"));
  unit.send("\x06");
  ASSERT_GT(pane.waitForRow(kAcknowledgedShown), 0);
  if (duringReply) {
    EXPECT_EQ(hex(unit.readLine()), hex("\00400pr\005\r"));
  }
  pid_t pid = recordedPid(pane);
  kill(pid, SIGTSTP);
  int stopped = pane.waitForRow("Stopped");
  ASSERT_GT(stopped, 0) << pane.capture().shown();
  pane.type("fg");
  pane.press("Enter");
  if (!duringReply) {
    EXPECT_EQ(hex(unit.readLine()), hex("\00400pr\005\r"));
  }
  unit.send("\00200000005 Z\003");
  int reading = pane.waitForRow("Dekadenstand = : 000005");
  ASSERT_GT(reading, stopped) << pane.capture().shown();
  auto promptsBelow = [&] {
    PaneCapture now = pane.capture();
    int n = 0;
    for (int row = stopped + 1; row <= 25; ++row) n += now.row(row) == kPromptShown;
    return n;
  };
  ASSERT_TRUE(waitFor([&] { return promptsBelow() > 0; })) << pane.capture().shown();
  usleep(300000);  // a second prompt would come at once
  PaneCapture now = pane.capture();
  EXPECT_EQ(promptsBelow(), 1) << now.shown();
  EXPECT_EQ(now.row(reading + 1), kPromptShown) << now.shown();
  EXPECT_EQ(now.cursorRow, reading + 1);
  pane.press("Enter");
  ASSERT_TRUE(waitFor([&] { return processState(pid) == '?'; }));
}

INSTANTIATE_TEST_SUITE_P(Moments, StopInCycleTmuxTest, ::testing::Values("pause", "reply"),
                         [](const auto& info) { return std::string(info.param); });

// SIGSTOP cannot be caught: the terminal stays in key mode while stopped.
// Whoever has it meanwhile (here the test, as a shell) writes below the
// line and sets its own settings; continued, the program takes it back.
TEST_F(RuntimeTmuxTest, AfterAnUncatchableStopTheTerminalIsTakenBackAndTheLineShownAgain) {
  pane.type("12");
  ASSERT_GT(pane.waitForRow(kPromptShown + " 12"), 0);
  pid_t pid = recordedPid(pane);
  std::string before = pane.waitForFile("before");
  kill(pid, SIGSTOP);
  ASSERT_TRUE(waitFor([&] { return processState(pid) == 'T'; }));
  pane.setTerminalSettings(before);
  pane.writeToTerminal("\r\n[1]+  Stopped\r\n$ fg\r\n");
  kill(pid, SIGCONT);
  int shell = pane.waitForRow("$ fg");
  ASSERT_GT(shell, 0);
  ASSERT_TRUE(waitFor([&] { return pane.capture().row(shell + 1) == kPromptShown + " 12"; }))
      << pane.capture().shown();
  pane.type("3");
  pane.press("Enter");
  EXPECT_EQ(hex(unit.readLine()), hex("\00400pw\002000123\003\r"));
  EXPECT_EQ(pane.capture().row(shell + 1), kPromptShown + " 123");
  kill(pid, SIGTERM);
  EXPECT_EQ(recordedStatus(pane), 128 + SIGTERM);
  expectTerminalGivenBack(pane);
}

// Started without a controlling terminal (setsid, or an su that opens a new
// session), the terminal it was handed is still the operator's console.
TEST(RuntimeTmuxSessionTest, WithoutAControllingTerminalTheHandedTerminalIsTheConsole) {
  UnitPort unit;
  TmuxSession pane(recording("setsid -w " + std::string(MKQ_PROGRAM) + " " + unit.path()), 80, 25, "screen");
  ASSERT_GT(pane.waitForRow(kPromptShown), 0);
  pane.type("5");
  pane.press("Enter");
  EXPECT_EQ(hex(unit.readLine()), hex("\00400pw\002000005\003\r"));
  unit.send("\x06");
  ASSERT_GT(pane.waitForRow(kAcknowledgedShown), 0);
  EXPECT_EQ(hex(unit.readLine()), hex("\00400pr\005\r"));
  unit.send("\00200000005 Z\003");
  ASSERT_GT(pane.waitForRow("Dekadenstand = : 000005"), 0);
  pane.type("12");
  ASSERT_GT(pane.waitForRow(kPromptShown + " 12"), 0);
  pane.press("C-c");
  int row = pane.waitForRow(kKeyPromptShown);
  ASSERT_GE(row, 2);
  EXPECT_EQ(pane.capture().row(row - 1), kPromptShown + " 12*Unterbrochen*");
  pane.type("x");
  EXPECT_EQ(recordedStatus(pane), 0);
  expectTerminalGivenBack(pane);
}

struct OwnTerminalCase {
  const char* name;
  std::string arguments;  // $UNIT: the unit's line
  std::string complaint;  // on standard error
};

void PrintTo(const OwnTerminalCase& c, std::ostream* out) { *out << c.name; }

class OwnTerminalTmuxTest : public ::testing::TestWithParam<OwnTerminalCase> {};

// The operator's own terminal is neither a serial port nor a trace file: a
// usage error, before the terminal or the unit's line is touched.
TEST_P(OwnTerminalTmuxTest, IsRefusedAsAUsageError) {
  const OwnTerminalCase& c = GetParam();
  UnitPort unit;
  std::string arguments = std::regex_replace(c.arguments, std::regex("\\$UNIT"), unit.path());
  TmuxSession pane(recording(std::string(MKQ_PROGRAM) + " " + arguments + " 2> \"$D/err\""), 80, 25,
                   "screen");
  EXPECT_EQ(recordedStatus(pane), 2);
  EXPECT_NE(pane.waitForFile("err").find(c.complaint), std::string::npos) << pane.waitForFile("err");
  expectTerminalGivenBack(pane);
  EXPECT_EQ(pane.waitForRow("Dekaden", 0), 0) << pane.capture().shown();
  EXPECT_EQ(unit.readQuiet(100), "");
}

INSTANTIATE_TEST_SUITE_P(
    Devices, OwnTerminalTmuxTest,
    ::testing::Values(
        OwnTerminalCase{"its_terminal_by_name", "$(tty)", "is the terminal this program runs on"},
        OwnTerminalCase{"dev_tty", "/dev/tty", "/dev/tty is the terminal this program runs on"},
        OwnTerminalCase{"standard_output", "/dev/stdout", "is the terminal this program runs on"},
        OwnTerminalCase{"trace_on_dev_tty", "--trace /dev/tty $UNIT",
                        "the trace file /dev/tty is a terminal"},
        OwnTerminalCase{"trace_on_its_terminal", "--trace $(tty) $UNIT", "is a terminal"},
        OwnTerminalCase{"log_on_dev_tty", "--log /dev/tty $UNIT", "the log file /dev/tty is a terminal"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
