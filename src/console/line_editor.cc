#include "console/line_editor.h"

#include <algorithm>

namespace mkq {
namespace {

// Control bytes with no editing meaning go into the line like letters.
bool isOrdinary(std::uint8_t byte) {
  if (byte >= 32) return true;
  switch (byte) {
    case 0: case 1: case 4: case 15: case 16: case 17: case 19:
    case 22: case 23: case 24: case 25: case 26:
      return true;
    default:
      return false;
  }
}

// Word moves know only ASCII letters and digits.
bool isWordByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The line buffer never holds a byte 0: it stands as 254.
constexpr std::uint8_t kZeroStandIn = 254;

}  // namespace

void LineEditor::start() {
  if (!screen_.shown || !cursorPastLastColumn()) return;
  screen_.writeByte(' ');
  screen_.cursorBack();
}

LineEditor::Outcome LineEditor::handle(Key key) {
  if (key.kind == Key::Kind::special && !isKnownKeyCode(key.code)) return Outcome::editing;
  if (key.kind == Key::Kind::character && isOrdinary(key.code)) {
    if (pending_.size() == kGroupSize) putPending();
    pending_.push_back(static_cast<char>(key.code == 0 ? kZeroStandIn : key.code));
    return Outcome::editing;
  }
  putPending();
  switch (key.kind) {
    case Key::Kind::character: return handleControl(key.code);
    case Key::Kind::special: handleSpecial(key.code); break;
    case Key::Kind::unsupported: screen_.beep(); break;
  }
  return Outcome::editing;
}

void LineEditor::putPending() {
  if (pending_.empty()) return;
  std::string group;
  group.swap(pending_);
  putIn(group);
}

LineEditor::Outcome LineEditor::handleControl(std::uint8_t byte) {
  switch (byte) {
    case 13: insert_ = false; return Outcome::accepted;
    case 3: return Outcome::interrupted;
    case 8: backspace(); break;
    case 29: insert_ = false; moveTo(position_ == 0 ? 0 : position_ - 1); break;
    case 28:
      insert_ = false;
      if (position_ < line_.size()) moveTo(position_ + 1);
      else putIn(" ");
      break;
    case 11: insert_ = false; moveTo(0); break;
    case 14: insert_ = false; moveTo(line_.size()); break;
    case 2: insert_ = false; wordLeft(); break;
    case 6: insert_ = false; wordRight(); break;
    case 5: insert_ = false; cutOff(); break;
    case 27: case 21: insert_ = false; clear(); break;
    case 9: putIn(std::string(8 - position_ % 8, ' ')); break;
    case 18: insert_ = !insert_; break;
    case 10: insert_ = false; break;
    case 20: break;
    default: screen_.beep(); break;  // 7, 12, 30, 31
  }
  return Outcome::editing;
}

void LineEditor::handleSpecial(std::uint8_t code) {
  switch (code) {
    case keycode::home: handleControl(11); return;
    case keycode::left: handleControl(29); return;
    case keycode::right: handleControl(28); return;
    case keycode::end: handleControl(14); return;
    case keycode::insert: handleControl(18); return;
    case keycode::del: deleteAtPosition(); return;
    case keycode::ctrlLeft: handleControl(2); return;
    case keycode::ctrlRight: handleControl(6); return;
    case keycode::ctrlEnd: handleControl(5); return;
    default: break;
  }
  bool functionKey = (code >= keycode::f1 && code <= keycode::f10) || code == keycode::f11 ||
                     code == keycode::f12;
  if (!functionKey) screen_.beep();
}

// A group that would make the line longer than it may be is refused whole.
void LineEditor::putIn(std::string_view bytes) {
  std::size_t n = bytes.size();
  std::size_t newLength = insert_ ? line_.size() + n : std::max(line_.size(), position_ + n);
  if (newLength > kMaxLength) {
    screen_.beep();
    return;
  }
  std::size_t first = position_;
  if (insert_) line_.insert(position_, bytes);
  else line_.replace(position_, std::min(n, line_.size() - position_), bytes);
  position_ += n;
  show(first);
}

void LineEditor::backspace() {
  if (position_ > 0) {
    --position_;
    line_.erase(position_, 1);
    show(position_);
  } else if (!line_.empty()) {
    line_.erase(0, 1);
    show(0);
  }
}

void LineEditor::deleteAtPosition() {
  if (position_ == line_.size()) return;
  line_.erase(position_, 1);
  show(position_);
}

void LineEditor::moveTo(std::size_t position) {
  position_ = position;
  if (!screen_.shown) return;
  cursorTo(position_);
  settleCursor();
}

void LineEditor::wordLeft() {
  std::size_t p = position_;
  while (p > 0 && !isWordByte(line_[p - 1])) --p;
  while (p > 0 && isWordByte(line_[p - 1])) --p;
  moveTo(p);
}

void LineEditor::wordRight() {
  std::size_t p = position_;
  while (p < line_.size() && isWordByte(line_[p])) ++p;
  while (p < line_.size() && !isWordByte(line_[p])) ++p;
  moveTo(p);
}

void LineEditor::cutOff() {
  if (position_ == line_.size()) return;
  line_.resize(position_);
  show(position_);
}

void LineEditor::clear() {
  line_.clear();
  position_ = 0;
  show(0);
}

void LineEditor::moveToEnd() {
  position_ = line_.size();
  if (screen_.shown) cursorTo(position_);
}

void LineEditor::moveBelowLine() { moveTo(line_.size()); }

void LineEditor::showAgain() {
  if (!screen_.shown) return;
  cursorAt_ = 0;
  shownLength_ = 0;
  start();
  show(0);
}

void LineEditor::show(std::size_t firstChanged) {
  if (!screen_.shown) return;
  cursorTo(firstChanged);
  for (std::size_t i = firstChanged; i < line_.size(); ++i)
    screen_.writeByte(static_cast<std::uint8_t>(line_[i]));
  // Cells that held the end of a longer line are blanked.
  for (std::size_t i = line_.size(); i < shownLength_; ++i) screen_.writeByte(' ');
  cursorAt_ = std::max(line_.size(), shownLength_);
  shownLength_ = line_.size();
  cursorTo(position_);
  settleCursor();
}

// Back with cursorBack; forward by writing again the bytes that are there.
void LineEditor::cursorTo(std::size_t offset) {
  for (; cursorAt_ > offset; --cursorAt_) screen_.cursorBack();
  for (; cursorAt_ < offset; ++cursorAt_)
    screen_.writeByte(static_cast<std::uint8_t>(line_[cursorAt_]));
}

// A cursor just past the last column is brought onto the cell where the next
// byte goes, at the start of the next row: the byte there is written again,
// or a space at the end of the line, and the cursor is moved back onto it.
void LineEditor::settleCursor() {
  if (!cursorPastLastColumn()) return;
  screen_.writeByte(position_ < line_.size() ? static_cast<std::uint8_t>(line_[position_]) : ' ');
  screen_.cursorBack();
}

}  // namespace mkq
