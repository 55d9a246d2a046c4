// CursorModel: Screen's own cursor on the console and the rules that move
// it, turned into terminal sequences. Rows 1 to R-1 are the text area and
// the terminal's scrolling region; row R is never written or scrolled.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/cp437.h"
#include "console/terminal_output.h"

namespace mkq {

struct ScreenSize {
  int width = 80;
  int rows = 25;
};

// The size Screen works with for what the terminal reports: 0 (unknown)
// gives the standard console's 80 by 25; otherwise at least 1 column and
// 2 rows, so that there is a text area of one row.
ScreenSize usableSize(int columns, int rows);

class CursorModel {
 public:
  CursorModel(TerminalOutput& out, GlyphEncoding encoding) : out_(out), encoding_(encoding) {}

  // Where the terminal's cursor stands before the first output. On row R
  // the text area scrolls once at the first output, which lands on R-1.
  void begin(ScreenSize size, int row, int column);
  // The terminal has a new size: draw with it from now on.
  void resize(ScreenSize size);
  // The terminal was the shell's for a while (the program was stopped) and
  // now has its cursor at (row, column): the scrolling region and the
  // cursor's look are set again at the next output. True when that is not
  // where the model left it: the output then goes on from there.
  bool resume(ScreenSize size, int row, int column);

  // A byte with echo mode off: takes a cell or acts as a control byte.
  void writeByte(std::uint8_t byte);
  // A byte that takes a cell whatever its value (echo mode).
  void writeCell(std::uint8_t byte);
  // Bytes that all take a cell, gathered row by row.
  void writeCells(std::string_view bytes);
  void lineEnd();
  void back();
  // Shows the cursor in `shape` on the model's cell for a key wait; hidden:
  // hides it now. Whatever is drawn or moved next hides it first.
  void showCursor(CursorShape shape);
  // After an output: the terminal's cursor on the model's cell, hidden
  // unless it was shown for a key wait after the last drawing step.
  void settle();
  // For the program's end: the cursor to the start of the row below the
  // last thing written, the whole screen scrolling again, the cursor's own
  // look back.
  void finish();

  int row() const { return row_; }
  int column() const { return column_; }
  ScreenSize size() const { return size_; }
  // Something was drawn or moved on the terminal.
  bool engaged() const { return engaged_; }
  // Appends the end step's bytes that need not know where the cursor is:
  // what a signal's way out sends.
  void appendEmergencyRestore();

 private:
  int textRows() const { return size_.rows - 1; }
  void engage();
  void conceal();
  void setRegion();
  void scrollTextArea();
  void sync();
  void clearTextArea();
  void tab();
  void moveRight();
  void moveLeft();

  TerminalOutput& out_;
  GlyphEncoding encoding_;
  ScreenSize size_;
  int row_ = 1;
  int column_ = 1;  // 1 to W + 1
  // Where the terminal's cursor is; 0 when not known. physColumn_ W + 1: a
  // glyph went into the last column and the terminal waits to wrap.
  int physRow_ = 0;
  int physColumn_ = 0;
  bool engaged_ = false;
  bool visible_ = true;
};

}  // namespace mkq
