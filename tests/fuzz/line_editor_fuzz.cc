// Arbitrary keys into the line editor, on a model of the screen in echo mode
// whose size comes from the input. The line never grows past 255 bytes or
// holds a byte 0, the edit position stays on the line, and whenever the
// whole line is still on the screen it shows the line, blanks behind it,
// and the cursor on the edit position's cell.
//
// Input: width (2 bytes), rows, setup, prompt length, then keys: 0xFF c is
// a special key (c below 0x80 picks a key line input knows, else code c as
// it is), 0xFE b the character b, 0xFD a character code page 437 lacks, 0xFC
// a pause in typing, any other byte that character. Enter and Ctrl-C end a
// line; the next prompt's length is the byte after them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "console/key_codes.h"
#include "console/line_editor.h"
#include "support/echo_screen_model.h"

namespace {

using mkq::Key;
using mkq::LineEditor;

using ScreenModel = mkq::EchoScreenModel;

// One line being edited, and where it started on the screen.
struct Session {
  ScreenModel& screen;
  LineEditor editor;
  long scrollsAtStart = 0;
  int startRow = 0;
  int startColumn = 1;
  std::size_t longest = 0;  // the most bytes the line has shown

  Session(ScreenModel& s, bool shown) : screen(s), editor(s.echo(shown)) {
    editor.start();
    scrollsAtStart = s.scrolls;
    startRow = s.cursorRow();
    startColumn = s.cursorColumn();
  }

  void checkLine() {
    const std::string& line = editor.line();
    if (line.size() > LineEditor::kMaxLength) std::abort();
    if (line.find('\0') != std::string::npos) std::abort();
    if (editor.editPosition() > line.size()) std::abort();
    if (editor.pendingLength() > LineEditor::kGroupSize) std::abort();
  }

  // With no group pending: the screen shows the line from its start cell,
  // blanks where a longer line was, and the cursor on the edit position.
  void checkDisplay() {
    if (editor.pendingLength() != 0) return;
    const std::string& line = editor.line();
    longest = std::max(longest, line.size());
    int row = startRow - static_cast<int>(screen.scrolls - scrollsAtStart);
    int r = 0, c = 0;
    if (!screen.cellAt(row, startColumn, 0, r, c)) return;  // scrolled away: cannot be checked
    for (std::size_t i = 0; i < longest; ++i) {
      if (!screen.cellAt(row, startColumn, i, r, c)) std::abort();
      char expected = i < line.size() ? line[i] : ' ';
      if (screen.cell(r, c) != expected) std::abort();
    }
    if (!screen.cellAt(row, startColumn, editor.editPosition(), r, c)) std::abort();
    if (screen.cursorRow() != r || screen.cursorColumn() != c) std::abort();
  }
};

Key specialKey(std::uint8_t c) {
  namespace k = mkq::keycode;
  static constexpr std::uint8_t known[] = {
      k::home,    k::left,     k::right,  k::end,      k::insert,   k::del,     k::ctrlLeft,     k::ctrlRight,
      k::ctrlEnd, k::up,       k::down,   k::pageUp,   k::pageDown, k::f1,      k::f10,          k::f11,
      k::f12,     k::shiftTab, k::ctrlAt, k::ctrlHome, k::alt1,     k::shiftF1, k::keypadCentre, k::ctrlUp};
  if (c < 0x80) return Key::special(known[c % sizeof known]);
  return Key::special(c);
}

void writePrompt(ScreenModel& screen, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) screen.write('>');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  int width = 1 + (data[0] | data[1] << 8) % 300;
  int rows = 1 + data[2] % 60;
  bool shown = !(data[3] & 1);
  bool oneByOne = data[3] & 2;  // each key typed on its own, not pasted
  ScreenModel screen(width, rows);
  writePrompt(screen, data[4] % (width + 2));
  auto session = std::make_unique<Session>(screen, shown);

  for (std::size_t i = 5; i < size; ++i) {
    std::uint8_t b = data[i];
    Key key = Key::character(b);
    if (b == 0xFC) {
      session->editor.putPending();
      session->checkLine();
      if (shown) session->checkDisplay();
      continue;
    }
    if (b == 0xFD) key = Key::unsupported();
    if ((b == 0xFE || b == 0xFF) && i + 1 < size)
      key = b == 0xFE ? Key::character(data[++i]) : specialKey(data[++i]);
    if (oneByOne) session->editor.putPending();
    LineEditor::Outcome outcome = session->editor.handle(key);
    if (oneByOne) session->editor.putPending();
    session->checkLine();
    if (outcome == LineEditor::Outcome::editing) {
      if (shown && oneByOne) session->checkDisplay();
      continue;
    }
    if (outcome == LineEditor::Outcome::accepted) {
      session->editor.moveBelowLine();
      if (shown) session->checkDisplay();
    } else {
      session->editor.moveToEnd();
    }
    if (shown) screen.lineEnd();
    std::size_t prompt = i + 1 < size ? data[++i] % (width + 2) : 0;
    if (shown) writePrompt(screen, prompt);
    session = std::make_unique<Session>(screen, shown);
  }
  session->editor.putPending();
  session->checkLine();
  if (shown) session->checkDisplay();
  if (!shown && screen.writes != data[4] % (width + 2)) std::abort();  // nothing echoed
  return 0;
}
