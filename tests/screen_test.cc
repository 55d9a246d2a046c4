/*
 * Drives mkq::Screen through a ScreenRig and looks at the result from two sides: the model
 * terminal rig.vt, which shows what the sent bytes do, and rig.redirected, which holds what went
 * to a redirected standard output. Tests on the ConsoleScreen fixture call start() for a rig with
 * the cursor at a chosen place, write, and then call pump() or rows() before they look at vt. Text
 * belongs to rows 1 to 24, row 25 keeps what it showed, and programEnd() hands the whole screen
 * back.
 */
#include "console/screen.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/screen_rig.h"

namespace {

using mkq::ConsoleRoutes;
using mkq::CursorShape;
using mkq::LineEnd;

// The first flag is for input, the second for output: true is the console, false redirected. With
// output alone redirected, the echo of typed bytes still has the console screen to go to.
constexpr ConsoleRoutes kConsole{true, true};
constexpr ConsoleRoutes kOutputRedirected{true, false};
constexpr ConsoleRoutes kAllRedirected{false, false};

std::string repeat(char c, int n) { return std::string(static_cast<std::size_t>(n), c); }

// Checks, after each test, that nothing relied on the terminal's own wrap and
// that every byte sent was a glyph or a sequence a terminal knows.
class ConsoleScreen : public ::testing::Test {
 protected:
  // The table tests also call this by hand at the end of each case, because start() replaces the
  // rig and gtest's own call would check only the last one. A test that made no rig has nothing to
  // check.
  void TearDown() override {
    if (!rig) return;
    rig->pump();
    EXPECT_EQ(rig->vt.autoWraps(), 0);
    EXPECT_EQ(rig->vt.unknown(), "");
  }
  void start(int row = 1, int column = 1) { rig = std::make_unique<ScreenRig>(kConsole, row, column); }
  mkq::Screen& screen() { return rig->screen; }
  std::unique_ptr<ScreenRig> rig;
};

struct PrintCase {
  const char* name;
  std::string before;  // printed first, without a line end
  std::string text;
  LineEnd lineEnd;
  std::vector<std::string> rows;  // rows 1 to 3 afterwards
  int row;
  int column;  // the model's column; the terminal shows W + 1 on W
};

TEST_F(ConsoleScreen, PrintTextPlacesTextByTheLineFitRule) {
  const std::string a80 = repeat('a', 80);
  // A text too long for the rest of the row starts a new line, unless the cursor is in column 1,
  // where it just wraps. At column 75 six cells are left, so 10 bytes move down and leave the
  // cursor in column 11; at column 71 exactly ten are left and the model ends on 81.
  const PrintCase cases[] = {
      {"full row and line end leaves no empty row", "", a80, LineEnd::after, {a80, "", ""}, 2, 1},
      {"81 bytes wrap one byte", "", a80 + "b", LineEnd::none, {a80, "b", ""}, 2, 2},
      {"10 bytes at column 75 start a new line",
       repeat('x', 74),
       repeat('t', 10),
       LineEnd::none,
       {repeat('x', 74), repeat('t', 10), ""},
       2,
       11},
      {"10 bytes at column 71 end in column 80",
       repeat('x', 70),
       repeat('t', 10),
       LineEnd::none,
       {repeat('x', 70) + repeat('t', 10), "", ""},
       1,
       81},
      {"100 bytes at column 1 wrap without a line end first",
       "",
       repeat('h', 100),
       LineEnd::none,
       {repeat('h', 80), repeat('h', 20), ""},
       2,
       21},
      {"100 bytes at column 5 start a new line",
       "abcd",
       repeat('h', 100),
       LineEnd::none,
       {"abcd", repeat('h', 80), repeat('h', 20)},
       3,
       21},
      {"empty text changes nothing", "ab", "", LineEnd::none, {"ab", "", ""}, 1, 3},
      {"empty text with line end gives only the line end", "ab", "", LineEnd::after, {"ab", "", ""}, 2, 1},
      {"a line end after the past-the-end column moves one row",
       a80,
       "",
       LineEnd::after,
       {a80, "", ""},
       2,
       1},
  };
  for (const PrintCase& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    if (!c.before.empty()) screen().printText(c.before, LineEnd::none);
    screen().printText(c.text, c.lineEnd);
    EXPECT_EQ(rig->rows(1, 3), c.rows);
    EXPECT_EQ(rig->vt.cursorRow(), c.row);
    EXPECT_EQ(screen().cursorColumn(), c.column);
    // After the 80th cell the model counts 81 while the terminal's cursor waits on 80. The wrap is
    // put off until more comes, which is why a full row with a line end leaves no empty row
    // behind.
    EXPECT_EQ(rig->vt.cursorColumn(), std::min(c.column, 80));
    TearDown();
  }
}

TEST_F(ConsoleScreen, TabGoesToTheNextStopByAtLeastOneColumn) {
  // Stops are at 9, 17 and so on up to 81, one past the row. From 79 and from 80 the tab ends on
  // 81 with row 2 still empty; from 9, itself a stop, it goes on to 17.
  const struct {
    int from;
    int to;
  } cases[] = {{1, 9}, {8, 9}, {9, 17}, {79, 81}, {80, 81}};
  for (auto c : cases) {
    SCOPED_TRACE(c.from);
    start();
    screen().writeText(repeat('.', c.from - 1) + "\t");
    EXPECT_EQ(screen().cursorColumn(), c.to);
    EXPECT_EQ(rig->rows(1, 2), (std::vector<std::string>{repeat('.', c.from - 1), ""}));
    TearDown();
  }
}

TEST_F(ConsoleScreen, ControlBytesMoveTheCursorWithoutScrolling) {
  struct Case {
    const char* name;
    int row, column;  // where the cursor is put first (11 home, 30/31 moves)
    std::string bytes;
    int toRow, toColumn;
  };
  // Left and right run over the ends of a row, from column 80 to column 1 below and back, but stop
  // at the corners, row 1 column 1 and row 24 column 80. Row 24 is the lowest the cursor may
  // reach, so nothing here may touch row 25.
  const Case cases[] = {
      {"home", 5, 9, "\x0B", 1, 1},
      {"right", 5, 9, "\x1C", 5, 10},
      {"right from column 80 goes to the next row", 5, 80, "\x1C", 6, 1},
      {"right on row 24 stays on column 80", 24, 80, "\x1C", 24, 80},
      {"left", 5, 9, "\x1D", 5, 8},
      {"left from column 1 goes to the row above", 5, 1, "\x1D", 4, 80},
      {"left on row 1 column 1 stays", 1, 1, "\x1D", 1, 1},
      {"up", 5, 9, "\x1E", 4, 9},
      {"up on row 1 stays", 1, 9, "\x1E", 1, 9},
      {"down", 5, 9, "\x1F", 6, 9},
      {"down on row 24 stays", 24, 9, "\x1F", 24, 9},
      {"bell does not move", 5, 9, "\x07", 5, 9},
      {"CR is a line end", 5, 9, "\r", 6, 1},
      {"LF is a line end", 5, 9, "\n", 6, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.row, c.column);
    rig->vt.show(25, "STATUS");
    screen().writeText(c.bytes);
    rig->pump();
    EXPECT_EQ(rig->vt.cursorRow(), c.toRow);
    EXPECT_EQ(rig->vt.cursorColumn(), c.toColumn);
    EXPECT_EQ(rig->vt.row(25), "STATUS");
    // A bell alone draws nothing, so it leaves the cursor as it found it.
    if (c.bytes != "\x07") {
      EXPECT_FALSE(rig->vt.cursorVisible());
    }
    TearDown();
  }
}

TEST_F(ConsoleScreen, ControlBytesThatTakeACellShowTheirSymbols) {
  // The length 11 is passed because the text holds a byte 0, which would otherwise end it early.
  // Each of the 11 bytes takes one cell, so the cursor goes from column 1 to 12.
  start();
  // 0 blank, 8 does not move back, 27 is no escape, 127 the house.
  screen().printText(std::string("[\0]\x08\x1B[31m\x7F\x9A", 11), LineEnd::none);
  EXPECT_EQ(rig->rows(1, 1)[0], "[ ]\u25D8\u2190[31m\u2302\u00DC");
  EXPECT_EQ(screen().cursorColumn(), 12);
}

TEST_F(ConsoleScreen, ATitleSequenceInAReadingShowsAsGlyphs) {
  start();
  screen().printText("Dekadenstand = : ", LineEnd::none);
  screen().printText("\x1B]0;pwned\x07", LineEnd::after);
  EXPECT_EQ(rig->rows(1, 2), (std::vector<std::string>{"Dekadenstand = : \u2190]0;pwned", ""}));
  EXPECT_EQ(rig->vt.bells(), 1);  // byte 7 rings, as on the console
  // Byte 27 goes out as an arrow glyph, so the terminal gets no title sequence. The sent bytes are
  // searched as well, since a title would not show in the rows.
  EXPECT_EQ(rig->sent.find("\x1B]"), std::string::npos);
}

TEST_F(ConsoleScreen, FormFeedClearsTheTextAreaButNotTheLastRow) {
  start(3, 1);
  for (int r = 1; r <= 25; ++r) rig->vt.show(r, "old " + std::to_string(r));
  // The x is cleared with the rest of rows 1 to 24. The text after the form feed starts at row 1
  // column 1, so its three letters leave the cursor in column 4.
  screen().printText("x\x0Cnew", LineEnd::none);
  std::vector<std::string> expected(24, "");
  expected[0] = "new";
  auto rows = rig->rows(1, 25);
  EXPECT_EQ(std::vector<std::string>(rows.begin(), rows.begin() + 24), expected);
  EXPECT_EQ(rows[24], "old 25");
  EXPECT_EQ(screen().cursorColumn(), 4);
}

TEST_F(ConsoleScreen, LineEndOnRow24ScrollsRowsAboveAndKeepsRow25) {
  start(24, 1);
  for (int r = 1; r <= 25; ++r) rig->vt.show(r, "old " + std::to_string(r));
  screen().printText("x", LineEnd::after);
  auto rows = rig->rows(1, 25);
  EXPECT_EQ(rows[0], "old 2");
  EXPECT_EQ(rows[22], "xld 24");  // "x" was written over row 24, which moved up
  EXPECT_EQ(rows[23], "");
  EXPECT_EQ(rows[24], "old 25");
  EXPECT_EQ(rig->vt.cursorRow(), 24);
  EXPECT_EQ(rig->vt.regionTop(), 1);
  EXPECT_EQ(rig->vt.regionBottom(), 24);
}

TEST_F(ConsoleScreen, AStartOnTheLastRowScrollsOnceAtTheFirstOutput) {
  start(25, 7);
  rig->vt.show(24, "above");
  rig->vt.show(25, "MARKER");
  EXPECT_EQ(rig->rows(24, 25), (std::vector<std::string>{"above", "MARKER"}));  // nothing yet
  // The first output scrolls once and goes to row 24 with the column kept: six blanks, then hello
  // in columns 7 to 11. The two line ends further down scroll once each, which takes "above" from
  // row 23 to row 21.
  screen().printText("hello", LineEnd::none);
  auto rows = rig->rows(23, 25);
  EXPECT_EQ(rows, (std::vector<std::string>{"above", "      hello", "MARKER"}));
  EXPECT_EQ(screen().cursorColumn(), 12);
  screen().printText("", LineEnd::after);
  screen().printText("next", LineEnd::after);
  EXPECT_EQ(rig->rows(21, 25), (std::vector<std::string>{"above", "      hello", "next", "", "MARKER"}));
}

TEST_F(ConsoleScreen, LongTextWrapsAndScrollsAsOftenAsNeeded) {
  start(23, 1);
  rig->vt.show(25, "MARKER");
  // The 241 bytes need four rows and only 23 and 24 are there, so the text scrolls twice: the row
  // of a moves from 23 to 21 and the d lands on 24.
  screen().printText(repeat('a', 80) + repeat('b', 80) + repeat('c', 80) + "d", LineEnd::none);
  EXPECT_EQ(rig->rows(21, 25),
            (std::vector<std::string>{repeat('a', 80), repeat('b', 80), repeat('c', 80), "d", "MARKER"}));
}

TEST_F(ConsoleScreen, CursorIsHiddenAfterOutputAndShownOnlyWhenAsked) {
  start();
  screen().printText("x", LineEnd::none);
  rig->pump();
  EXPECT_FALSE(rig->vt.cursorVisible());
  screen().showCursor(CursorShape::underline);
  rig->pump();
  EXPECT_TRUE(rig->vt.cursorVisible());
  EXPECT_EQ(rig->vt.lastShape(), "CSI4q");
  EXPECT_EQ(rig->vt.cursorColumn(), 2);
  screen().showCursor(CursorShape::halfBlock);
  rig->pump();
  EXPECT_EQ(rig->vt.lastShape(), "CSI2q");
  screen().writeByte('y');
  rig->pump();
  EXPECT_FALSE(rig->vt.cursorVisible());
}

TEST(ScreenOnLinuxConsole, CursorShapesUseTheConsolesOwnSequence) {
  mkq::TerminalCapabilities caps = mkq::vt100Capabilities();
  caps.shapes = mkq::ShapeControl::linuxConsole;
  ScreenRig rig(kConsole, 1, 1, caps);
  rig.screen.showCursor(CursorShape::underline);
  rig.pump();
  EXPECT_EQ(rig.vt.lastShape(), "CSI?2c");
  rig.screen.showCursor(CursorShape::halfBlock);
  rig.pump();
  EXPECT_EQ(rig.vt.lastShape(), "CSI?4c");
  rig.screen.programEnd();
  rig.pump();
  EXPECT_EQ(rig.vt.lastShape(), "CSI?0c");
}

TEST_F(ConsoleScreen, EchoModeShowsEveryByteAsACell) {
  start();
  screen().writeText("> ");
  screen().setEchoMode(true);
  // int{'z'} keeps the list to one type, without which its element type could not be deduced.
  // Bytes that otherwise move, ring or clear each draw a cell here, so seven bytes after the two
  // already written leave the cursor in column 10.
  for (int b : {13, 10, 7, 12, 9, 0, int{'z'}}) screen().writeByte(static_cast<std::uint8_t>(b));
  screen().setEchoMode(false);
  EXPECT_EQ(rig->rows(1, 2), (std::vector<std::string>{"> \u266A\u25D9\u2022\u2640\u25CB z", ""}));
  EXPECT_EQ(rig->vt.bells(), 0);
  EXPECT_EQ(screen().cursorColumn(), 10);
}

TEST_F(ConsoleScreen, CursorBackGoesToTheEndOfTheRowAbove) {
  start();
  screen().printText("ab", LineEnd::after);
  screen().cursorBack();
  rig->pump();
  EXPECT_EQ(rig->vt.cursorRow(), 1);
  EXPECT_EQ(rig->vt.cursorColumn(), 80);
  screen().cursorBack();
  EXPECT_EQ(screen().cursorColumn(), 79);
}

// What the failure report and the break write is followed like any text:
// the program's end leaves the cursor at the start of the row below the
// last thing written, however it wrapped, so that the shell's prompt
// overwrites none of it.
struct EndCase {
  const char* name;
  int startRow;
  std::string before;               // written at the start row
  std::vector<std::string> report;  // pieces; "\r\n" stands for a line end
  int shownFrom;
  std::vector<std::string> rows;  // from row shownFrom on, afterwards
  int cursorRow;                  // after the end, at column 1
};

TEST_F(ConsoleScreen, TheEndLeavesTheCursorBelowTheLastThingWrittenHoweverItWrapped) {
  const std::string typed = repeat('p', 72);  // a prompt and 35 digits
  const std::string report = "Eingabe nach Dateiende in Modul 807QMK   an Adresse 2F21:0042";
  // The break text has 14 characters: after 72 cells, 8 fit and 6 wrap to row 2, and the end moves
  // on to row 3. After a line end the cursor is already in column 1, so the end adds no further
  // row. On row 24 the wrap and the end scroll once each, which takes the typed row to 22.
  const EndCase cases[] = {
      {"break wraps at the row's end",
       1,
       typed,
       {"*Unterbrochen*"},
       1,
       {typed + "*Unterbr", "ochen*", ""},
       3},
      {"break after a line that fills the row",
       1,
       repeat('p', 80),
       {"*Unterbrochen*"},
       1,
       {repeat('p', 80), "*Unterbrochen*", ""},
       3},
      {"break then the key prompt",
       1,
       typed,
       {"*Unterbrochen*", "\r\n", "Beliebige", "\r\n"},
       1,
       {typed + "*Unterbr", "ochen*", "Beliebige", ""},
       4},
      {"report longer than the row",
       1,
       "",
       {"\r\n", report + report, "\r\n"},
       1,
       {"", (report + report).substr(0, 80), (report + report).substr(80), ""},
       4},
      {"wraps on the last text row scroll above the last row",
       24,
       typed,
       {"*Unterbrochen*"},
       22,
       {typed + "*Unterbr", "ochen*", "", "#"},
       24},
      {"nothing to end: the cursor stays", 1, "ab\r", {}, 1, {"ab", ""}, 2},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.startRow, 1);
    rig->vt.show(25, "#");
    screen().writeText(c.before);
    for (const std::string& piece : c.report) {
      if (piece == "\r\n")
        screen().reportLineEnd();
      else
        screen().writeReport(piece);
    }
    screen().programEnd();
    EXPECT_EQ(rig->rows(c.shownFrom, c.shownFrom + static_cast<int>(c.rows.size()) - 1), c.rows);
    EXPECT_EQ(rig->vt.cursorRow(), c.cursorRow);
    EXPECT_EQ(rig->vt.cursorColumn(), 1);
    EXPECT_TRUE(rig->vt.cursorVisible());
    EXPECT_EQ(rig->vt.regionTop(), 1);
    EXPECT_EQ(rig->vt.regionBottom(), 25);
    TearDown();
  }
}

