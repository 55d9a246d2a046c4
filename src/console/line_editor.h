// LineEditor: the line being typed, as a state machine over keys: the line
// buffer, the edit position, insert mode and the group of characters read but
// not yet put in. Keeps the echo of the line on the screen up to date.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "console/key_codes.h"

namespace mkq {

// The screen operations the echo of a line needs. Screen provides them in the
// program; tests put a model of the screen behind them.
struct EchoScreen {
  std::function<void(std::uint8_t)> writeByte;  // one cell, in echo mode
  std::function<void()> cursorBack;             // one cell back, across rows
  std::function<int()> cursorColumn;            // 1 to width + 1
  std::function<void()> beep;
  // The screen's width now: it follows the terminal when that is resized.
  std::function<int()> width = [] { return 80; };
  // Off when neither standard stream is the console: nothing is echoed and
  // the cursor is left alone; the bell still sounds.
  bool shown = true;
};

class LineEditor {
 public:
  static constexpr std::size_t kMaxLength = 255;
  static constexpr std::size_t kGroupSize = 16;

  enum class Outcome { editing, accepted, interrupted };

  // What an editing key does to the line, and what becomes of insert mode.
  enum class Edit {
    nothing,
    accept,
    interrupt,
    backspace,
    deleteAtPosition,
    left,
    right,
    home,
    end,
    wordLeft,
    wordRight,
    cutOff,
    clear,
    tab,
    beep,
  };
  enum class InsertMode { kept, off, switched };

  explicit LineEditor(EchoScreen screen) : screen_(std::move(screen)) {}

  // Takes the cursor's cell as the start of the line, moving it to the next
  // row first when it stands past the last column.
  void start();
  // Acts on one key: an ordinary character joins the pending group, any
  // other key puts the group in first and then acts.
  Outcome handle(Key key);
  // Puts the pending group into the line (when no further key is waiting).
  void putPending();
  // Moves the cursor to the end of the typed text (the line is given up).
  void moveToEnd();
  // Leaves the cursor below the whole line, as End would, for the line end
  // after an accepted line.
  void moveBelowLine();
  // The screen lost the line (the program was stopped and the terminal used
  // meanwhile): writes it again from the cursor, its new start cell, with
  // the cursor on the edit position.
  void showAgain();

  const std::string& line() const { return line_; }
  std::size_t editPosition() const { return position_; }
  bool insertMode() const { return insert_; }
  std::size_t pendingLength() const { return pending_.size(); }

 private:
  Outcome perform(Edit edit, InsertMode insert);
  void putIn(std::string_view bytes);
  void backspace();
  void deleteAtPosition();
  void moveTo(std::size_t position);
  void wordLeft();
  void wordRight();
  void cutOff();
  void clear();

  // Brings the screen up to date from `firstChanged` on and puts the cursor
  // on the edit position.
  void show(std::size_t firstChanged);
  void cursorTo(std::size_t offset);
  void settleCursor();
  bool cursorPastLastColumn() const { return screen_.cursorColumn() > screen_.width(); }

  EchoScreen screen_;
  std::string line_;
  std::string pending_;
  std::size_t position_ = 0;
  bool insert_ = false;
  std::size_t shownLength_ = 0;  // bytes of the line now on the screen
  std::size_t cursorAt_ = 0;     // the cell the cursor is on, counted from the start cell
};

}  // namespace mkq
