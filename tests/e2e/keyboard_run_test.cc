// Typing at the real program's console in tmux: what the operator sees, what
// goes out on the line, and how the keys of line editing and the key poll act.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/tmux_session.h"

namespace e2e {
namespace {

const std::string kAck = "\x06";
const std::string kQuery = "\00400pr\005\r";
const std::string kReply = "\00200000042 Z\003";
const std::string kPromptText(kPrompt);
// The prompt as a row shows it with nothing typed: its last blank is cut.
const std::string kPromptRow = kPromptText.substr(0, kPromptText.size() - 1);
// The cells the first row leaves for typed text behind the prompt.
const std::size_t kFirstRowCells = 80 - kPromptText.size();
const std::string kHundredDigits = [] {
  std::string digits;
  for (int i = 0; i < 100; ++i) digits += static_cast<char>('0' + i % 10);
  return digits;
}();

std::string setpointFrame(std::string_view setpoint) {
  return "\00400pw\002" + std::string(setpoint) + "\x03\r";
}

// The unit's side of one cycle for a setpoint that is expected to arrive;
// `duringThePause` runs between the acknowledgement and the query.
void answerCycle(
    UnitPort& unit, const std::string& setpoint, const std::function<void()>& duringThePause = [] {}) {
  EXPECT_EQ(hex(unit.readLine()), hex(setpointFrame(setpoint)));
  unit.send(kAck);
  duringThePause();
  EXPECT_EQ(hex(unit.readLine()), hex(kQuery));
  unit.send(kReply);
}

class KeyboardConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmux.waitForText(kPromptRow)) << rows(); }

  void answerCycle(
      const std::string& setpoint, const std::function<void()>& duringThePause = [] {}) {
    e2e::answerCycle(unit, setpoint, duringThePause);
  }
  std::string rows() { return tmux.capture().shown(); }
  std::vector<std::string> screen() { return tmux.capture().rows; }
  int promptRows() {
    int n = 0;
    for (const std::string& row : screen()) n += row.starts_with(kPromptRow);
    return n;
  }
  void waitForPrompts(int count) {
    waitFor([&] { return promptRows() >= count; });
    ASSERT_EQ(promptRows(), count) << rows();
  }
  // Enter sends the line; the unit answers with `setpoint` expected, and the
  // cycle ends at the next prompt.
  void enterAndAnswer(const std::string& setpoint, int promptsThen = 2) {
    tmux.press("Enter");
    answerCycle(setpoint);
    waitForPrompts(promptsThen);
  }
  // Types kHundredDigits, longer than the row; false unless it wraps.
  bool typeHundredDigits() {
    tmux.type(kHundredDigits);
    return tmux.waitForText(kHundredDigits.substr(kFirstRowCells));
  }
  // The verdict stands on the row below the two-row line.
  void expectVerdictBelowTheWrappedLine() {
    EXPECT_TRUE(screen()[4].starts_with("\xC3\234bertragung")) << rows();
  }
  int exitStatus() { return recordedStatus(tmux); }
  void endRun() {
    tmux.press("Enter");
    EXPECT_EQ(exitStatus(), 0);
  }

  UnitPort unit;
  TmuxSession tmux{recording(std::string(MKQ_PROGRAM) + " " + unit.path()), 80, 25, "screen"};
};

TEST_F(KeyboardConsoleTest, EditedLineGoesOutAsShown) {
  // 1234, two left, Backspace deletes the 2, 9 overwrites the 3; Home, Ins
  // and 5 insert in front.
  tmux.type("1234");
  tmux.press({"Left", "Left", "BSpace"});
  tmux.type("9");
  tmux.press({"Home", "IC"});
  tmux.type("5");
  ASSERT_TRUE(tmux.waitForText(kPromptText + "5194")) << rows();
  enterAndAnswer("005194");
  endRun();
}

TEST_F(KeyboardConsoleTest, ALineLongerThanTheRowWrapsAndIsSentWhole) {
  ASSERT_TRUE(typeHundredDigits()) << rows();
  std::vector<std::string> shown = screen();
  EXPECT_EQ(shown[2], kPromptText + kHundredDigits.substr(0, kFirstRowCells));
  EXPECT_EQ(shown[3], kHundredDigits.substr(kFirstRowCells));
  enterAndAnswer(kHundredDigits);
  expectVerdictBelowTheWrappedLine();
  endRun();
}

// Needs the screen's cursorBack to go up to the row above from column 1.
TEST_F(KeyboardConsoleTest, EditingOnTheFirstRowOfAWrappedLine) {
  ASSERT_TRUE(typeHundredDigits()) << rows();
  tmux.press({"Home", "DC"});
  std::string edited = kHundredDigits.substr(1);
  ASSERT_TRUE(tmux.waitForText(kPromptText + edited.substr(0, kFirstRowCells))) << rows();
  EXPECT_EQ(screen()[3], edited.substr(kFirstRowCells)) << rows();
  // Enter with the edit position on the first row: the next output still
  // starts below the whole line.
  enterAndAnswer(edited);
  expectVerdictBelowTheWrappedLine();
  endRun();
}

TEST_F(KeyboardConsoleTest, EscBlanksTheTypedTextBackToThePrompt) {
  tmux.type("12345");
  ASSERT_TRUE(tmux.waitForText(kPromptText + "12345"));
  tmux.press("Escape");
  waitFor([&] { return screen()[2] == kPromptRow; });
  EXPECT_EQ(screen()[2], kPromptRow) << rows();
  tmux.type("7");
  enterAndAnswer("000007");
  endRun();
}