TEST(ScreenUntouched, NothingIsSentWhenNothingIsShown) {
  ScreenRig rig(kConsole, 10, 1);
  std::string query = rig.sent;
  rig.screen.programEnd();
  rig.pump();
  EXPECT_EQ(rig.sent, query);  // the position query alone
}

// Redirected standard output gets the code page 437 bytes themselves, with CR LF line ends.
struct RedirectedCase {
  const char* name;
  std::vector<std::pair<std::string, LineEnd>> prints;
  std::string bytes;
};

TEST(RedirectedOutput, GetsRawBytesWithCrLfAndTheLineFitRule) {
  const std::string a40 = repeat('a', 40);
  const std::string b50 = repeat('b', 50);
  const std::string c200 = repeat('c', 200);
  // The fit rule counts columns here too: 40 bytes and 50 more would reach 90, so CR LF comes
  // between, but 200 bytes at column 1 are not broken up. A tab from column 1 leads to column 9
  // and leaves room for 72. Without the column starting over at the form feed, the 80 bytes would
  // get a line end first.
  const RedirectedCase cases[] = {
      {"two bytes and a line end", {{"ab", LineEnd::after}}, "ab\r\n"},
      {"LF and CR in a text become CR LF", {{"a\nb\rc", LineEnd::none}}, "a\r\nb\r\nc"},
      {"byte 0 is dropped, control bytes go out as they are",
       {{std::string("\x9A\0\x07\x1C\x1D\x1E\x1F\x1B", 8), LineEnd::none}},
       "\x9A\x07\x1C\x1D\x1E\x1F\x1B"},
      {"50 bytes after 40 start a new line",
       {{a40, LineEnd::none}, {b50, LineEnd::none}},
       a40 + "\r\n" + b50},
      {"200 bytes on an empty line stay whole", {{c200, LineEnd::after}}, c200 + "\r\n"},
      {"a text that fits after a tab stays",
       {{"\t", LineEnd::none}, {repeat('t', 72), LineEnd::none}},
       "\t" + repeat('t', 72)},
      {"one byte more does not",
       {{"\t", LineEnd::none}, {repeat('t', 73), LineEnd::none}},
       "\t\r\n" + repeat('t', 73)},
      {"form feed starts the column over",
       {{a40 + "\x0C", LineEnd::none}, {repeat('f', 80), LineEnd::none}},
       a40 + "\x0C" + repeat('f', 80)},
  };
  for (const RedirectedCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (ConsoleRoutes routes : {kOutputRedirected, kAllRedirected}) {
      ScreenRig rig(routes);
      std::string before = rig.sent;
      for (const auto& [text, lineEnd] : c.prints) rig.screen.printText(text, lineEnd);
      EXPECT_EQ(rig.redirected, c.bytes);
      rig.pump();
      EXPECT_EQ(rig.sent, before);  // nothing of it reached the screen
    }
  }
}

