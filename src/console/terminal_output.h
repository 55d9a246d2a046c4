// The control sequences Screen sends the terminal, taken from terminfo where
// it names them and given plain VT100/xterm forms where it does not, and the
// buffer that gathers one operation's bytes so they go out in one write.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "console/terminfo.h"

namespace mkq {

enum class CursorShape { hidden, underline, halfBlock };

// How a terminal is told the cursor's shape.
enum class ShapeControl {
  none,          // the terminal has no known way: only shown or hidden
  decscusr,      // xterm-like: CSI n SP q
  linuxConsole,  // the Linux console: CSI ? n c
};

struct TerminalCapabilities {
  bool fromTerminfo = false;      // cup and csr take terminfo parameters
  bool terminfoPadding = false;   // an entry is loaded: its strings may carry padding
  std::string cursorAddress;      // cup
  std::string scrollRegion;       // csr; empty for a terminal that has none
  std::string wholeScreenRegion;  // csr without parameters, or empty when it has no such form
  // Without a scrolling region the text area scrolls by deleting its first
  // row and inserting a blank one above the last row, which stays.
  std::string deleteLine;  // dl1
  std::string insertLine;  // il1
  // A glyph in the last column moves the cursor on to the next row at once
  // (am without xenl), rather than leaving it there until the next glyph.
  // Where the terminal can switch that off, it is off for the run instead.
  bool wrapsAtOnce = false;
  std::string marginsOff;         // rmam, for a terminal that would wrap at once
  std::string marginsOn;          // smam
  std::string clearToLineEnd;     // el
  std::string hideCursor;         // civis
  std::string normalCursor;       // cnorm
  std::string bell;               // bel
  std::string resetAttributes;    // sgr0
  std::string saveCursor;         // sc
  std::string restoreCursor;      // rc
  std::string askCursorPosition;  // u7
  ShapeControl shapes = ShapeControl::decscusr;
};

// The plain VT100/xterm forms.
TerminalCapabilities vt100Capabilities();
// The terminal named `term` (may be null: then TERM) as terminfo describes it
// on `fd`; VT100 forms fill what terminfo lacks or when it has no entry.
// The entry stays loaded for the terminal's other strings (its keys).
// `load`, when given, says whether the entry was read.
TerminalCapabilities terminalCapabilities(const char* term, int fd, TerminfoLoad* load = nullptr);
// Whether the capabilities keep the terminal's last row while the rows
// above it scroll: a scrolling region, or lines deleted and inserted.
bool keepsLastRow(const TerminalCapabilities& caps);

// Gathers bytes for the terminal. Rows and columns are counted from 1.
class TerminalOutput {
 public:
  // Room set aside at the start, kept for the whole run: the failure report
  // is drawn into it when memory may have run out.
  static constexpr std::size_t kReservedRoom = 4096;

  explicit TerminalOutput(TerminalCapabilities caps);

  const TerminalCapabilities& capabilities() const { return caps_; }

  void glyphs(std::string_view bytes) { buffer_.append(bytes); }
  void moveTo(int row, int column);
  void carriageReturnLineFeed() { buffer_.append("\r\n"); }
  // Rows top to bottom scroll; the terminal puts its cursor home.
  void setScrollRegion(int top, int bottom);
  bool hasScrollRegion() const { return !caps_.scrollRegion.empty(); }
  // The row the cursor is on goes and the rows below move up; a blank row
  // pushes the cursor's row and those below it down.
  void deleteLine() { put(caps_.deleteLine); }
  void insertLine() { put(caps_.insertLine); }
  // The whole screen scrolls again, whatever its size; `rows` is used only
  // by a terminal that has no form without rows.
  void wholeScreenScrolls(int rows);
  void clearToLineEnd() { put(caps_.clearToLineEnd); }
  // A glyph in the last column leaves the cursor there; and back.
  void autoMarginsOff() { put(caps_.marginsOff); }
  void autoMarginsOn() { put(caps_.marginsOn); }
  void hideCursor() { put(caps_.hideCursor); }
  void showCursor(CursorShape shape);
  // The terminal's own cursor shape again, and the cursor shown.
  void normalCursor();
  void bell() { put(caps_.bell); }
  void resetAttributes() { put(caps_.resetAttributes); }
  void saveCursor() { put(caps_.saveCursor); }
  void restoreCursor() { put(caps_.restoreCursor); }
  void askCursorPosition() { put(caps_.askCursorPosition); }

  bool empty() const { return buffer_.empty(); }
  std::size_t size() const { return buffer_.size(); }
  // The gathered bytes, until clear() or more are added.
  std::string_view bytes() const { return buffer_; }
  // Empties the buffer and keeps its room.
  void clear() { buffer_.clear(); }
  // Drops what was added after the buffer held `size` bytes.
  void truncate(std::size_t size) { buffer_.resize(std::min(size, buffer_.size())); }
  // The gathered bytes; the buffer is empty afterwards and keeps its room.
  std::string take();

 private:
  // A terminfo string goes through terminfo's output, which turns its
  // padding into delays or pad bytes; the plain forms carry none.
  void put(const std::string& cap);
  void putExpanded(const std::string& cap, int a, int b);

  TerminalCapabilities caps_;
  std::string buffer_;
  bool shapeChanged_ = false;
};

}  // namespace mkq
