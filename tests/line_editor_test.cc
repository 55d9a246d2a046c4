// The line editor driven by keys, checked by the line, the edit position,
// insert mode, the bell and what a screen of a given width shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/control_bytes.h"
#include "console/key_codes.h"
#include "console/line_editor.h"
#include "support/echo_screen_model.h"

namespace mkq {
namespace {

using ScreenModel = EchoScreenModel;
using control::ctrl;

// Key scripts are fed to a LineEditor that draws on an EchoScreenModel, and both the edited line
// and the drawn cells are checked. Characters first collect in a pending group; putPending, a full
// group or an editing key moves them into the line. The helper typeAll calls putPending around
// each key, as if typed slowly, while tests that call handle directly let the group grow as in
// type-ahead. The display tests use narrow screens, so that wrapping, blanking and scrolling
// happen within a few letters. The cast in this helper keeps bytes from 0x80 up unchanged where
// char is signed.
Key ch(char c) { return Key::character(static_cast<std::uint8_t>(c)); }
Key sp(std::uint8_t code) { return Key::special(code); }
Key cb(std::uint8_t byte) { return Key::character(byte); }
// Backspace, Esc and Tab are character keys that carry a control byte, while the others are
// special keys with a code of their own. The editor therefore has to look at both kinds to find
// its editing keys.
const Key kHome = sp(keycode::home), kLeft = sp(keycode::left), kRight = sp(keycode::right),
          kEnd = sp(keycode::end), kIns = sp(keycode::insert), kDel = sp(keycode::del),
          kBack = cb(control::BS), kEsc = cb(control::ESC), kTab = cb(control::TAB),
          kCtrlLeft = sp(keycode::ctrlLeft), kCtrlRight = sp(keycode::ctrlRight),
          kCtrlEnd = sp(keycode::ctrlEnd), kUp = sp(keycode::up), kF1 = sp(keycode::f1);

// Each char becomes a character key, control bytes included, so "a\x01" is two keys. A zero byte
// cannot be given in a plain literal, which would end there; its case uses cb instead.
std::vector<Key> typed(std::string_view text) {
  std::vector<Key> keys;
  for (char c : text) keys.push_back(ch(c));
  return keys;
}

// Lets a script read from left to right, text and editing keys mixed. The left side is taken by
// value, so the right side can be appended to it in place.
std::vector<Key> operator+(std::vector<Key> a, const std::vector<Key>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Feeds keys as typed one by one: the group goes in whenever no further key
// is waiting, that is before each key.
LineEditor::Outcome typeAll(LineEditor& editor, const std::vector<Key>& keys) {
  // An empty script returns this value, as no key has ended the line.
  LineEditor::Outcome outcome = LineEditor::Outcome::editing;
  for (const Key& key : keys) {
    editor.putPending();
    outcome = editor.handle(key);
    // Keys after an Enter or a break are not fed, and the caller gets the outcome that ended the
    // line.
    if (outcome != LineEditor::Outcome::editing) return outcome;
  }
  // The last character would otherwise still be in the group and missing from line().
  editor.putPending();
  return outcome;
}

struct EditCase {
  const char* name;
  std::vector<Key> keys;
  std::string line;
  // Counts characters from 0 and may equal the length of the line, which is the place behind the
  // last character.
  std::size_t position;
  bool insert;
  // The exact number of bells, so a case that leaves it out also demands silence.
  int beeps = 0;
};

void PrintTo(const EditCase& c, std::ostream* out) { *out << c.name; }

class EditTest : public ::testing::TestWithParam<EditCase> {};

// Each case starts on an empty line in column 1 of a screen with 5 rows of 80 cells. That is room
// for 400 cells, so even a full line of 255 characters, which ends in the fourth row, does not
// scroll, and a cell can be found from the edit position by counting.
TEST_P(EditTest, GivesLinePositionAndInsertMode) {
  const EditCase& c = GetParam();
  ScreenModel screen(80, 5);
  LineEditor editor(screen.echo());
  editor.start();
  typeAll(editor, c.keys);
  EXPECT_EQ(editor.line(), c.line);
  EXPECT_EQ(editor.editPosition(), c.position);
  EXPECT_EQ(editor.insertMode(), c.insert);
  EXPECT_EQ(screen.beeps, c.beeps);
  // The screen shows the line and nothing behind it, and the cursor stands
  // on the cell of the edit position.
  std::string shown;
  // The rows are joined into one string, so that a wrapped line can be compared in one piece.
  for (int r = 0; r < 5; ++r) shown += screen.row(r);
  EXPECT_EQ(shown.substr(0, c.line.size()), c.line);
  // Behind the line there may be dots, which are cells never written, and blanks, which are cells
  // written over. Any other character is a remnant of a longer line that was not blanked.
  EXPECT_EQ(shown.find_first_not_of(". ", c.line.size()), std::string::npos);
  // Rows count from 0 and columns from 1. Position 255 is row 3, column 16: 3 * 80 + 16 - 1 = 255.
  EXPECT_EQ(screen.cursorRow() * 80 + screen.cursorColumn() - 1, static_cast<int>(c.position));
}

// Five short of the 255 characters a line can hold: five more fit, while a group of ten does not.
const std::string k250(250, 'y');

// Tab fills up to the next multiple of 8: from 3 it adds 5 blanks, but from 250 it would need 6
// and reach 256, so nothing goes in and the bell sounds. With insert mode on, Left turns it off,
// so the x typed after it overwrites the c of "abc". Backspace at position 0 deletes the character
// standing there. In "ab, cd  " a word move left from the end lands on 4, the c. The octal \201 is
// needed because a hex escape would swallow the b behind it.
INSTANTIATE_TEST_SUITE_P(
    Keys, EditTest,
    ::testing::Values(
        EditCase{"HomeThenOverwrite", typed("abc") + std::vector{kHome} + typed("x"), "xbc", 1, false},
        EditCase{"HomeInsThenInsert", typed("abc") + std::vector{kHome, kIns} + typed("x"), "xabc", 1, true},
        EditCase{"LeftLeftBackspace", typed("abc") + std::vector{kLeft, kLeft, kBack}, "bc", 0, false},
        EditCase{"ThenOverwriteAtZero", typed("abc") + std::vector{kLeft, kLeft, kBack} + typed("x"), "xc", 1,
                 false},
        EditCase{"BackspaceAtZeroDeletesAtPosition", typed("abc") + std::vector{kLeft, kLeft, kBack, kBack},
                 "c", 0, false},
        EditCase{"LeftSwitchesInsertOff", typed("abc") + std::vector{kIns, kLeft} + typed("x"), "abx", 3,
                 false},
        EditCase{"EscEmptiesTheLine", typed("hello") + std::vector{kEsc}, "", 0, false},
        EditCase{"CtrlUEmptiesTheLine", typed("hi") + std::vector{cb(ctrl('U'))} + typed("z"), "z", 1, false},
        EditCase{"TabAtThreeGivesFiveSpaces", typed("abc") + std::vector{kTab}, "abc     ", 8, false},
        EditCase{"TabAtEightGivesEight", typed("abcdefgh") + std::vector{kTab}, "abcdefgh        ", 16,
                 false},
        EditCase{"TabKeepsInsert", typed("ab") + std::vector{kHome, kIns, kTab}, "        ab", 8, true},
        EditCase{"RightAtEndAddsASpace", typed("ab") + std::vector{kRight, kRight}, "ab  ", 4, false},
        EditCase{"RightInsideMoves", typed("ab") + std::vector{kHome, kRight}, "ab", 1, false},
        EditCase{"DelAtEndDoesNothing", typed("ab") + std::vector{kDel}, "ab", 2, false},
        EditCase{"DelInsideKeepsInsert", typed("abc") + std::vector{kHome, kIns, kDel}, "bc", 0, true},
        EditCase{"CtrlEndCutsOff", typed("abcdef") + std::vector{kLeft, kLeft, kLeft, kCtrlEnd}, "abc", 3,
                 false},
        EditCase{"EndMovesToEnd", typed("abc") + std::vector{kHome, kEnd}, "abc", 3, false},
        EditCase{"WordLeftFromEnd", typed("ab, cd  ") + std::vector{kCtrlLeft}, "ab, cd  ", 4, false},
        EditCase{"WordLeftTwice", typed("ab, cd") + std::vector{kCtrlLeft, kCtrlLeft}, "ab, cd", 0, false},
        EditCase{"WordRightFromStart", typed("ab, cd") + std::vector{kHome, kCtrlRight}, "ab, cd", 4, false},
        EditCase{"WordRightToEnd", typed("ab, cd") + std::vector{kHome, kCtrlRight, kCtrlRight}, "ab, cd", 6,
                 false},
        EditCase{"WordsAreAsciiOnly", typed("a\201b") + std::vector{kCtrlLeft}, "a\201b", 2, false},
        EditCase{"CtrlBAndCtrlFAreWordMoves", typed("ab cd") + std::vector{cb(ctrl('B')), cb(ctrl('F'))},
                 "ab cd", 5, false},
        EditCase{"ControlBytesWithoutMeaningGoIn", typed("a\x01\x04\x1A"), "a\x01\x04\x1A", 4, false},
        EditCase{"CtrlRTogglesInsert", typed("ab") + std::vector{kHome, cb(ctrl('R'))} + typed("x"), "xab", 1,
                 true},
        EditCase{"CtrlJSwitchesInsertOffCtrlTKeepsIt", typed("ab") + std::vector{kHome, kIns, cb(ctrl('T'))},
                 "ab", 0, true},
        EditCase{"CtrlJ", typed("ab") + std::vector{kHome, kIns, cb(ctrl('J'))} + typed("x"), "xb", 1, false},
        EditCase{"ByteZeroGoesInAs254", std::vector{cb(control::NUL)}, "\xFE", 1, false},
        EditCase{"UpBeepsF1DoesNot", typed("a") + std::vector{kUp, kF1, sp(keycode::f12)}, "a", 1, false, 1},
        EditCase{"BellBytesBeep", std::vector{cb(ctrl('G')), cb(ctrl('L')), cb(ctrl('^')), cb(ctrl('_'))}, "",
                 0, false, 4},
        EditCase{"UnknownSpecialKeysAreIgnored", typed("a") + std::vector{sp(keycode::ctrlUp)}, "a", 1,
                 false},
        EditCase{"UnsupportedCharacterBeeps", typed("a") + std::vector{Key::unsupported()} + typed("b"), "ab",
                 2, false, 1},
        EditCase{"FullLineRefusesAtEnd", typed(std::string(255, 'x')) + typed("z"), std::string(255, 'x'),
                 255, false, 1},
        EditCase{"FullLineOverwritesInside", typed(std::string(255, 'x')) + std::vector{kHome} + typed("z"),
                 "z" + std::string(254, 'x'), 1, false},
        EditCase{"FullLineRefusesInsert",
                 typed(std::string(255, 'x')) + std::vector{kHome, kIns} + typed("z"), std::string(255, 'x'),
                 0, true, 1},
        EditCase{"RightAtFullEndBeeps", typed(std::string(255, 'x')) + std::vector{kRight},
                 std::string(255, 'x'), 255, false, 1},
        EditCase{"TabThatWouldOverflowIsRefused", typed(std::string(250, 'x')) + std::vector{kTab},
                 std::string(250, 'x'), 250, false, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Each editing key's control byte acts as the key does, on the line, the
// edit position and insert mode alike.
TEST(LineEditorTest, AControlByteActsAsItsKey) {
  struct Case {
    std::uint8_t byte;
    Key key;
  };
  for (Case c : {Case{ctrl('K'), kHome}, Case{ctrl(']'), kLeft}, Case{ctrl('\\'), kRight},
                 Case{ctrl('N'), kEnd}, Case{ctrl('B'), kCtrlLeft}, Case{ctrl('F'), kCtrlRight},
                 Case{ctrl('E'), kCtrlEnd}, Case{ctrl('R'), kIns}}) {
    // Three Lefts bring the position from 8 to 5, inside the line, where moves in both directions
    // have an effect. The z shows where the key led and whether it overwrites or inserts; pressing
    // the key twice more and typing y shows repeated use. With Home the line becomes "zb cd ef"
    // and then "yb cd ef", with the position at 1.
    auto script = [](Key key) {
      return typed("ab cd ef") + std::vector{kLeft, kLeft, kLeft, key} + typed("z") + std::vector{key, key} +
             typed("y");
    };
    // Each editor draws on a screen of its own, so that the two displays can be compared as well.
    ScreenModel byByte(80, 5), byKey(80, 5);
    LineEditor withByte(byByte.echo()), withKey(byKey.echo());
    typeAll(withByte, script(cb(c.byte)));
    typeAll(withKey, script(c.key));
    EXPECT_EQ(withByte.line(), withKey.line()) << int(c.byte);
    EXPECT_EQ(withByte.editPosition(), withKey.editPosition()) << int(c.byte);
    EXPECT_EQ(withByte.insertMode(), withKey.insertMode()) << int(c.byte);
    EXPECT_EQ(byByte.row(0), byKey.row(0)) << int(c.byte);
  }
}

// The limit is applied to the group and not to each character: 250 + 10 is over 255, so not even
// the five that would fit go in. The bell sounds once for the whole group.
TEST(LineEditorTest, AGroupThatDoesNotFitIsRefusedWhole) {
  ScreenModel screen(80, 5);
  LineEditor editor(screen.echo());
  editor.start();
  typeAll(editor, typed(k250));
  // Ten characters typed ahead: they form one group and go in together.
  for (const Key& key : typed("0123456789")) editor.handle(key);
  // Nothing has reached the line yet, since handle only collected the characters.
  EXPECT_EQ(editor.pendingLength(), 10u);
  editor.putPending();
  EXPECT_EQ(editor.line(), k250);
  EXPECT_EQ(screen.beeps, 1);
  // These arrive in the line alone, which shows that the refused digits were thrown away and are
  // not tried again.
  typeAll(editor, typed("abcde"));  // five still fit, one by one
  EXPECT_EQ(editor.line(), k250 + "abcde");
}

// Of 17 letters, 16 go into the line without a putPending call and the last begins a new group.
TEST(LineEditorTest, TheGroupHoldsSixteenAndAnEditingKeyPutsItInFirst) {
  ScreenModel screen(80, 5);
  LineEditor editor(screen.echo());
  for (const Key& key : typed("abcdefghijklmnopq")) editor.handle(key);
  EXPECT_EQ(editor.line(), "abcdefghijklmnop");
  EXPECT_EQ(editor.pendingLength(), 1u);
  // The q has to go in before the move: the position is then 17, and one step left gives 16.
  // Moving first would put the q in the wrong place.
  editor.handle(kLeft);
  EXPECT_EQ(editor.line(), "abcdefghijklmnopq");
  EXPECT_EQ(editor.editPosition(), 16u);
}

// Enter is pressed at position 0, yet the line is kept to its end with the trailing blank. Insert
// mode is off afterwards, although it was on when Enter came.
TEST(LineEditorTest, EnterAndBreakEndTheLineWhereverThePositionIs) {
  ScreenModel screen(80, 5);
  LineEditor editor(screen.echo());
  typeAll(editor, typed("a b ") + std::vector{kHome, kIns});
  EXPECT_EQ(editor.handle(cb(control::CR)), LineEditor::Outcome::accepted);
  EXPECT_EQ(editor.line(), "a b ");
  EXPECT_FALSE(editor.insertMode());
  LineEditor other(screen.echo());
  // Fed without putPending, so the 1 is still in the group when the break arrives.
  other.handle(ch('1'));
  EXPECT_EQ(other.handle(cb(ctrl('C'))), LineEditor::Outcome::interrupted);
  EXPECT_EQ(other.line(), "1");  // the group went in before the break
}

// ---- the display across rows of a narrow screen

TEST(LineEditorDisplayTest, ALongLineWrapsAndTheCursorComesBackAcrossRows) {
  ScreenModel screen(10, 6, 5);  // the prompt took columns 1 to 4
  LineEditor editor(screen.echo());
  editor.start();
  typeAll(editor, typed("abcdefghijkl"));
  EXPECT_EQ(screen.row(0), "....abcdef");
  EXPECT_EQ(screen.row(1), "ghijkl....");
  // The insertion pushes f over the row border, so both rows have to be redrawn before the cursor
  // returns to column 6, behind the X.
  typeAll(editor, std::vector{kHome, kIns} + typed("X"));
  EXPECT_EQ(screen.row(0), "....Xabcde");
  EXPECT_EQ(screen.row(1), "fghijkl...");
  EXPECT_EQ(screen.cursorRow(), 0);
  EXPECT_EQ(screen.cursorColumn(), 6);
  // The line now has 13 characters, so 6 cells are blanked in the first row and 7 in the second.
  // Dots remain where nothing was written.
  typeAll(editor, {kEsc});  // blanked back to the prompt
  EXPECT_EQ(screen.row(0), "....      ");
  EXPECT_EQ(screen.row(1), "       ...");
  EXPECT_EQ(screen.cursorRow(), 0);
  EXPECT_EQ(screen.cursorColumn(), 5);
}

// Position 6 has no cell in the first row, whose last column is taken by f. Writing a blank on the
// next row makes the wrap happen at once, so the cursor has a definite place.
TEST(LineEditorDisplayTest, AnEditPositionPastTheLastColumnIsShownAtTheNextRow) {
  ScreenModel screen(10, 6, 5);
  LineEditor editor(screen.echo());
  editor.start();
  typeAll(editor, typed("abcdef"));  // fills the row to column 10
  EXPECT_EQ(screen.cursorRow(), 1);  // a space written there, the cursor on it
  EXPECT_EQ(screen.cursorColumn(), 1);
  EXPECT_EQ(screen.row(1), " .........");
  // The g replaces the blank. Three steps left from 8 give position 5, the f in column 5 + 5 = 10,
  // back across the row border.
  typeAll(editor, typed("gh") + std::vector{kLeft, kLeft, kLeft});
  EXPECT_EQ(screen.cursorRow(), 0);
  EXPECT_EQ(screen.cursorColumn(), 10);
  typeAll(editor, {kRight});  // onto g at the start of the next row
  EXPECT_EQ(screen.cursorRow(), 1);
  EXPECT_EQ(screen.cursorColumn(), 1);
  EXPECT_EQ(screen.row(1), "gh........");
  EXPECT_EQ(editor.editPosition(), 6u);
}

// Column 11 on a screen 10 wide means that the text before the line filled its row. Already
// start() has to bring the cursor to the next row, or later positions would be counted from a
// column that does not exist.
TEST(LineEditorDisplayTest, AStartInThePastTheEndColumnBeginsOnTheNextRow) {
  ScreenModel screen(10, 3, 11);
  LineEditor editor(screen.echo());
  editor.start();
  EXPECT_EQ(screen.cursorRow(), 1);
  EXPECT_EQ(screen.cursorColumn(), 1);
  // Ctrl-A has no editing meaning here, so it goes in as a byte and takes up one cell like a
  // letter.
  typeAll(editor, typed("ab") + std::vector{cb(ctrl('A'))});
  EXPECT_EQ(screen.row(1), "ab\x01.......");
  EXPECT_EQ(editor.line(), "ab\x01");
}

// The 16 letters fill 6 cells and then 10, so the end of the line is already at the start of row
// 2. The cursor comes down from Home to that row and not to one further below.
TEST(LineEditorDisplayTest, MovingBelowTheLineLeavesTheCursorAfterItsLastRow) {
  ScreenModel screen(10, 6, 5);
  LineEditor editor(screen.echo());
  editor.start();
  typeAll(editor, typed("abcdefghijklmnop") + std::vector{kHome});
  editor.moveBelowLine();
  EXPECT_EQ(screen.cursorRow(), 2);
  EXPECT_EQ(screen.cursorColumn(), 1);
  EXPECT_EQ(screen.row(2), " .........");
}

// The letters take 6, 10 and 5 cells, one row more than there is, so the first row scrolls away.
// The editor has to allow for the row its start has moved up, or the next cursor move would land
// too low.
TEST(LineEditorDisplayTest, ScrollingAtTheBottomKeepsTheCursorOnTheLine) {
  ScreenModel screen(10, 2, 5);
  LineEditor editor(screen.echo());
  editor.start();
  typeAll(editor, typed("abcdefghijklmnopqrstu"));  // three rows on a two-row area
  EXPECT_EQ(screen.row(0), "ghijklmnop");
  EXPECT_EQ(screen.row(1), "qrstu.....");
  // The 19 letters left end with qrs on the bottom row, so the cursor stands in column 4, and the
  // cells of t and u are blanked.
  typeAll(editor, {kBack, kBack});
  EXPECT_EQ(screen.row(1), "qrs  .....");
  EXPECT_EQ(screen.cursorColumn(), 4);
}

// Editing works as usual without echo, and the bell for Up still sounds: only the drawing is
// switched off.
TEST(LineEditorDisplayTest, NothingIsEchoedWhenNotShown) {
  ScreenModel screen(10, 3);
  EchoScreen echo = screen.echo();
  echo.shown = false;
  LineEditor editor(echo);
  typeAll(editor, typed("abc") + std::vector{kHome, kUp});
  EXPECT_EQ(editor.line(), "abc");
  EXPECT_EQ(screen.writes, 0);
  EXPECT_EQ(screen.beeps, 1);
}

TEST(LineEditorDisplayTest, APasteGoesInByGroupsOfSixteen) {
  ScreenModel screen(80, 25);
  LineEditor editor(screen.echo());
  editor.start();
  typeAll(editor, typed(std::string(40, 't')) + std::vector{kHome, kIns});
  // Taken after the first 40 characters, whose own drawing must not count towards the limit below.
  int before = screen.writes;
  // 200 characters waiting at once: only full groups go in until the end.
  for (const Key& key : typed(std::string(200, 'p'))) editor.handle(key);
  // 200 characters make 12 full groups of 16, and this call puts in the remaining 8 as the
  // thirteenth.
  editor.putPending();
  EXPECT_EQ(editor.line(), std::string(200, 'p') + std::string(40, 't'));
  // 13 updates, each rewriting at most the 240 cells of the line; one update
  // per key would rewrite the tail 200 times.
  EXPECT_LE(screen.writes - before, 13 * 240);
}

}  // namespace
}  // namespace mkq