TEST(RedirectedOutput, BeepIsByte7AndEchoGoesToTheConsoleScreen) {
  // The beep goes to the redirected output in echo mode too, while echoed bytes reach only the
  // console screen. lineEndOnScreen() ends the echoed line there and adds nothing to the output,
  // which holds just the two bells.
  ScreenRig rig(kOutputRedirected);
  rig.screen.beep();
  rig.screen.setEchoMode(true);
  rig.screen.beep();
  rig.screen.writeByte('4');
  rig.screen.writeByte(2);
  rig.screen.setEchoMode(false);
  rig.screen.lineEndOnScreen();
  EXPECT_EQ(rig.redirected, "\a\a");
  EXPECT_EQ(rig.rows(1, 2), (std::vector<std::string>{"4\u263B", ""}));
  EXPECT_EQ(rig.vt.cursorRow(), 2);
}

TEST(RedirectedOutput, EchoGoesNowhereWhenInputIsRedirectedToo) {
  // With neither route on the console an echo has no place to go: it must not end up in the
  // redirected output, nor may cursorBack() send anything to the terminal.
  ScreenRig rig(kAllRedirected);
  rig.screen.setEchoMode(true);
  rig.screen.writeByte('x');
  rig.screen.cursorBack();
  EXPECT_EQ(rig.redirected, "");
  EXPECT_EQ(rig.pump(), "");
}

