#include "console/line_editor.h"

#include <algorithm>

#include "common/control_bytes.h"

namespace mkq {
namespace {

using control::ctrl;
using Edit = LineEditor::Edit;
using InsertMode = LineEditor::InsertMode;

constexpr std::uint8_t kNoSpecialKey = 0;  // no special key has the code 0

// The editing keys: a control byte, the special key that acts the same, and
// what they do. Keyboard and redirected input share the control bytes.
struct EditingKey {
  std::uint8_t byte;
  std::uint8_t special;
  Edit edit;
  InsertMode insert;
};

constexpr EditingKey kEditingKeys[] = {
    {control::CR, kNoSpecialKey, Edit::accept, InsertMode::off},      // Enter, Ctrl-M
    {control::BS, kNoSpecialKey, Edit::backspace, InsertMode::kept},  // Backspace, Ctrl-H
    {ctrl(']'), keycode::left, Edit::left, InsertMode::off},
    {ctrl('\\'), keycode::right, Edit::right, InsertMode::off},
    {ctrl('K'), keycode::home, Edit::home, InsertMode::off},
    {ctrl('N'), keycode::end, Edit::end, InsertMode::off},
    {ctrl('B'), keycode::ctrlLeft, Edit::wordLeft, InsertMode::off},
    {ctrl('F'), keycode::ctrlRight, Edit::wordRight, InsertMode::off},
    {ctrl('E'), keycode::ctrlEnd, Edit::cutOff, InsertMode::off},
    {control::ESC, kNoSpecialKey, Edit::clear, InsertMode::off},
    {ctrl('U'), kNoSpecialKey, Edit::clear, InsertMode::off},
    {control::TAB, kNoSpecialKey, Edit::tab, InsertMode::kept},  // Tab, Ctrl-I
    {ctrl('R'), keycode::insert, Edit::nothing, InsertMode::switched},
    {ctrl('J'), kNoSpecialKey, Edit::nothing, InsertMode::off},
    {ctrl('T'), kNoSpecialKey, Edit::nothing, InsertMode::kept},
    {ctrl('C'), kNoSpecialKey, Edit::interrupt, InsertMode::kept},
    {ctrl('G'), kNoSpecialKey, Edit::beep, InsertMode::kept},
    {ctrl('L'), kNoSpecialKey, Edit::beep, InsertMode::kept},
    {ctrl('^'), kNoSpecialKey, Edit::beep, InsertMode::kept},
    {ctrl('_'), kNoSpecialKey, Edit::beep, InsertMode::kept},
};

const EditingKey* editingKeyOfByte(std::uint8_t byte) {
  for (const EditingKey& key : kEditingKeys)
    if (key.byte == byte) return &key;
  return nullptr;
}

const EditingKey* editingKeyOfSpecial(std::uint8_t code) {
  for (const EditingKey& key : kEditingKeys)
    if (key.special != kNoSpecialKey && key.special == code) return &key;
  return nullptr;
}

bool isFunctionKey(std::uint8_t code) {
  return (code >= keycode::f1 && code <= keycode::f10) || code == keycode::f11 || code == keycode::f12;
}

// Control bytes with no editing meaning (Ctrl-A, Ctrl-D, Ctrl-O, ...) go
// into the line like letters.
bool isOrdinary(std::uint8_t byte) { return byte >= 32 || editingKeyOfByte(byte) == nullptr; }

// Word moves know only ASCII letters and digits.
bool isWordByte(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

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
  if (key.kind == Key::Kind::unsupported) return perform(Edit::beep, InsertMode::kept);
  if (key.kind == Key::Kind::special) {
    if (key.code == keycode::del) return perform(Edit::deleteAtPosition, InsertMode::kept);
    if (isFunctionKey(key.code)) return perform(Edit::nothing, InsertMode::kept);
  }
  const EditingKey* editing =
      key.kind == Key::Kind::character ? editingKeyOfByte(key.code) : editingKeyOfSpecial(key.code);
  if (editing == nullptr) return perform(Edit::beep, InsertMode::kept);  // Up, PgUp, ...
  return perform(editing->edit, editing->insert);
}

void LineEditor::putPending() {
  if (pending_.empty()) return;
  std::string group;
  group.swap(pending_);
  putIn(group);
}

LineEditor::Outcome LineEditor::perform(Edit edit, InsertMode insert) {
  if (insert == InsertMode::off) insert_ = false;
  if (insert == InsertMode::switched) insert_ = !insert_;
  switch (edit) {
    case Edit::nothing:
      break;
    case Edit::accept:
      return Outcome::accepted;
    case Edit::interrupt:
      return Outcome::interrupted;
    case Edit::backspace:
      backspace();
      break;
    case Edit::deleteAtPosition:
      deleteAtPosition();
      break;
    case Edit::left:
      moveTo(position_ == 0 ? 0 : position_ - 1);
      break;
    case Edit::right:
      if (position_ < line_.size())
        moveTo(position_ + 1);
      else
        putIn(" ");
      break;
    case Edit::home:
      moveTo(0);
      break;
    case Edit::end:
      moveTo(line_.size());
      break;
    case Edit::wordLeft:
      wordLeft();
      break;
    case Edit::wordRight:
      wordRight();
      break;
    case Edit::cutOff:
      cutOff();
      break;
    case Edit::clear:
      clear();
      break;
    case Edit::tab:
      putIn(std::string(8 - position_ % 8, ' '));
      break;
    case Edit::beep:
      screen_.beep();
      break;
  }
  return Outcome::editing;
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
  if (insert_)
    line_.insert(position_, bytes);
  else
    line_.replace(position_, std::min(n, line_.size() - position_), bytes);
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
  for (; cursorAt_ < offset; ++cursorAt_) screen_.writeByte(static_cast<std::uint8_t>(line_[cursorAt_]));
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
