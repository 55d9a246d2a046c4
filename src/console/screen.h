// Screen: puts the program's text on the console with its own cursor, or
// writes it to standard output when that is redirected.
#pragma once

#include <cstdint>
#include <string_view>

#include "console/terminal.h"

namespace mkq {

enum class CursorShape { hidden, underline, halfBlock };

class Screen {
 public:
  explicit Screen(Terminal& terminal) : terminal_(terminal) {}

  // The console's program start and end steps.
  void programStart();
  void programEnd() noexcept;

  ConsoleRoutes routes() const { return terminal_.routes(); }

  // Writes the text where the cursor stands, starting a new line first when
  // it does not fit the rest of a line that already holds something.
  void printText(std::string_view text, bool endLine);
  // Writes the text as it stands (the prompt of a line being read).
  void writeText(std::string_view text);
  void writeByte(std::uint8_t byte);
  void lineEnd();

  // The cursor column, 1 to W + 1 (W + 1: just past the last column).
  int cursorColumn() const;
  // One cell back, to the end of the row above from column 1.
  void cursorBack();
  void showCursor(CursorShape shape);
  // On while a line is edited: bytes then show as glyphs and do not act.
  void setEchoMode(bool on);
  void beep();
  // The cursor follows a line end written straight to standard output.
  void nextRow();

 private:
  void writeRedirected(std::uint8_t byte);
  void writeOnScreen(std::uint8_t byte);

  Terminal& terminal_;
  int width_ = 80;
  int column_ = 1;        // screen cursor column
  int outputColumn_ = 1;  // column of the next byte on redirected standard output
  bool echo_ = false;
};

}  // namespace mkq
