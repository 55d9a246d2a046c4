// The console when the process is held short on a real terminal (a tmux
// pane): too few descriptors, a tiny stack. Either the run goes on or it ends
// with a report the operator can read and the terminal as it was.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "support/harness.h"
#include "support/patience.h"
#include "support/tmux_session.h"

namespace e2e {
namespace {

const std::string kPromptShown = " Eingabe des Sollwertes der Dekade :";
const std::string kShortageShown = "Speicherkapazit\xC3\xA4t reicht nicht aus in Modul 807QMK   an Adresse ";
const std::string kKeyPromptShown =
    "Beliebige Taste zum Fortsetzen dr\xC3\xBC"
    "cken";

void expectTerminalGivenBack(const TmuxSession& pane) {
  std::string before = pane.waitForFile("before");
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(pane.waitForFile("after"), before);
  EXPECT_EQ(pane.waitForFile("leftover"), "");
}

// The program under `limit` (a ulimit command) in a pane with a recording
// shell around it; its standard error goes to the session's file "err" as
// it is started, so that what the shell waiting for it says of a signal
// stays on the terminal.
TmuxSession limitedPane(const std::string& limit, const std::string& arguments) {
  return TmuxSession(recording("sh -c 'exec 2> \"$MKQ_TMUX_DIR/err\"; " + limit + "; exec \"$0\" \"$@\"' " +
                               std::string(MKQ_PROGRAM) + " " + arguments),
                     80, 25, "screen");
}

struct ShortCase {
  const char* name;
  std::string options;  // before the port
};

void PrintTo(const ShortCase& c, std::ostream* out) { *out << c.name; }

class DescriptorShortageTest : public ::testing::TestWithParam<ShortCase> {};

// Five descriptors: the three standard streams, the terminal, and none for
// the wake-up of a continued run; with a trace and a log open first, none
// even for the terminal, which is then drawn on through standard output.
// Either way failure 7 at once, in the terminal's own characters (no raw
// code page 437), the key prompt, nothing sent, the terminal as it was.
TEST_P(DescriptorShortageTest, IsFailure7AtOnceReportedReadably) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own run-time needs descriptors and stack that this limit takes away";
#endif
  UnitPort unit;
  TmuxSession pane = limitedPane("ulimit -n 5", GetParam().options + " " + unit.path());
  int row = pane.waitForRow(kShortageShown);
  ASSERT_GT(row, 0) << pane.capture().shown();
  EXPECT_EQ(pane.waitForRow(kKeyPromptShown), row + 2) << pane.capture().shown();
  EXPECT_EQ(pane.waitForRow("Dekaden", 0), 0) << "the run began regardless";
  EXPECT_FALSE(pane.hasFile("status")) << "the key prompt did not wait";
  pane.type("x");
  EXPECT_EQ(recordedStatus(pane), 0);
  expectTerminalGivenBack(pane);
  EXPECT_EQ(pane.waitForFile("err"), "807qmk: failure 7 (out of memory): Too many open files\n");
  EXPECT_EQ(unit.readQuiet(100), "");
  // A run that never began keeps no records: the files made for it go again.
  EXPECT_FALSE(pane.hasFile("log")) << pane.waitForFile("log");
  EXPECT_FALSE(pane.hasFile("trace"));
}

INSTANTIATE_TEST_SUITE_P(Limits, DescriptorShortageTest,
                         ::testing::Values(ShortCase{"no_wake_up_pipe", ""},
                                           ShortCase{"no_descriptor_for_the_terminal",
                                                     "--trace \"$D/trace\" --log \"$D/log\""}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SmallStackCase {
  const char* name;
  std::string options;  // before the port
  bool killedInThePause;
};

void PrintTo(const SmallStackCase& c, std::ostream* out) { *out << c.name; }

class SmallStackTest : public ::testing::TestWithParam<SmallStackCase> {};

// A 64 KiB stack cannot hold what the C library needs to read the
// terminal's description (about 100 KiB): the run goes on all the same,
// through a cycle, with its writer threads too, and a signal's way out still
// gives the terminal back. (At 16 KiB the dynamic loader itself runs out of
// stack now and then, before the program's first instruction.)
TEST_P(SmallStackTest, ARunUnderATinyStackLimitGoesOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own run-time needs descriptors and stack that this limit takes away";
#endif
  const SmallStackCase& c = GetParam();
  UnitPort unit;
  TmuxSession pane = limitedPane("ulimit -s 64", c.options + " " + unit.path());
  ASSERT_GT(pane.waitForRow(kPromptShown), 0) << pane.capture().shown();
  pane.type("5");
  pane.press("Enter");
  EXPECT_EQ(hex(unit.readLine()), hex("\00400pw\002000005\003\r"));
  unit.send("\x06");
  if (c.killedInThePause) {
    ASSERT_GT(pane.waitForRow("\xC3\x9C"
                              "bertragung richtig abgeschlossen"),
              0)
        << pane.capture().shown();
    kill(recordedPid(pane), SIGTERM);
    EXPECT_EQ(recordedStatus(pane), 128 + SIGTERM);
  } else {
    EXPECT_EQ(hex(unit.readLine()), hex("\00400pr\005\r"));
    unit.send("\00200000005 Z\003");
    ASSERT_GT(pane.waitForRow("Dekadenstand = : 000005"), 0) << pane.capture().shown();
    pane.press("Enter");
    EXPECT_EQ(recordedStatus(pane), 0);
  }
  expectTerminalGivenBack(pane);
  EXPECT_EQ(pane.waitForFile("err", 0), "");
}

INSTANTIATE_TEST_SUITE_P(Runs, SmallStackTest,
                         ::testing::Values(SmallStackCase{"plain", "", false},
                                           SmallStackCase{"with_a_trace_and_a_log",
                                                          "--trace \"$D/trace\" --log \"$D/log\"", false},
                                           SmallStackCase{"killed_in_the_pause", "", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
