// The program's screen in tmux, a real terminal emulator, with the test
// playing the decade unit on a pseudo-terminal.
#include <atomic>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/text_files.h"
#include "support/tmux_session.h"

namespace e2e {
namespace {

using mkq::testing::contentOf;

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
  // A frame that is still arriving when a read gives up is kept for the
  // next read, so that no frame goes unanswered on a busy machine.
  void serve() {
    std::string arrived;
    while (!stop_) {
      arrived += port_.readLine(100);
      for (std::size_t cr; (cr = arrived.find('\r')) != std::string::npos; arrived.erase(0, cr + 1)) {
        std::string_view line(arrived.data(), cr);
        if (line.find("00pw") != std::string_view::npos) port_.send("\x06");
        if (line.find("00pr") != std::string_view::npos) port_.send(reply_);
      }
    }
  }
  UnitPort port_;
  std::string reply_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string reply(std::string_view reading, char status = 'Z') {
  return "\00200" + std::string(reading) + " " + status + "\x03";
}

std::string program(const PlayedUnit& unit) { return std::string(MKQ_PROGRAM) + " " + unit.path(); }

const std::string kBannerUtf8 = "    Dekaden Serielle \u00DCbertragung  Test-Programm";
const std::string kPromptUtf8 = " Eingabe des Sollwertes der Dekade :";
const std::string kVerdictUtf8 = "\u00DCbertragung richtig abgeschlossen";

// Waits until the cursor stands behind a prompt with nothing typed. Only
// after the reading is seen does that mean the cycle has ended: the first
// prompt stays on the screen, so its text alone says nothing.
bool waitForTheNextPrompt(const TmuxSession& tmux) {
  return waitFor([&] {
    PaneCapture pane = tmux.capture();
    return pane.row(pane.cursorRow) == kPromptUtf8;
  });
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
  ASSERT_TRUE(waitForTheNextPrompt(tmux));
  pane = tmux.capture();
  EXPECT_EQ(pane.row(3), kPromptUtf8 + " 42");
  EXPECT_EQ(pane.row(4), kVerdictUtf8);
  EXPECT_EQ(pane.row(5), "Dekadenstand = : 000042");
  EXPECT_EQ(pane.row(6), kPromptUtf8);
  tmux.press("Enter");  // an empty setpoint ends the run
  std::string after = tmux.waitForFile("after");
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

// A terminal type, set up in the pane's shell before the program starts.
struct TerminalSetUp {
  const char* name;
  std::string commands;
  bool region;  // the type has a scrolling region
};

void PrintTo(const TerminalSetUp& t, std::ostream* out) { *out << t.name; }

class LastRowKept : public ::testing::TestWithParam<TerminalSetUp> {};

// Scrolling, whether by a region or by lines deleted and inserted, leaves
// the last row as it was, and the end leaves the cursor below the output.
// Everything sent to the pane is read, from before the program starts.
TEST_P(LastRowKept, TheLastRowKeepsItsMarkerWhileOutputScrollsAbove) {
  PlayedUnit unit(reply("000042"));
  TmuxSession tmux(GetParam().commands +
                   "while [ ! -e \"$MKQ_TMUX_DIR/output\" ]; do sleep 0.05; done; "
                   "clear; printf 'top\\033[25;1HMARKER'; " +
                   program(unit) + "; sleep 60");
  ASSERT_TRUE(tmux.waitForText("Eingabe")) << tmux.capture().shown();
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
  tmux.press("Enter");
  ASSERT_TRUE(waitFor([&] { return tmux.capture().row(23) == kPromptUtf8; })) << tmux.capture().shown();
  pane = tmux.capture();
  EXPECT_EQ(pane.row(22), "Dekadenstand = : 000042");
  EXPECT_EQ(pane.row(24), "");
  EXPECT_EQ(pane.row(25), "MARKER");
  EXPECT_EQ(pane.cursorRow, 24);
  EXPECT_EQ(pane.cursorColumn, 1);
  const bool regionSet = std::regex_search(contentOf(tmux.file("output")), std::regex("\x1B\\[[0-9;]*r"));
  EXPECT_EQ(regionSet, GetParam().region) << "a scrolling region was set, or none where the type has one";
}

// "screen" without its scrolling region, as terminfo describes terminals
// that have cursor addressing and can insert and delete lines but have no
// region (a Wyse 60, say).
const std::string kNoRegionType =
    "infocmp -1x screen | sed -e '/^\\tcsr=/d' -e 's/^screen|/mkq-noregion|/' > \"$MKQ_TMUX_DIR/entry\"; "
    "tic -x -o \"$MKQ_TMUX_DIR/terminfo\" \"$MKQ_TMUX_DIR/entry\"; "
    "export TERMINFO=\"$MKQ_TMUX_DIR/terminfo\" TERM=mkq-noregion; ";

INSTANTIATE_TEST_SUITE_P(Types, LastRowKept,
                         ::testing::Values(TerminalSetUp{"region", "", true},
                                           TerminalSetUp{"lines_deleted_and_inserted", kNoRegionType, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScreenInTmux, AFormFeedInAReadingClearsTheTextAreaButNotTheLastRow) {
  PlayedUnit unit(reply("00\014042"));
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
  PlayedUnit unit(reply(std::string("4\n2\0\2329", 6), 'q'));
  TmuxSession tmux(program(unit) + " > \"$MKQ_TMUX_DIR/out\"; sleep 60");
  auto prompts = [&] {
    std::string out = contentOf(tmux.file("out"));
    std::size_t n = 0;
    for (std::size_t at = out.find("Dekade :"); at != std::string::npos; at = out.find("Dekade :", at + 1))
      ++n;
    return n;
  };
  ASSERT_TRUE(waitFor([&] { return prompts() == 1; }));
  tmux.type("42");
  tmux.press("Enter");
  ASSERT_TRUE(waitFor([&] { return prompts() == 2; }));
  tmux.press("Enter");
  ASSERT_TRUE(waitFor([&] {
    std::string out = contentOf(tmux.file("out"));
    return out.size() > 2 && out.substr(out.size() - 2) == "\r\n" && prompts() == 2;
  }));
  std::string expected = std::string(" \r\n") + std::string(kBanner) + "\r\n" + std::string(kPrompt) +
                         "42\r\n" + std::string(kAcknowledged) + "\r\n" +
                         "Dekadenstand = : 4\r\n2\x9A"
                         "9" +
                         std::string(kPrompt) + "\r\n";
  EXPECT_EQ(hex(contentOf(tmux.file("out"))), hex(expected));
}

// Terminal types whose terminfo strings carry padding ($<5> and the like):
// the padding is the terminal library's to turn into delays, never text on
// the screen, and the run looks as on any other terminal.
class PaddedTerminalTypes : public ::testing::TestWithParam<std::string> {};

TEST_P(PaddedTerminalTypes, OneCycleShowsNoPaddingAndEndsBelowTheLastLine) {
  PlayedUnit unit(reply("000042"));
  TmuxSession tmux("clear; " + recording(program(unit)), 80, 25, GetParam());
  ASSERT_TRUE(tmux.waitForText("Eingabe"));
  tmux.type("42");
  tmux.press("Enter");
  ASSERT_TRUE(tmux.waitForText("Dekadenstand"));
  ASSERT_TRUE(waitForTheNextPrompt(tmux));
  tmux.press("Enter");
  ASSERT_EQ(recordedStatus(tmux), 0);
  PaneCapture pane = tmux.capture();
  const std::vector<std::string> shown = {
      "", kBannerUtf8, kPromptUtf8 + " 42", kVerdictUtf8, "Dekadenstand = : 000042", kPromptUtf8, ""};
  for (std::size_t i = 0; i < shown.size(); ++i)
    EXPECT_EQ(pane.row(static_cast<int>(i) + 1), shown[i]) << pane.shown();
  EXPECT_EQ(pane.shown().find("$<"), std::string::npos) << pane.shown();
  EXPECT_EQ(pane.cursorRow, 7);
  EXPECT_EQ(pane.cursorColumn, 1);
  EXPECT_EQ(tmux.waitForFile("after"), tmux.waitForFile("before"));
}

INSTANTIATE_TEST_SUITE_P(Vt, PaddedTerminalTypes, ::testing::Values("vt100", "vt102", "vt220"),
                         [](const auto& info) { return info.param; });

// A terminal whose terminfo entry cannot place the cursor, or cannot scroll
// its rows above the last one alone, is refused while it is the console,
// before anything is sent to it or the port is opened;
// with standard output redirected the run goes on. A type terminfo does not
// know gets the VT100 forms.
TEST(ScreenInTmux, ATerminalTypeThatCannotPlaceTheCursorIsRefusedOnlyAsTheConsole) {
  struct Case {
    const char* name;
    std::string term;
    std::string redirect;
    int status;
    std::string shown;  // on the pane
  };
  const Case cases[] = {
      {"dumb terminal", "dumb", "", 2, "the terminal type \"dumb\" cannot place the cursor; set TERM"},
      {"dumb terminal, output redirected", "dumb", "> \"$D/out\"", 0, ""},
      // Cursor addressing, but no way to scroll the rows above the last one
      // alone: the last row could not keep what it shows.
      {"vt52", "vt52", "", 2,
       "the terminal type \"vt52\" can neither scroll part of the screen nor insert and delete lines; set "
       "TERM"},
      {"vt52, output redirected", "vt52", "> \"$D/out\"", 0, ""},
      {"unknown type", "no-such-terminal", "", 0, "Beliebige Taste zum Fortsetzen dr\u00FCcken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TmuxSession tmux(
        recording("env TERM=" + c.term + " " + MKQ_PROGRAM + " /nonexistent/port " + c.redirect));
    if (c.status == 0 && c.redirect.empty()) {
      ASSERT_TRUE(tmux.waitForText(c.shown));
      tmux.type("x");
    }
    EXPECT_EQ(recordedStatus(tmux), c.status);
    PaneCapture pane = tmux.capture();
    // Where the message wraps depends on the program's path: compared
    // without the blanks a wrap may have taken.
    auto withoutBlanks = [](std::string text) {
      std::erase(text, ' ');
      return text;
    };
    std::string joined;
    for (const std::string& row : pane.rows) joined += row;
    EXPECT_NE(withoutBlanks(joined).find(withoutBlanks(c.shown)), std::string::npos) << pane.shown();
    if (c.status == 2) {
      EXPECT_EQ(contentOf(tmux.file("output")).find('\x1B'), std::string::npos) << "a sequence was sent";
    }
    if (!c.redirect.empty()) {
      EXPECT_NE(contentOf(tmux.file("out")).find("Ger\x84t nicht verf\x81gbar"), std::string::npos);
    }
    EXPECT_EQ(tmux.waitForFile("after"), tmux.waitForFile("before"));
  }
}

// A terminal that does not tell its size is drawn as 80 by 25; at the end
// the whole screen scrolls again, not only the rows the program assumed.
TEST(ScreenInTmux, ATerminalOfUnknownSizeScrollsWhollyAgainAfterTheRun) {
  UnitPort unit;
  TmuxSession tmux("clear; stty rows 0 cols 0; stty -g > \"$MKQ_TMUX_DIR/before\"; " +
                       std::string(MKQ_PROGRAM) + " " + unit.path() +
                       "; stty -g > \"$MKQ_TMUX_DIR/after\"; seq 1 100; sleep 60",
                   80, 50);
  ASSERT_TRUE(tmux.waitForText("Eingabe"));
  tmux.press("Enter");
  ASSERT_TRUE(tmux.waitForText("100"));
  ASSERT_TRUE(waitFor([&] { return tmux.capture().row(49) == "100"; })) << tmux.capture().shown();
  PaneCapture pane = tmux.capture();
  for (int row = 1; row <= 49; ++row) EXPECT_EQ(pane.row(row), std::to_string(51 + row)) << pane.shown();
  EXPECT_EQ(contentOf(tmux.file("after")), contentOf(tmux.file("before")));
}

// The report and the break are followed like any other text: however they
// wrapped, the end leaves the cursor at the start of the row below the last
// thing written, so the shell's prompt overwrites none of it.
struct ReportEndCase {
  const char* name;
  int width;
  bool unitThere;      // else the port does not exist: failure 68
  std::string before;  // shell commands before the run
  std::string redirect;
  std::string typed;  // at the prompt, then Ctrl-C
  bool keyPrompt;
  // The last rows written, as the pane shows them: each row starts with its
  // text, an empty one is empty. The cursor ends below the last.
  std::vector<std::string> rows;
  // After a failure, the line on standard error below the report, without
  // the program's name; it wraps as the pane is wide.
  std::string explained;
};

void PrintTo(const ReportEndCase& c, std::ostream* out) { *out << c.name; }

class ReportEnd : public ::testing::TestWithParam<ReportEndCase> {};

TEST_P(ReportEnd, TheCursorEndsBelowTheLastThingWritten) {
  const ReportEndCase& c = GetParam();
  UnitPort unit;
  std::string port = c.unitThere ? unit.path() : "/nonexistent/port";
  TmuxSession tmux("clear; " + c.before + recording(std::string(MKQ_PROGRAM) + " " + port + " " + c.redirect),
                   c.width, 25);
  if (!c.typed.empty()) {
    ASSERT_TRUE(tmux.waitForText("Eingabe"));
    tmux.type(c.typed);
    ASSERT_TRUE(tmux.waitForText(c.typed));
    tmux.press("C-c");
  }
  if (c.keyPrompt) {
    ASSERT_TRUE(tmux.waitForText("Beliebige Taste"));
    tmux.type("x");
  }
  ASSERT_EQ(recordedStatus(tmux), 0);
  PaneCapture pane = tmux.capture();
  std::vector<std::string> rows = c.rows;
  std::string explained = c.explained.empty() ? "" : "807qmk" + c.explained;
  for (std::size_t at = 0; at < explained.size(); at += static_cast<std::size_t>(c.width))
    rows.push_back(explained.substr(at, static_cast<std::size_t>(c.width)));
  int first = pane.rowWith(rows.front());
  ASSERT_GT(first, 0) << pane.shown();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string& row = pane.row(first + static_cast<int>(i));
    if (rows[i].empty())
      EXPECT_EQ(row, "") << pane.shown();
    else
      EXPECT_TRUE(row.starts_with(rows[i])) << row << "\n" << pane.shown();
  }
  EXPECT_EQ(pane.cursorRow, first + static_cast<int>(rows.size())) << pane.shown();
  EXPECT_EQ(pane.cursorColumn, 1);
  EXPECT_EQ(tmux.waitForFile("after"), tmux.waitForFile("before"));
}

const std::string kKeyPromptUtf8 = "Beliebige Taste zum Fortsetzen dr\u00FCcken";
const std::string kDigits35 = "12345678901234567890123456789012345";

INSTANTIATE_TEST_SUITE_P(
    Endings, ReportEnd,
    ::testing::Values(ReportEndCase{"failure68On40Columns",
                                    40,
                                    false,
                                    "",
                                    "",
                                    "",
                                    true,
                                    {"Ger\u00E4t nicht verf\u00FCgbar in Modul 807QMK", "an Adresse ", "",
                                     kKeyPromptUtf8},
                                    ": failure 68 (device not available): /nonexistent/port: No such file or "
                                    "directory"},
                      ReportEndCase{"failure62On40Columns",
                                    40,
                                    true,
                                    "",
                                    "< /dev/null",
                                    "",
                                    false,
                                    {"Eingabe nach Dateiende in Modul 807QMK", " an Adresse "},
                                    ": failure 62 (input past end of file)"},
                      ReportEndCase{"breakWrappingAfter35Digits",
                                    80,
                                    true,
                                    "",
                                    "",
                                    kDigits35,
                                    true,
                                    {kPromptUtf8 + " " + kDigits35 + "*Unterbr", "ochen*", kKeyPromptUtf8},
                                    ""},
                      ReportEndCase{"breakFromRedirectedInput",
                                    80,
                                    true,
                                    "printf '12\\003' > \"$MKQ_TMUX_DIR/in\"; ",
                                    "< \"$D/in\"",
                                    "",
                                    false,
                                    {kPromptUtf8 + " 12*Unterbrochen*"},
                                    ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
