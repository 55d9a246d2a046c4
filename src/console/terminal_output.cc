#include "console/terminal_output.h"

#include <cstdio>
#include <string_view>

#include "console/terminfo.h"

namespace mkq {
namespace {

bool startsWith(std::string_view name, std::string_view prefix) {
  return name.substr(0, prefix.size()) == prefix;
}

// Terminals that take DECSCUSR for the cursor shape, known by name where
// their terminfo entry does not say so.
bool xtermLike(std::string_view name) {
  for (std::string_view prefix : {"xterm", "tmux", "screen", "rxvt", "vte", "gnome", "konsole", "foot",
                                  "alacritty", "kitty", "st-", "wezterm", "putty"})
    if (startsWith(name, prefix)) return true;
  return false;
}

// A scrolling region set as ESC [ top ; bottom r is given back to the whole
// screen by ESC [ r, which needs no size: right even when the size the
// program worked with was a guess.
std::string wholeScreenFormOf(std::string_view csr) {
  std::size_t padding = csr.rfind("$<");
  if (padding != std::string_view::npos && csr.ends_with('>')) csr = csr.substr(0, padding);
  if (csr.starts_with("\x1B[") && csr.ends_with('r')) return "\x1B[r";
  return {};
}

}  // namespace

TerminalCapabilities vt100Capabilities() {
  TerminalCapabilities caps;
  caps.fromTerminfo = false;
  caps.cursorAddress = "\x1B[%d;%dH";
  caps.scrollRegion = "\x1B[%d;%dr";
  caps.wholeScreenRegion = "\x1B[r";
  caps.clearToLineEnd = "\x1B[K";
  caps.hideCursor = "\x1B[?25l";
  caps.normalCursor = "\x1B[?25h";
  caps.bell = "\a";
  caps.resetAttributes = "\x1B[m";
  caps.saveCursor =
      "\x1B"
      "7";
  caps.restoreCursor =
      "\x1B"
      "8";
  caps.askCursorPosition = "\x1B[6n";
  caps.shapes = ShapeControl::decscusr;
  return caps;
}

TerminalCapabilities terminalCapabilities(const char* term, int fd, TerminfoLoad* load) {
  TerminalCapabilities plain = vt100Capabilities();
  if (load) *load = TerminfoLoad::unknown;
  if (term == nullptr || *term == '\0') return plain;
  TerminfoLoad loaded = readTerminfo(term, fd);
  if (load) *load = loaded;
  if (loaded != TerminfoLoad::loaded) return plain;
  std::string_view name = term;
  TerminalCapabilities caps;
  caps.fromTerminfo = true;
  caps.terminfoPadding = true;
  caps.cursorAddress = terminfoString("cup");
  caps.scrollRegion = terminfoString("csr");
  // A terminal with cursor addressing but no region keeps its last row when
  // it can delete and insert lines.
  if (!caps.cursorAddress.empty() && caps.scrollRegion.empty()) {
    caps.deleteLine = terminfoString("dl1");
    caps.insertLine = terminfoString("il1");
  }
  // Where cup or csr come from the plain forms, both must: the expansion of
  // a capability follows where it came from.
  if (caps.cursorAddress.empty() || (caps.scrollRegion.empty() && !keepsLastRow(caps))) {
    caps.fromTerminfo = false;
    caps.cursorAddress = plain.cursorAddress;
    caps.scrollRegion = plain.scrollRegion;
    caps.deleteLine.clear();
    caps.insertLine.clear();
  }
  if (terminfoFlag("am") && !terminfoFlag("xenl")) {
    caps.marginsOff = terminfoString("rmam");
    caps.marginsOn = terminfoString("smam");
    if (caps.marginsOff.empty() || caps.marginsOn.empty()) {
      caps.marginsOff.clear();
      caps.marginsOn.clear();
      caps.wrapsAtOnce = true;
    }
  }
  caps.wholeScreenRegion = wholeScreenFormOf(caps.scrollRegion);
  auto orPlain = [](const std::string& value, const std::string& fallback) {
    return value.empty() ? fallback : value;
  };
  caps.clearToLineEnd = orPlain(terminfoString("el"), plain.clearToLineEnd);
  caps.hideCursor = orPlain(terminfoString("civis"), plain.hideCursor);
  caps.normalCursor = orPlain(terminfoString("cnorm"), plain.normalCursor);
  caps.bell = orPlain(terminfoString("bel"), plain.bell);
  caps.resetAttributes = orPlain(terminfoString("sgr0"), plain.resetAttributes);
  caps.saveCursor = orPlain(terminfoString("sc"), plain.saveCursor);
  caps.restoreCursor = orPlain(terminfoString("rc"), plain.restoreCursor);
  caps.askCursorPosition = orPlain(terminfoString("u7"), plain.askCursorPosition);
  if (startsWith(name, "linux"))
    caps.shapes = ShapeControl::linuxConsole;
  else if (!terminfoString("Ss").empty() || xtermLike(name))
    caps.shapes = ShapeControl::decscusr;
  else
    caps.shapes = ShapeControl::none;
  return caps;
}

bool keepsLastRow(const TerminalCapabilities& caps) {
  return !caps.scrollRegion.empty() || (!caps.deleteLine.empty() && !caps.insertLine.empty());
}

TerminalOutput::TerminalOutput(TerminalCapabilities caps) : caps_(std::move(caps)) {
  buffer_.reserve(kReservedRoom);
}

void TerminalOutput::put(const std::string& cap) {
  if (caps_.terminfoPadding)
    terminfoPut(cap, buffer_);
  else
    buffer_.append(cap);
}

void TerminalOutput::putExpanded(const std::string& cap, int a, int b) {
  if (caps_.fromTerminfo) {
    // tiparm takes a terminfo string; row and column count from 0 there.
    terminfoPutExpanded(cap, a - 1, b - 1, buffer_);
    return;
  }
  char out[32];
  std::snprintf(out, sizeof out, cap.c_str(), a, b);
  buffer_.append(out);
}

void TerminalOutput::moveTo(int row, int column) { putExpanded(caps_.cursorAddress, row, column); }

void TerminalOutput::setScrollRegion(int top, int bottom) { putExpanded(caps_.scrollRegion, top, bottom); }

void TerminalOutput::wholeScreenScrolls(int rows) {
  if (!hasScrollRegion()) return;  // none was set
  if (caps_.wholeScreenRegion.empty())
    setScrollRegion(1, rows);
  else
    put(caps_.wholeScreenRegion);
}

void TerminalOutput::showCursor(CursorShape shape) {
  if (shape == CursorShape::hidden) {
    hideCursor();
    return;
  }
  // cnorm first: on the Linux console it also resets the shape.
  put(caps_.normalCursor);
  bool underline = shape == CursorShape::underline;
  switch (caps_.shapes) {
    case ShapeControl::decscusr:
      // Steady underline; xterm-like terminals have no half block, so the
      // insert cursor is their steady block.
      buffer_.append(underline ? "\x1B[4 q" : "\x1B[2 q");
      shapeChanged_ = true;
      break;
    case ShapeControl::linuxConsole:
      buffer_.append(underline ? "\x1B[?2c" : "\x1B[?4c");
      shapeChanged_ = true;
      break;
    case ShapeControl::none:
      break;
  }
}

void TerminalOutput::normalCursor() {
  put(caps_.normalCursor);
  if (!shapeChanged_) return;
  if (caps_.shapes == ShapeControl::decscusr) buffer_.append("\x1B[0 q");
  if (caps_.shapes == ShapeControl::linuxConsole) buffer_.append("\x1B[?0c");
}

std::string TerminalOutput::take() {
  std::string out(buffer_);
  buffer_.clear();  // the buffer keeps its room
  return out;
}

}  // namespace mkq