// The ways a terminal lets the rows above its last one scroll, and how it
// wraps: a scrolling region; no region, but lines deleted and inserted (as
// on a Wyse 60); each also on a terminal that wraps as soon as the last
// column is written, with a way to switch that off or without one.
struct ScrollKind {
  const char* name;
  bool region;
  bool wrapsAtOnce;    // the terminal's wrap, and what the capabilities say
  bool marginsSwitch;  // it can switch its wrap off for the run
};

mkq::TerminalCapabilities capabilitiesOf(const ScrollKind& kind) {
  mkq::TerminalCapabilities caps = mkq::vt100Capabilities();
  if (!kind.region) {
    caps.scrollRegion.clear();
    caps.wholeScreenRegion.clear();
    caps.deleteLine = "\x1B[M";
    caps.insertLine = "\x1B[L";
  }
  // A terminal that can switch its wrap off gets just the two switch sequences; wrapsAtOnce stays
  // as vt100Capabilities() gives it, because with the margins off the last column no longer wraps.
  // A kind with marginsSwitch but not wrapsAtOnce gets no switch.
  if (kind.wrapsAtOnce && kind.marginsSwitch) {
    caps.marginsOff = "\x1B[?7l";
    caps.marginsOn = "\x1B[?7h";
  } else {
    caps.wrapsAtOnce = kind.wrapsAtOnce;
  }
  return caps;
}

