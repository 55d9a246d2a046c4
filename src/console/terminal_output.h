// The control sequences Screen sends the terminal, taken from terminfo where
// it names them and given plain VT100/xterm forms where it does not, and the
// buffer that gathers one operation's bytes so they go out in one write.
#pragma once

#include <string>
#include <string_view>

namespace mkq {

enum class CursorShape { hidden, underline, halfBlock };

// How a terminal is told the cursor's shape.
enum class ShapeControl {
  none,          // the terminal has no known way: only shown or hidden
  decscusr,      // xterm-like: CSI n SP q
  linuxConsole,  // the Linux console: CSI ? n c
};

struct TerminalCapabilities {
  bool fromTerminfo = false;       // strings below take terminfo parameters
  std::string cursorAddress;       // cup
  std::string scrollRegion;        // csr
  std::string clearToLineEnd;      // el
  std::string hideCursor;          // civis
  std::string normalCursor;        // cnorm
  std::string bell;                // bel
  std::string resetAttributes;     // sgr0
  std::string saveCursor;          // sc
  std::string restoreCursor;       // rc
  std::string askCursorPosition;   // u7
  ShapeControl shapes = ShapeControl::decscusr;
};

// The plain VT100/xterm forms.
TerminalCapabilities vt100Capabilities();
// The terminal named `term` (may be null: then TERM) as terminfo describes it
// on `fd`; VT100 forms fill what terminfo lacks or when it has no entry.
TerminalCapabilities terminalCapabilities(const char* term, int fd);

// Gathers bytes for the terminal. Rows and columns are counted from 1.
class TerminalOutput {
 public:
  explicit TerminalOutput(TerminalCapabilities caps) : caps_(std::move(caps)) {}

  const TerminalCapabilities& capabilities() const { return caps_; }

  void glyphs(std::string_view bytes) { buffer_.append(bytes); }
  void moveTo(int row, int column);
  void carriageReturnLineFeed() { buffer_.append("\r\n"); }
  // Rows top to bottom scroll; the terminal puts its cursor home.
  void setScrollRegion(int top, int bottom);
  void clearToLineEnd() { buffer_.append(caps_.clearToLineEnd); }
  void hideCursor() { buffer_.append(caps_.hideCursor); }
  void showCursor(CursorShape shape);
  // The terminal's own cursor shape again, and the cursor shown.
  void normalCursor();
  void bell() { buffer_.append(caps_.bell); }
  void resetAttributes() { buffer_.append(caps_.resetAttributes); }
  void saveCursor() { buffer_.append(caps_.saveCursor); }
  void restoreCursor() { buffer_.append(caps_.restoreCursor); }

  bool empty() const { return buffer_.empty(); }
  // The gathered bytes; the buffer is empty afterwards.
  std::string take();

 private:
  std::string expand(const std::string& cap, int a, int b) const;

  TerminalCapabilities caps_;
  std::string buffer_;
  bool shapeChanged_ = false;
};

}  // namespace mkq