TEST_F(KeyboardConsoleTest, CtrlAShowsInOneCellAndGoesOutAsByteOne) {
  tmux.type("a");
  tmux.press("C-a");
  tmux.type("b");
  // Waited for on the line's row: the banner holds a b already.
  ASSERT_TRUE(waitFor([&] { return screen()[2].ends_with("b"); })) << rows();
  std::string row = screen()[2];
  ASSERT_TRUE(row.starts_with(kPromptText + "a")) << rows();
  EXPECT_TRUE(row.ends_with("b")) << rows();
  enterAndAnswer("000a\001b");
  endRun();
}

TEST_F(KeyboardConsoleTest, KeysTypedDuringThePauseFeedThePollAndTheNextLine) {
  tmux.type("1");
  tmux.press("Enter");
  answerCycle("000001", [&] { tmux.type("xy"); });
  waitForPrompts(2);
  // The poll took x; y waits at the start of the next line.
  ASSERT_TRUE(tmux.waitForText(kPromptText + "y")) << rows();
  tmux.type("z");
  enterAndAnswer("0000yz", 3);
  endRun();
}

TEST_F(KeyboardConsoleTest, F1AtThePollLetsTheCycleGoOnAndASpaceEndsIt) {
  tmux.type("2");
  tmux.press("Enter");
  answerCycle("000002", [&] { tmux.press("F1"); });
  waitForPrompts(2);
  EXPECT_EQ(screen()[5], kPromptRow) << rows();
  tmux.type("3");
  tmux.press("Enter");
  answerCycle("000003", [&] { tmux.type(" "); });
  EXPECT_EQ(exitStatus(), 0);
}

TEST_F(KeyboardConsoleTest, UpBeepsAndF1DoesNot) {
  tmux.press({"F1", "F12"});
  tmux.type("q");
  ASSERT_TRUE(tmux.waitForText(kPromptText + "q"));
  EXPECT_EQ(tmux.bells(), 0);
  tmux.press("Up");
  tmux.type("r");
  ASSERT_TRUE(tmux.waitForText(kPromptText + "qr"));
  EXPECT_EQ(tmux.bells(), 1);
  // Keys the line has no use for leave nothing in it.
  tmux.press({"C-Up", "M-Enter"});
  enterAndAnswer("0000qr");
  endRun();
}

TEST_F(KeyboardConsoleTest, CtrlCEndsTheRunBehindTheTypedDigits) {
  tmux.type("12");
  tmux.press({"Home", "C-c"});
  ASSERT_TRUE(tmux.waitForText(kPromptText + "12*Unterbrochen*")) << rows();
  ASSERT_TRUE(tmux.waitForText("Beliebige Taste zum Fortsetzen dr")) << rows();
  tmux.press("x");
  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(unit.readQuiet(100), "");
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// Standard input and output both pipes: bytes in, bytes out.
class KeyboardRedirectedTest : public ::testing::Test {
 protected:
  std::string start() { return " \r\n" + std::string(kBanner) + "\r\n"; }
  std::string cycleOutput(const std::string& typed) {
    return kPromptText + typed + "\r\n" + std::string(kAcknowledged) + "\r\n" +
           "Dekadenstand = : 000042 \r\n";
  }
  UnitPort unit;
};

TEST_F(KeyboardRedirectedTest, LinesEndAtCarriageReturnsAndLineFeedsAreIgnored) {
  ProgramRun run({unit.path()});
  run.type("12\r\n34\r\n");
  run.closeInput();
  answerCycle(unit, "000012");
  // The poll takes the 10; the next line is 34.
  answerCycle(unit, "000034");
  EXPECT_EQ(run.wait(), 0);
  std::string out = run.output();
  std::string expected = start() + cycleOutput("12") + cycleOutput("34") + kPromptText +
                         "\r\nEingabe nach Dateiende in Modul 807QMK   an Adresse ";
  EXPECT_EQ(out.substr(0, expected.size()), expected);
  EXPECT_EQ(out.size(), expected.size() + 9 + 2);  // the location and CR LF
}

TEST_F(KeyboardRedirectedTest, ALastLineWithoutCarriageReturnFailsWith62) {
  ProgramRun run({unit.path()});
  run.type("12");
  run.closeInput();
  EXPECT_EQ(run.wait(), 0);
  EXPECT_TRUE(run.output().starts_with(start() + kPromptText + "\r\nEingabe nach Dateiende"))
      << hex(run.output());
  EXPECT_EQ(unit.readQuiet(200), "");
}

TEST_F(KeyboardRedirectedTest, ControlBytesEditAndTheLineIsWrittenOnceAtItsEnd) {
  ProgramRun run({unit.path()});
  // a, Backspace, bc, Esc empties, x, Tab to 8, Y, Ctrl-A, a bell, byte 0;
  // then Enter, and a space for the poll.
  run.type(std::string("a\x08"
                       "bc\x1B"
                       "x\tY\x01\x07",
                       10) +
           std::string(1, '\0') + "\r ");
  run.closeInput();
  const std::string line = "x       Y\x01\xFE";
  answerCycle(unit, line);
  EXPECT_EQ(run.wait(), 0);
  // The bell went out when it was met; the line follows behind the prompt.
  std::string expected = start() + kPromptText + "\x07" + line + "\r\n";
  EXPECT_EQ(hex(run.output().substr(0, expected.size())), hex(expected));
}

TEST_F(KeyboardRedirectedTest, ByteThreeInterrupts) {
  ProgramRun run({unit.path()});
  run.type("12\00334\r");
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(run.output(), start() + kPromptText + "*Unterbrochen*");
  EXPECT_EQ(unit.readQuiet(200), "");
}

}  // namespace
}  // namespace e2e
