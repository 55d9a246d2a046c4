// The program's screen in tmux, a real terminal emulator, with the test
// playing the decade unit on a pseudo-terminal.
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"
#include "tmux_session.h"

namespace e2e {
namespace {

// Answers every setpoint frame with ACK and every query with `reply`.
class PlayedUnit {
 public:
  explicit PlayedUnit(std::string reply) : reply_(std::move(reply)), thread_([this] { serve(); }) {}
  ~PlayedUnit() {
    stop_ = true;
    thread_.join();
  }
  const std::string& path() const { return port_.path(); }

 private:
  void serve() {
    while (!stop_) {
      std::string line = port_.readLine(100);
      if (line.find("00pw") != std::string::npos) port_.send("\x06");
      if (line.find("00pr") != std::string::npos) port_.send(reply_);
    }
  }
  UnitPort port_;
  std::string reply_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string reply(std::string_view reading, char status = 'Z') {
  return "\x02" "00" + std::string(reading) + " " + status + "\x03";
}

std::string program(const PlayedUnit& unit) { return std::string(MKQ_PROGRAM) + " " + unit.path(); }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

const std::string kBannerUtf8 = "    Dekaden Serielle \u00DCbertragung  Test-Programm";
const std::string kPromptUtf8 = " Eingabe des Sollwertes der Dekade :";
const std::string kVerdictUtf8 = "\u00DCbertragung richtig abgeschlossen";

// Waits until the cursor stands behind a prompt with nothing typed. Only
// after the reading is seen does that mean the cycle has ended: the first
// prompt stays on the screen, so its text alone says nothing.
bool waitForTheNextPrompt(const TmuxSession& tmux, int timeoutMs = 5000) {
  return waitFor([&] {
    PaneCapture pane = tmux.capture();
    return pane.row(pane.cursorRow) == kPromptUtf8;
  }, timeoutMs);
}

// One cycle with setpoint 5 from the first prompt: the screen once the
// unit's `reading` is shown and the next prompt waits.
PaneCapture oneCycleShowing(TmuxSession& tmux, const std::string& reading) {
  EXPECT_TRUE(tmux.waitForText("Eingabe"));
  tmux.type("5");
  tmux.press("Enter");
  EXPECT_TRUE(tmux.waitForText(reading));
  EXPECT_TRUE(waitForTheNextPrompt(tmux));
  return tmux.capture();
}

TEST(ScreenInTmux, BannerAndOneCycleAsTheOperatorSeesThem) {
  PlayedUnit unit(reply("000042"));
  TmuxSession tmux("clear; " + recording(program(unit)));
  ASSERT_TRUE(tmux.waitForText("Eingabe"));
  PaneCapture pane = tmux.capture();
  EXPECT_EQ(pane.row(1), "");
  EXPECT_EQ(pane.row(2), kBannerUtf8);
  EXPECT_EQ(pane.row(3), kPromptUtf8);
  tmux.type("42");
  tmux.press("Enter");
  ASSERT_TRUE(tmux.waitForText("abgeschlossen"));
  // During the pause nothing waits for a key: the cursor is hidden.
  EXPECT_FALSE(tmux.capture().cursorVisible);
  ASSERT_TRUE(tmux.waitForText("Dekadenstand"));
  ASSERT_TRUE(waitForTheNextPrompt(tmux, 3000));
  pane = tmux.capture();
  EXPECT_EQ(pane.row(3), kPromptUtf8 + " 42");
  EXPECT_EQ(pane.row(4), kVerdictUtf8);
  EXPECT_EQ(pane.row(5), "Dekadenstand = : 000042");
  EXPECT_EQ(pane.row(6), kPromptUtf8);
  tmux.press("Enter");  // an empty setpoint ends the run
  std::string after = tmux.waitForFile("after", 5000);
  ASSERT_FALSE(after.empty());
  pane = tmux.capture();
  EXPECT_TRUE(pane.cursorVisible);
  EXPECT_EQ(pane.cursorRow, 7);
  EXPECT_EQ(pane.cursorColumn, 1);
  EXPECT_EQ(after, tmux.waitForFile("before"));
}

// The editor keeps its cursor on the cell after the line's end: for a line
// that fills its row that cell is column 1 of the next row, where the line
// end then starts. Printed texts that fill a row leave no empty row (the

// A resize while the program waits at its prompt: from then on lines wrap at
// the new width, and the new last row is left alone.
TEST(ScreenInTmux, AResizedTerminalIsDrawnWithItsNewSize) {
  PlayedUnit unit(reply("000042"));
  TmuxSession tmux("clear; " + recording(program(unit)));
  ASSERT_TRUE(tmux.waitForText("Eingabe"));
  tmux.resize(50, 20);
  ASSERT_TRUE(waitFor([&] { return tmux.capture().rows.size() == 20; }));
  const std::string setpoint = "12345678901234567890";  // the prompt's 37 cells and 13 fill a row
  tmux.type(setpoint);
  tmux.press("Enter");
  ASSERT_TRUE(tmux.waitForText("Dekadenstand = : 000042"));
  ASSERT_TRUE(waitForTheNextPrompt(tmux));
  PaneCapture pane = tmux.capture();
  int row = pane.rowWith(kPromptUtf8 + " 1234567890123");
  ASSERT_GT(row, 0) << pane.shown();
  EXPECT_EQ(pane.row(row), kPromptUtf8 + " " + setpoint.substr(0, 13)) << pane.shown();
  EXPECT_EQ(pane.row(row + 1), setpoint.substr(13)) << pane.shown();
  EXPECT_EQ(pane.row(row + 2), kVerdictUtf8) << pane.shown();
  EXPECT_EQ(pane.row(row + 3), "Dekadenstand = : 000042") << pane.shown();
  EXPECT_EQ(pane.row(row + 4), kPromptUtf8) << pane.shown();
  EXPECT_EQ(pane.row(20), "") << pane.shown();
  tmux.press("Enter");
  EXPECT_EQ(recordedStatus(tmux), 0);
  EXPECT_EQ(tmux.waitForFile("after"), tmux.waitForFile("before"));
}

// unit tests show that); a typed one leaves its cursor's row behind.
TEST(ScreenInTmux, ATypedLineThatFillsItsRowEndsBelowTheCursorsNextRow) {
  PlayedUnit unit(reply("000001"));
  TmuxSession tmux("clear; " + program(unit) + "; sleep 60");
  ASSERT_TRUE(tmux.waitForText("Eingabe"));
  std::string setpoint(80 - 37, '7');  // the prompt's 37 cells and the line fill the row
  tmux.type(setpoint);
  tmux.press("Enter");
  ASSERT_TRUE(tmux.waitForText("abgeschlossen"));
  PaneCapture pane = tmux.capture();
  EXPECT_EQ(pane.row(3), kPromptUtf8 + " " + setpoint);
  EXPECT_EQ(pane.row(4), "");
  EXPECT_EQ(pane.row(5), kVerdictUtf8);
}

TEST(ScreenInTmux, TheLastRowKeepsItsMarkerWhileOutputScrollsAbove) {
  PlayedUnit unit(reply("000042"));
  TmuxSession tmux("clear; printf 'top\\033[25;1HMARKER'; " + program(unit) + "; sleep 60");
  ASSERT_TRUE(tmux.waitForText("Eingabe"));
  PaneCapture pane = tmux.capture();
  EXPECT_EQ(pane.row(25), "MARKER");
  EXPECT_EQ(pane.row(23), kBannerUtf8);
  EXPECT_EQ(pane.row(24), kPromptUtf8);
  for (int cycle = 0; cycle < 8; ++cycle) {
    tmux.type("1");
    // Every cycle leaves the screen as the one before did: only once the
    // typed 1 shows does the wait below see this cycle's end.
    ASSERT_TRUE(waitFor([&] { return tmux.capture().row(24) == kPromptUtf8 + " 1"; }));
    tmux.press("Enter");
    ASSERT_TRUE(waitFor([&] {
      PaneCapture now = tmux.capture();
      return now.row(23) == "Dekadenstand = : 000042" && now.row(24) == kPromptUtf8;
    }));
  }
  pane = tmux.capture();
  EXPECT_EQ(pane.row(25), "MARKER");
  EXPECT_EQ(pane.row(24), kPromptUtf8);
}

TEST(ScreenInTmux, AFormFeedInAReadingClearsTheTextAreaButNotTheLastRow) {
  PlayedUnit unit(reply("00\x0C" "042"));
  TmuxSession tmux("clear; printf '\\033[25;1HMARK\\033[1;1H'; " + program(unit) + "; sleep 60");
  PaneCapture pane = oneCycleShowing(tmux, "042");
  ASSERT_FALSE(HasFailure()) << pane.shown();
  EXPECT_EQ(pane.row(1), "042");
  EXPECT_EQ(pane.row(2), kPromptUtf8);
  for (int r = 3; r <= 24; ++r) EXPECT_EQ(pane.row(r), "") << r;
  EXPECT_EQ(pane.row(25), "MARK");
}

TEST(ScreenInTmux, EscapeSequencesFromTheUnitShowAsGlyphsAndChangeNoTitle) {
  PlayedUnit unit(reply("\x1B]2;XY"));  // OSC 2: set the window title, unfinished
  TmuxSession tmux("clear; " + program(unit) + "; sleep 60");
  ASSERT_TRUE(tmux.waitForText("Eingabe"));
  std::string titleBefore = tmux.title();
  PaneCapture pane = oneCycleShowing(tmux, "Dekadenstand");
  ASSERT_FALSE(HasFailure()) << pane.shown();
  EXPECT_EQ(pane.row(5), "Dekadenstand = : \u2190]2;XY");
  EXPECT_EQ(pane.row(6), kPromptUtf8);
  EXPECT_EQ(tmux.title(), titleBefore);
}

TEST(ScreenInTmux, RedirectedOutputGetsCodePage437BytesWithCrLf) {
  // The reading holds LF and 0 and has no status text, so the line stays
  // open and the next prompt follows it.
  PlayedUnit unit(reply(std::string("4\n2\0\x9A" "9", 6), 'q'));
  TmuxSession tmux(program(unit) + " > \"$MKQ_TMUX_DIR/out\"; sleep 60");
  auto prompts = [&] {
    std::string out = readFile(tmux.file("out"));
    std::size_t n = 0;
    for (std::size_t at = out.find("Dekade :"); at != std::string::npos; at = out.find("Dekade :", at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(waitFor([&] { return prompts() == 1; }));
  tmux.type("42");
  tmux.press("Enter");
  ASSERT_TRUE(waitFor([&] { return prompts() == 2; }));
  tmux.press("Enter");
  ASSERT_TRUE(waitFor([&] {
    std::string out = readFile(tmux.file("out"));
    return out.size() > 2 && out.substr(out.size() - 2) == "\r\n" && prompts() == 2;
  }));
  std::string expected = std::string(" \r\n") + std::string(kBanner) + "\r\n" +
                         std::string(kPrompt) + "42\r\n" + std::string(kAcknowledged) + "\r\n" +
                         "Dekadenstand = : 4\r\n2\x9A" "9" + std::string(kPrompt) + "\r\n";
  EXPECT_EQ(hex(readFile(tmux.file("out"))), hex(expected));
}

}  // namespace
}  // namespace e2e