// gtest finds this by argument-dependent lookup, so it has to keep its name and stay in the
// namespace of ScrollKind; a failure then prints the kind's name and not the bytes of the struct.
void PrintTo(const ScrollKind& kind, std::ostream* out) { *out << kind.name; }

class ScrollingTerminal : public ::testing::TestWithParam<ScrollKind> {};

// Started on the last row, then full rows, a wrap onto the last text row,
// an echoed cell put back into the row above's last column, and the end:
// the rows above scroll, the last row keeps what it showed, and nothing
// relies on the terminal's own wrap.
TEST_P(ScrollingTerminal, TheRowsAboveScrollAndTheLastRowKeepsWhatItShowed) {
  ScreenRig rig(kConsole, 25, 1, capabilitiesOf(GetParam()));
  // The model wraps as the kind says, whatever the capabilities tell the screen, so a wrap the
  // screen fails to prevent shows in autoWraps() below.
  rig.vt.setWrapsAtOnce(GetParam().wrapsAtOnce);
  for (int r = 1; r <= 25; ++r) rig.vt.show(r, "old " + std::to_string(r));
  mkq::Screen& screen = rig.screen;
  screen.printText("first", LineEnd::after);
  screen.printText(repeat('a', 80), LineEnd::after);
  screen.printText(repeat('b', 80) + "c", LineEnd::none);
  // The c on row 24 left the cursor in column 2. One step back reaches column 1, the next column
  // 80 of row 23, where Z replaces the last b; the line end after it returns to row 24, and d
  // overwrites c.
  screen.cursorBack();
  screen.cursorBack();
  screen.setEchoMode(true);
  screen.writeByte('Z');
  screen.setEchoMode(false);
  screen.printText("", LineEnd::after);
  screen.printText("d", LineEnd::after);
  screen.programEnd();
  std::vector<std::string> expected;
  // The text scrolled five times: at the start from row 25, at the line ends after "first" and
  // after the row of a, at the wrap to c, and at the line end after d. Old 1 to old 5 are gone; 19
  // old rows and five new ones fill rows 1 to 24.
  for (int r = 6; r <= 24; ++r) expected.push_back("old " + std::to_string(r));
  for (const std::string& row :
       std::vector<std::string>{"first", repeat('a', 80), repeat('b', 79) + "Z", "d", ""})
    expected.push_back(row);
  expected.push_back("old 25");
  EXPECT_EQ(rig.rows(1, 25), expected);
  EXPECT_EQ(rig.vt.cursorRow(), 24);
  EXPECT_EQ(rig.vt.cursorColumn(), 1);
  EXPECT_TRUE(rig.vt.cursorVisible());
  EXPECT_EQ(rig.vt.regionTop(), 1);
  EXPECT_EQ(rig.vt.regionBottom(), 25);
  EXPECT_TRUE(rig.vt.autoMargins());
  EXPECT_EQ(rig.vt.autoWraps(), 0);
  EXPECT_EQ(rig.vt.unknown(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ScrollingTerminal,
    ::testing::Values(ScrollKind{"region", true, false, false},
                      ScrollKind{"region_wrapping_at_once_switched_off", true, true, true},
                      ScrollKind{"lines", false, false, false},
                      ScrollKind{"lines_wrapping_at_once", false, true, false},
                      ScrollKind{"lines_wrapping_at_once_switched_off", false, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A signal's way out gives the terminal its own wrap back and, only where
// one was set, the whole screen as the scrolling region.
TEST(ScrollingTerminalRestore, TheEmergencyBytesUndoWhatTheRunSet) {
  for (const ScrollKind& kind : {ScrollKind{"region", true, false, false},
                                 ScrollKind{"lines, wrap switched off", false, true, true}}) {
    SCOPED_TRACE(kind.name);
    ScreenRig rig(kConsole, 5, 1, capabilitiesOf(kind));
    rig.screen.printText("x", LineEnd::none);
    rig.pump();
    // A fresh terminal takes all the run sent and then the restore bytes, with no programEnd()
    // between them. One kind has set a region by then, the other has switched the wrap off.
    vt::Screen after(80, 25);
    after.feed(rig.sent);
    after.feed(rig.terminal.restoreBytes());
    EXPECT_EQ(after.regionBottom(), 25);
    EXPECT_TRUE(after.autoMargins());
    EXPECT_TRUE(after.cursorVisible());
    EXPECT_EQ(after.unknown(), "");
  }
}

}  // namespace
