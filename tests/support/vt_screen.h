// A small terminal emulator for tests: it shows what the sequences Screen
// sends would leave on an xterm-like terminal (cells, cursor, scrolling
// region, visibility), so tests can assert on the screen, not on bytes.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

class Screen {
 public:
  Screen(int width, int rows) : width_(width), rows_(rows), bottom_(rows) {
    cells_.assign(static_cast<std::size_t>(rows), std::vector<std::string>(width, " "));
  }

  // Puts text on rows as a terminal shows it, before the program runs.
  void show(int row, std::string_view text) {
    for (std::size_t i = 0; i < text.size() && static_cast<int>(i) < width_; ++i)
      cell(row, static_cast<int>(i) + 1) = std::string(1, text[i]);
  }
  // Like a terminal with auto-margins but no pending wrap (am without
  // xenl): a glyph in the last column takes the cursor to the next row at
  // once, scrolling at the region's foot.
  void setWrapsAtOnce(bool on) { wrapsAtOnce_ = on; }
  void place(int row, int column) {
    row_ = row;
    column_ = column;
    pending_ = false;
  }

  void feed(std::string_view bytes) {
    for (char c : bytes) feedByte(static_cast<unsigned char>(c));
  }

  // Row `row` as text, trailing blanks dropped.
  std::string row(int row) const {
    std::string text;
    for (const std::string& c : cells_[static_cast<std::size_t>(row - 1)]) text += c;
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  }
  int cursorRow() const { return row_; }
  int cursorColumn() const { return column_; }
  bool cursorVisible() const { return visible_; }
  int bells() const { return bells_; }
  // Times the terminal wrapped on its own; Screen never relies on that.
  int autoWraps() const { return autoWraps_; }
  int regionTop() const { return top_; }
  int regionBottom() const { return bottom_; }
  bool autoMargins() const { return autoMargins_; }
  std::string lastShape() const { return shape_; }
  // Control bytes or sequences the emulator did not know.
  const std::string& unknown() const { return unknown_; }

 private:
  std::string& cell(int row, int column) {
    return cells_[static_cast<std::size_t>(row - 1)][static_cast<std::size_t>(column - 1)];
  }
  void scrollUp() {
    cells_.erase(cells_.begin() + (top_ - 1));
    cells_.insert(cells_.begin() + (bottom_ - 1), std::vector<std::string>(width_, " "));
  }
  void lineFeed() {
    pending_ = false;
    if (row_ == bottom_)
      scrollUp();
    else if (row_ < rows_)
      ++row_;
  }
  void put(const std::string& glyph) {
    if (pending_) {
      ++autoWraps_;
      column_ = 1;
      lineFeed();
    }
    cell(row_, column_) = glyph;
    if (column_ < width_) {
      ++column_;
    } else if (!autoMargins_) {
      // the cursor stays on the last column
    } else if (wrapsAtOnce_) {
      column_ = 1;
      lineFeed();
    } else {
      pending_ = true;
    }
  }
  int param(std::size_t i, int fallback) const {
    return i < params_.size() && params_[i] > 0 ? params_[i] : fallback;
  }
  void csi(char final) {
    if (final == 'H') {
      place(std::clamp(param(0, 1), 1, rows_), std::clamp(param(1, 1), 1, width_));
    } else if (final == 'r') {
      top_ = param(0, 1);
      bottom_ = param(1, rows_);
      place(1, 1);
    } else if (final == 'L' || final == 'M') {
      // Insert or delete lines at the cursor's row, within the region; the
      // cursor goes to the row's start.
      if (row_ >= top_ && row_ <= bottom_) {
        for (int n = param(0, 1); n > 0; --n) {
          auto at = cells_.begin() + (row_ - 1);
          auto foot = cells_.begin() + (bottom_ - 1);
          if (final == 'L') {
            cells_.erase(foot);
            cells_.insert(at, std::vector<std::string>(width_, " "));
          } else {
            cells_.erase(at);
            cells_.insert(cells_.begin() + (bottom_ - 1), std::vector<std::string>(width_, " "));
          }
        }
      }
      place(row_, 1);
    } else if (final == 'K') {
      for (int c = column_; c <= width_; ++c) cell(row_, c) = " ";
    } else if ((final == 'l' || final == 'h') && private_ && param(0, 0) == 7) {
      autoMargins_ = final == 'h';
    } else if (final == 'l' && private_ && param(0, 0) == 25) {
      visible_ = false;
    } else if (final == 'h' && private_ && param(0, 0) == 25) {
      visible_ = true;
    } else if (final == 'q' || final == 'c') {
      shape_ = "CSI" + std::string(private_ ? "?" : "") + std::to_string(param(0, 0)) + final;
    } else if (final != 'm' && final != 'n') {
      unknown_ += std::string("CSI ") + final + ' ';
    }
  }
  void feedByte(unsigned char b) {
    if (state_ == State::escape) {
      state_ = State::text;
      if (b == '[') {
        state_ = State::csi;
        params_.assign(1, 0);
        private_ = false;
      } else if (b == '7') {
        savedRow_ = row_;
        savedColumn_ = column_;
      } else if (b == '8') {
        place(savedRow_, savedColumn_);
      } else if (b == '(' || b == ')') {
        state_ = State::charset;  // a character set designation: one byte follows
      } else {
        unknown_ += "ESC ";
      }
      return;
    }
    if (state_ == State::charset) {
      state_ = State::text;
      return;
    }
    if (state_ == State::csi) {
      if (b >= '0' && b <= '9')
        params_.back() = params_.back() * 10 + (b - '0');
      else if (b == ';')
        params_.push_back(0);
      else if (b == '?')
        private_ = true;
      else if (b == ' ') {
      } else {
        state_ = State::text;
        csi(static_cast<char>(b));
      }
      return;
    }
    if (utf8Left_ > 0) {
      glyph_ += static_cast<char>(b);
      if (--utf8Left_ == 0) put(glyph_);
      return;
    }
    if (b >= 0xC0) {
      glyph_ = std::string(1, static_cast<char>(b));
      utf8Left_ = b >= 0xE0 ? 2 : 1;
      return;
    }
    switch (b) {
      case 0x1B:
        state_ = State::escape;
        return;
      case '\r':
        column_ = 1;
        pending_ = false;
        return;
      case '\n':
        lineFeed();
        return;
      case 0x07:
        ++bells_;
        return;
      case 0x0F:
        return;  // shift in, part of some attribute resets
      default:
        break;
    }
    if (b < 0x20 || b == 0x7F || (b >= 0x80 && b < 0xC0)) {
      unknown_ += "byte " + std::to_string(b) + ' ';
      return;
    }
    put(std::string(1, static_cast<char>(b)));
  }

  enum class State { text, escape, csi, charset };
  int width_;
  int rows_;
  std::vector<std::vector<std::string>> cells_;
  int row_ = 1;
  int column_ = 1;
  bool pending_ = false;
  bool wrapsAtOnce_ = false;
  bool autoMargins_ = true;
  int top_ = 1;
  int bottom_;
  int savedRow_ = 1;
  int savedColumn_ = 1;
  bool visible_ = true;
  int bells_ = 0;
  int autoWraps_ = 0;
  std::string shape_;
  std::string unknown_;
  State state_ = State::text;
  std::vector<int> params_;
  bool private_ = false;
  std::string glyph_;
  int utf8Left_ = 0;
};

}  // namespace vt
