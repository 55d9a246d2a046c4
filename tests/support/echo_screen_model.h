// A model of the screen in echo mode for the line editor's tests and fuzz
// target: every byte takes a cell, rows wrap at the width, the last row
// scrolls up, and the cursor column runs to width + 1. Unwritten cells
// show as '.'.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "console/line_editor.h"

namespace mkq {

class EchoScreenModel {
 public:
  EchoScreenModel(int width, int rows, int startColumn = 1)
      : width_(width), cells_(rows, std::string(width, '.')), column_(startColumn) {}

  EchoScreen echo(bool shown = true) {
    EchoScreen e;
    e.writeByte = [this](std::uint8_t byte) { write(byte); };
    e.cursorBack = [this] { back(); };
    e.cursorColumn = [this] { return column_; };
    e.beep = [this] { ++beeps; };
    e.width = [this] { return width_; };
    e.shown = shown;
    return e;
  }
  void write(std::uint8_t byte) {
    ++writes;
    if (column_ > width_) lineEnd();
    cells_[row_][column_ - 1] = static_cast<char>(byte);
    ++column_;
  }
  void back() {
    if (column_ > 1)
      --column_;
    else if (row_ > 0)
      --row_, column_ = width_;
  }
  void lineEnd() {
    column_ = 1;
    if (row_ + 1 < static_cast<int>(cells_.size())) {
      ++row_;
    } else {
      cells_.erase(cells_.begin());
      cells_.push_back(std::string(width_, '.'));
      ++scrolls;
    }
  }

  // Rows count from 0, columns from 1.
  const std::string& row(int r) const { return cells_[r]; }
  char cell(int r, int c) const { return cells_[r][c - 1]; }
  int rows() const { return static_cast<int>(cells_.size()); }
  int cursorRow() const { return row_; }
  int cursorColumn() const { return column_; }
  // The cell `offset` cells on from row `row`, column `column`; false when it
  // is above the screen or below it.
  bool cellAt(int row, int column, std::size_t offset, int& r, int& c) const {
    long index = static_cast<long>(column - 1) + static_cast<long>(offset);
    r = row + static_cast<int>(index / width_);
    c = static_cast<int>(index % width_) + 1;
    return r >= 0 && r < static_cast<int>(cells_.size());
  }

  int beeps = 0;
  long writes = 0;
  long scrolls = 0;

 private:
  int width_;
  std::vector<std::string> cells_;
  int row_ = 0;
  int column_;
};

}  // namespace mkq
