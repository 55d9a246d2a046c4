// Arbitrary output through the screen's cursor model on a terminal of a size
// from the input, its bytes fed to a small terminal emulator. The model's
// cursor stays on rows 1 to R (R-1 once output began) and columns 1 to W+1,
// the terminal's cursor is where the model says after every output, the
// terminal never wraps on its own, only known sequences are sent, row R
// keeps what it showed, and the cursor is hidden between outputs unless it
// was shown for a key wait after the last drawing step.
//
// Input: width (2 bytes), rows, start row, start column, setup, then bytes
// for writeByte; 0xFF op introduces another call (see `runOperation`).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "common/control_bytes.h"
#include "console/cursor_model.h"
#include "console/terminal_output.h"
#include "support/vt_screen.h"

namespace {

class Rig {
 public:
  Rig(mkq::ScreenSize size, int row, int column, mkq::GlyphEncoding encoding)
      : out_(mkq::vt100Capabilities()), model_(out_, encoding) {
    model_.begin(size, row, column);
    newTerminal(size, model_.row(), model_.column());
  }

  mkq::CursorModel& model() { return model_; }

  // A cursor shown for a key wait stays shown until something is drawn or
  // moved; a bell moves nothing.
  void shownForWait(bool shown) { shownForWait_ = shown; }
  void drawn(std::uint8_t byte) {
    if (byte != mkq::control::BEL) shownForWait_ = false;
  }

  // The terminal after the call: bytes delivered, then the checks.
  void deliver() {
    vt_->feed(out_.take());
    check();
  }

  void resize(mkq::ScreenSize size) {
    // The terminal keeps its cursor, as far as it fits, and its visibility.
    int row = vt_->cursorRow(), column = vt_->cursorColumn();
    bool visible = vt_->cursorVisible();
    model_.resize(size);
    newTerminal(size, std::min(row, size.rows), std::min(column, size.width));
    if (!visible) vt_->feed("\x1B[?25l");
    deliver();
  }

  // The program's end: the cursor shown where the model left it, the whole
  // screen scrolling again.
  void finish() {
    model_.finish();
    vt_->feed(out_.take());
    if (vt_->row(size_.rows) != marker_ || !vt_->unknown().empty()) std::abort();
    if (!model_.engaged()) return;
    if (vt_->cursorRow() != model_.row() || vt_->cursorColumn() != std::min(model_.column(), size_.width) ||
        !vt_->cursorVisible())
      std::abort();
    if (size_.rows >= 3 && (vt_->regionTop() != 1 || vt_->regionBottom() != size_.rows)) std::abort();
  }

 private:
  void newTerminal(mkq::ScreenSize size, int row, int column) {
    size_ = size;
    vt_ = std::make_unique<vt::Screen>(size.width, size.rows);
    marker_ = std::string(static_cast<std::size_t>(size.width), '#');
    vt_->show(size.rows, marker_);
    vt_->place(row, column);
  }

  void check() {
    int row = model_.row(), column = model_.column();
    int lastRow = model_.engaged() ? size_.rows - 1 : size_.rows;
    if (row < 1 || row > lastRow || column < 1 || column > size_.width + 1) std::abort();
    if (vt_->row(size_.rows) != marker_) std::abort();
    if (vt_->autoWraps() != 0 || !vt_->unknown().empty()) std::abort();
    if (!model_.engaged()) return;
    model_.settle();
    vt_->feed(out_.take());
    if (vt_->cursorRow() != row || vt_->cursorColumn() != std::min(column, size_.width)) std::abort();
    if (vt_->cursorVisible() != shownForWait_) std::abort();  // hidden between outputs
  }

  mkq::TerminalOutput out_;
  mkq::CursorModel model_;
  mkq::ScreenSize size_;
  std::unique_ptr<vt::Screen> vt_;
  std::string marker_;
  bool shownForWait_ = false;
};

mkq::ScreenSize sizeOf(std::uint8_t low, std::uint8_t high, std::uint8_t rows) {
  return mkq::usableSize(1 + (low | high << 8) % 300, 2 + rows % 199);
}

// One call other than writeByte; returns the bytes it used after the op.
std::size_t runOperation(Rig& rig, std::uint8_t op, const std::uint8_t* rest, std::size_t left,
                         int& resizesLeft) {
  mkq::CursorModel& model = rig.model();
  auto arg = [&](std::size_t i) -> std::uint8_t { return i < left ? rest[i] : 0; };
  switch (op % 8) {
    case 0:
      rig.drawn(0);
      model.writeCell(arg(0));
      rig.deliver();
      return 1;
    case 1: {
      rig.drawn(0);
      std::size_t n = std::min<std::size_t>(arg(0), left > 0 ? left - 1 : 0);
      model.writeCells(std::string_view(reinterpret_cast<const char*>(rest + 1), n));
      rig.deliver();
      return 1 + n;
    }
    case 2:
      rig.drawn(0);
      model.lineEnd();
      rig.deliver();
      return 0;
    case 3:
      rig.drawn(0);
      model.back();
      rig.deliver();
      return 0;
    case 4: {
      auto shape = static_cast<mkq::CursorShape>(arg(0) % 3);
      model.showCursor(shape);
      rig.shownForWait(shape != mkq::CursorShape::hidden);
      return 1;  // the next check sees it shown or hidden
    }
    case 5:
      if (resizesLeft-- > 0) rig.resize(sizeOf(arg(0), arg(1), arg(2)));
      return 3;
    default:
      rig.deliver();
      return 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  mkq::ScreenSize screen = sizeOf(data[0], data[1], data[2]);
  int row = 1 + data[3] % screen.rows;
  int column = 1 + data[4] % screen.width;
  auto encoding = data[5] & 1 ? mkq::GlyphEncoding::ascii : mkq::GlyphEncoding::utf8;
  Rig rig(screen, row, column, encoding);
  int resizesLeft = 4;  // a new emulator each time: kept few for speed
  for (std::size_t i = 6; i < size; ++i) {
    if (data[i] == 0xFF && i + 1 < size) {
      i += 1 + runOperation(rig, data[i + 1], data + i + 2, size - i - 2, resizesLeft);
      continue;
    }
    rig.drawn(data[i]);
    rig.model().writeByte(data[i]);
    rig.deliver();
  }
  rig.finish();
  return 0;
}
