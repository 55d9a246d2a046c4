#include "console/cursor_model.h"

#include <algorithm>

#include "common/control_bytes.h"

namespace mkq {

ScreenSize usableSize(int columns, int rows) {
  if (columns <= 0 || rows <= 0) return ScreenSize{};
  return ScreenSize{std::max(columns, 1), std::max(rows, 2)};
}

void CursorModel::begin(ScreenSize size, int row, int column) {
  size_ = size;
  row_ = std::clamp(row, 1, size_.rows);
  column_ = std::clamp(column, 1, size_.width);
  physRow_ = row_;
  physColumn_ = column_;
  engaged_ = false;
  visible_ = true;
}

// A resize may have put the terminal's scrolling region back to the whole
// screen and moved its cursor, even when it ends at the size it had (resized
// and back before the program looked): the region is set again and the
// cursor placed anew at the next output.
void CursorModel::resize(ScreenSize size) {
  size_ = size;
  row_ = std::min(row_, engaged_ ? textRows() : size_.rows);
  column_ = std::min(column_, size_.width + 1);
  physRow_ = physColumn_ = 0;
  if (engaged_) setRegion();
}

bool CursorModel::resume(ScreenSize size, int row, int column) {
  bool stayed = size.width == size_.width && size.rows == size_.rows && row == row_ &&
                column == std::min(column_, size_.width);
  size_ = size;
  if (!stayed) {
    row_ = std::clamp(row, 1, size_.rows);
    column_ = std::clamp(column, 1, size_.width);
  }
  physRow_ = physColumn_ = 0;
  engaged_ = false;
  visible_ = true;
  return !stayed;
}

// The first output: standard colours, the text area as the scrolling region
// and, when the program started on the last row, one scroll so that row R
// keeps what it shows.
void CursorModel::engage() {
  conceal();
  if (engaged_) return;
  engaged_ = true;
  out_.resetAttributes();
  out_.autoMarginsOff();
  out_.hideCursor();
  visible_ = false;
  setRegion();
  if (row_ > textRows()) {
    row_ = textRows();
    scrollTextArea();
  }
}

// Setting the region puts the terminal's cursor home: the next output moves
// it back to the model's cell.
void CursorModel::setRegion() {
  if (textRows() >= 2 && out_.hasScrollRegion()) out_.setScrollRegion(1, textRows());
  physRow_ = physColumn_ = 0;
}

// A line feed at the region's bottom margin scrolls the region and keeps the
// lost row in the terminal's scrollback. A region of one row cannot be set,
// so that row is blanked instead. A terminal without a region loses the
// first row by deleting it, which pulls the last row up too, and gets that
// back where it was by a blank row inserted above it.
void CursorModel::scrollTextArea() {
  if (textRows() < 2) {
    out_.moveTo(1, 1);
    out_.clearToLineEnd();
    physRow_ = physColumn_ = 1;
    return;
  }
  if (!out_.hasScrollRegion()) {
    out_.moveTo(1, 1);
    out_.deleteLine();
    out_.moveTo(textRows(), 1);
    out_.insertLine();
    // Some terminals leave the cursor where it was, some take it to the
    // row's start: the next output places it anew.
    physRow_ = physColumn_ = 0;
    return;
  }
  if (physRow_ != textRows() || physColumn_ == 0) out_.moveTo(textRows(), 1);
  out_.carriageReturnLineFeed();
  physRow_ = textRows();
  physColumn_ = 1;
}

// The terminal's cursor onto the model's cell; the past-the-end column is
// shown on column W, which is as good for everything that can follow.
void CursorModel::sync() {
  if (physRow_ == row_ && physColumn_ == column_) return;
  out_.moveTo(row_, std::min(column_, size_.width));
  physRow_ = row_;
  physColumn_ = column_;
}

void CursorModel::writeCell(std::uint8_t byte) {
  char one = static_cast<char>(byte);
  writeCells(std::string_view(&one, 1));
}

void CursorModel::writeCells(std::string_view bytes) {
  engage();
  while (!bytes.empty()) {
    if (column_ > size_.width) lineEnd();
    sync();
    int room = size_.width - column_ + 1;  // at least 1 after the line end above
    std::size_t n = std::min(static_cast<std::size_t>(room), bytes.size());
    for (std::size_t i = 0; i < n; ++i)
      out_.glyphs(cp437Glyph(static_cast<std::uint8_t>(bytes[i]), encoding_));
    column_ += static_cast<int>(n);
    physColumn_ = column_;
    // Where the terminal wraps at once, its cursor is now on the next row
    // (at the region's foot the region has scrolled): placed anew next time.
    if (column_ > size_.width && out_.capabilities().wrapsAtOnce) physRow_ = physColumn_ = 0;
    bytes.remove_prefix(n);
  }
}

// The PC console's control bytes; every other byte takes a cell.
void CursorModel::writeByte(std::uint8_t byte) {
  switch (byte) {
    case control::BEL:
      out_.bell();
      return;
    case control::TAB:
      tab();
      return;
    case control::LF:
    case control::CR:
      lineEnd();
      return;
    case control::VT:  // home
      engage();
      row_ = column_ = 1;
      return;
    case control::FF:
      clearTextArea();
      return;
    case control::FS:
      moveRight();
      return;
    case control::GS:
      moveLeft();
      return;
    case control::RS:  // up
      engage();
      if (row_ > 1) --row_;
      return;
    case control::US:  // down
      engage();
      if (row_ < textRows()) ++row_;
      return;
    default:
      writeCell(byte);
      return;
  }
}

void CursorModel::lineEnd() {
  engage();
  if (row_ >= textRows()) {
    row_ = textRows();
    scrollTextArea();
  } else {
    if (physRow_ != row_ || physColumn_ == 0) out_.moveTo(row_, std::min(column_, size_.width));
    out_.carriageReturnLineFeed();
    ++row_;
  }
  column_ = 1;
  physRow_ = row_;
  physColumn_ = 1;
}

// To the next of the columns 9, 17, 25, ...; a console narrower than 8
// columns has none of them, so there the tab ends at the row's end.
void CursorModel::tab() {
  writeCell(' ');
  while ((column_ - 1) % 8 != 0 && !(size_.width < 8 && column_ > size_.width)) writeCell(' ');
}

void CursorModel::clearTextArea() {
  engage();
  for (int row = 1; row <= textRows(); ++row) {
    out_.moveTo(row, 1);
    out_.clearToLineEnd();
  }
  physRow_ = textRows();
  physColumn_ = 1;
  row_ = column_ = 1;
}

void CursorModel::moveRight() {
  engage();
  if (column_ + 1 <= size_.width) {
    ++column_;
  } else if (row_ < textRows()) {
    ++row_;
    column_ = 1;
  } else {
    column_ = size_.width;
  }
}

void CursorModel::moveLeft() {
  engage();
  back();
}

void CursorModel::back() {
  engage();
  if (column_ > 1) {
    --column_;
  } else if (row_ > 1) {
    --row_;
    column_ = size_.width;
  }
}

// A cursor shown for a key wait goes before anything is drawn or moved, so
// that it never shows on its way; nothing is sent when it is hidden already.
void CursorModel::conceal() {
  if (!visible_ || !engaged_) return;
  out_.hideCursor();
  visible_ = false;
}

void CursorModel::showCursor(CursorShape shape) {
  if (shape == CursorShape::hidden) {
    conceal();
    return;
  }
  if (!engaged_) engage();
  sync();
  out_.showCursor(shape);
  visible_ = true;
}

// Every drawing step has hidden the cursor first: one still shown was shown
// for a key wait after the last of them, and stays.
void CursorModel::settle() {
  if (!engaged_) return;
  sync();
}

void CursorModel::finish() {
  if (!engaged_) return;
  // The shell's prompt must not land on a row the program wrote, whatever
  // wrapped. With a text area of one row, the row below it is the last.
  if (column_ != 1) {
    if (textRows() >= 2) {
      lineEnd();
    } else {
      row_ = size_.rows;
      column_ = 1;
    }
  }
  out_.wholeScreenScrolls(size_.rows);
  out_.autoMarginsOn();
  physRow_ = physColumn_ = 0;
  sync();
  out_.normalCursor();
  visible_ = true;
}

void CursorModel::appendEmergencyRestore() {
  if (!engaged_) return;
  out_.autoMarginsOn();
  if (out_.hasScrollRegion()) {
    out_.saveCursor();
    out_.wholeScreenScrolls(size_.rows);
    out_.restoreCursor();
  }
  out_.normalCursor();
}

}  // namespace mkq
