// Keyboard figures: what a paste of 200 characters costs the display, with
// the characters gathered in groups of 16 against one update per key, and
// what decoding a key costs next to reading its bytes.
#include <chrono>
#include <string>
#include <vector>

#include "console/keyboard.h"
#include "console/line_editor.h"
#include "figures.h"

namespace {

using Clock = std::chrono::steady_clock;
using mkq::Key;
using mkq::LineEditor;

struct Counts {
  int writes = 0;   // cells written: each is one terminal write on the byte-by-byte screen
  int moves = 0;    // cursor moves back
  int updates = 0;  // runs of cell writes: the times the line was brought up to date
  bool writing = false;
};

// A screen of 80 columns that counts what the editor asks of it.
mkq::EchoScreen countingScreen(Counts& counts, int& column) {
  mkq::EchoScreen screen;
  screen.writeByte = [&counts, &column](std::uint8_t) {
    if (!counts.writing) ++counts.updates;
    counts.writing = true;
    if (column > 80) column = 1;
    ++column;
    ++counts.writes;
  };
  screen.cursorBack = [&counts, &column] {
    column = column > 1 ? column - 1 : 80;
    ++counts.moves;
    counts.writing = false;
  };
  screen.cursorColumn = [&column] { return column; };
  screen.beep = [] {};
  return screen;
}

// 200 characters into a line of 40, at its start in insert mode: `grouped`
// as when they all wait at once, else one by one as if typed slowly.
Counts paste(bool grouped) {
  Counts counts;
  int column = 38;  // behind the setpoint prompt
  LineEditor editor(countingScreen(counts, column));
  editor.start();
  for (int i = 0; i < 40; ++i) editor.handle(Key::character('t'));
  editor.putPending();
  editor.handle(Key::special(mkq::keycode::home));
  editor.handle(Key::special(mkq::keycode::insert));
  Counts before = counts;
  for (int i = 0; i < 200; ++i) {
    editor.handle(Key::character('p'));
    if (!grouped) editor.putPending();
  }
  editor.putPending();
  counts.writes -= before.writes;
  counts.moves -= before.moves;
  counts.updates -= before.updates;
  return counts;
}

// Decoding: 200 keys (letters, cursor keys and F-keys mixed) taken from the
// type-ahead buffer over bytes already read, per key.
double nanosecondsPerKey() {
  std::string bytes;
  for (int i = 0; i < 50; ++i) bytes += "a\x1B[D\x1BOP\xC3\xBC";
  std::size_t at = 0;
  mkq::TypeAhead typeAhead(
      [&](int) { return at < bytes.size() ? static_cast<unsigned char>(bytes[at++]) : -1; }, [] {});
  auto start = Clock::now();
  int keys = 0;
  while (typeAhead.keyWaiting() && typeAhead.nextKey()) ++keys;
  double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  return ns / keys;
}

}  // namespace

int main() {
  Counts grouped = paste(true), single = paste(false);
  bench::printFigure("keyboard paste of 200, grouped: display updates", {double(grouped.updates)}, "updates");
  bench::printFigure("keyboard paste of 200, grouped: cells written", {double(grouped.writes)}, "writes");
  bench::printFigure("keyboard paste of 200, one update per key: display updates", {double(single.updates)},
                     "updates");
  bench::printFigure("keyboard paste of 200, one update per key: cells written", {double(single.writes)},
                     "writes");
  std::vector<double> samples;
  for (int run = 0; run < 21; ++run) samples.push_back(nanosecondsPerKey());
  bench::printFigure("keyboard decode from the type-ahead buffer", samples, "ns/key");
  return 0;
}
