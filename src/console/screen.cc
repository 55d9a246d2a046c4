#include "console/screen.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

#include <unistd.h>

#include "common/control_bytes.h"
#include "common/failure.h"
#include "common/write_all.h"
#include "console/locale_encoding.h"
#include "console/terminfo_keys.h"

namespace mkq {
namespace {

// How long the terminal has to answer where its cursor is. Long enough for
// a terminal across a slow link, short enough not to be noticed.
constexpr int kCursorAnswerWindowMs = 200;

// A failed write is not noticed: the bytes are lost.
void writeStandardOutput(std::string_view bytes) { writeAll(STDOUT_FILENO, bytes); }

// The control bytes below the space act; every other byte takes a cell.
bool takesCell(std::uint8_t byte) { return byte > control::US; }

struct CursorPlace {
  ScreenSize size;
  int row = 0;
  int column = 1;
};

// The terminal's size as Screen uses it and where its cursor stands, asked
// with `ask`. A terminal that does not say where its cursor is is taken to
// stand at the start of its last row, as after a shell prompt at the
// bottom: the output then scrolls up from there and nothing already shown
// is written over.
CursorPlace findCursor(Terminal& terminal, std::string_view ask) {
  int columns = 0;
  int rows = 0;
  if (!terminal.windowSize(columns, rows)) columns = rows = 0;
  CursorPlace place;
  place.size = usableSize(columns, rows);
  place.row = place.size.rows;
  if (!terminal.askCursorPosition(ask, kCursorAnswerWindowMs, place.row, place.column)) {
    place.row = place.size.rows;
    place.column = 1;
  }
  return place;
}

}  // namespace

Screen::Screen(Terminal& terminal) : Screen(terminal, writeStandardOutput) {}

Screen::Screen(Terminal& terminal, OutputSink standardOutput)
    : terminal_(terminal), standardOutput_(std::move(standardOutput)) {}

void Screen::programStart() {
  terminal_.start();
  if (!terminal_.present()) return;
  const LocaleGlyphs glyphs = glyphEncodingOfLocale();
  TerminfoLoad load = TerminfoLoad::unknown;
  TerminalCapabilities caps = terminalCapabilities(std::getenv("TERM"), terminal_.fd(), &load);
  // The keys come from the entry just loaded for the screen: no second read.
  if (load == TerminfoLoad::loaded) terminalKeys_ = terminfoKeySequences();
  startOnTerminal(std::move(caps), glyphs.encoding);
  // Whatever could not be had for want of descriptors or memory is failure 7
  // now, with the screen drawn on as far as it could be set up.
  if (terminal_.shortage() != 0 || glyphs.starved || load == TerminfoLoad::starved) {
    int error = terminal_.shortage() != 0 ? terminal_.shortage() : EMFILE;
    failWith(FailureNumber::outOfMemory, Module::screen, {.systemError = error});
  }
}

void Screen::startOnTerminal(TerminalCapabilities caps, GlyphEncoding encoding) {
  if (!terminal_.present()) return;
  out_.emplace(std::move(caps));
  out_->askCursorPosition();
  const CursorPlace place = findCursor(terminal_, out_->take());
  encoding_ = encoding;
  model_.emplace(*out_, encoding);
  model_->begin(place.size, place.row, place.column);
  route_ = routeFor(routes());
}

void Screen::programEnd() noexcept {
  try {
    if (model_ && model_->engaged()) {
      model_->finish();
      terminal_.setRestoreBytes({});
      sendToTerminal();
    }
  } catch (...) {
    // No memory left: the terminal end step below still gives back the
    // settings and the restore bytes.
  }
  terminal_.end();
}

Screen::Route Screen::routeFor(ConsoleRoutes routes) {
  if (routes.outputIsConsole) return Route::console;
  if (routes.inputIsConsole) return Route::echoOnly;
  return Route::redirected;
}

// A run that was stopped and continued finds the terminal as the shell left
// it: the cursor is asked for again, as at the start. Only a line being
// edited has to be shown again there; any other output simply goes on from
// the new place (the prompt that follows is written once, by its read).
void Screen::resumeAfterStop() {
  const CursorPlace place = findCursor(terminal_, out_->capabilities().askCursorPosition);
  if (model_->resume(place.size, place.row, place.column) && echo_) relocated_ = true;
  terminal_.setRestoreBytes({});  // nothing of the run is on the terminal until it draws again
}

bool Screen::takeRelocation() {
  takeResize();
  return std::exchange(relocated_, false);
}

// A batch is drawn for one state of the terminal: a stop or a resize is
// looked at as it begins, never in its middle.
void Screen::takeResize() {
  if (batches_ > 0) return;
  if (model_ && terminal_.takeResumed()) resumeAfterStop();
  if (!model_ || !terminal_.takeResize()) return;
  int columns = 0;
  int rows = 0;
  if (terminal_.windowSize(columns, rows)) model_->resize(usableSize(columns, rows));
}

// One call's bytes go out together: to the terminal with its cursor back
// on Screen's cell and hidden, and to redirected standard output.
void Screen::flush() {
  if (batches_ > 0) return;
  if (model_) {
    model_->settle();
    sendToTerminal();
    updateRestoreBytes();
  }
  if (!redirected_.empty()) {
    standardOutput_(redirected_);
    redirected_.clear();
  }
}

// The buffer keeps its room for the next output.
void Screen::sendToTerminal() {
  if (out_->empty()) return;
  terminal_.write(out_->bytes());
  out_->clear();
}

// Composed at the end of the output buffer, compared with what the terminal
// holds, and taken back off the buffer: no memory is needed for them.
void Screen::updateRestoreBytes() {
  if (!model_->engaged()) return;
  std::size_t mark = out_->size();
  model_->appendEmergencyRestore();
  std::string_view restore = out_->bytes().substr(mark);
  if (restore != terminal_.restoreBytes()) terminal_.setRestoreBytes(restore);
  out_->truncate(mark);
}

Screen::Batch::~Batch() {
  if (--screen_.batches_ > 0) return;
  try {
    screen_.flush();
  } catch (...) {
    // No memory for the bytes: they are lost like a failed write.
  }
}

void Screen::printText(std::string_view text, LineEnd lineEnd) {
  takeResize();
  int column = route_ == Route::console ? cursorColumn() : outputColumn_;
  int room = width() - (column - 1);
  if (static_cast<int>(text.size()) > room && column > 1) putLineEnd();
  putText(text);
  if (lineEnd == LineEnd::after) putLineEnd();
  flush();
}

void Screen::writeText(std::string_view text) {
  takeResize();
  putText(text);
  flush();
}

void Screen::writeByte(std::uint8_t byte) {
  takeResize();
  putByte(byte);
  flush();
}

void Screen::lineEnd() {
  takeResize();
  putLineEnd();
  flush();
}

void Screen::lineEndOnScreen() {
  if (!model_) return;
  takeResize();
  model_->lineEnd();
  flush();
}

// Runs of bytes that take a cell go to the screen together; control bytes
// act one by one between them.
void Screen::putText(std::string_view text) {
  if (route_ != Route::console || echo_) {
    for (char byte : text) putByte(static_cast<std::uint8_t>(byte));
    return;
  }
  while (!text.empty()) {
    std::size_t run = 0;
    while (run < text.size() && takesCell(static_cast<std::uint8_t>(text[run]))) ++run;
    if (run > 0) {
      model_->writeCells(text.substr(0, run));
      text.remove_prefix(run);
    } else {
      model_->writeByte(static_cast<std::uint8_t>(text.front()));
      text.remove_prefix(1);
    }
  }
}

// While a line is edited its bytes are echoed as glyphs on the console,
// and do not go to redirected standard output: that gets the line once it
// is accepted.
void Screen::putByte(std::uint8_t byte) {
  switch (route_) {
    case Route::console:
      if (echo_)
        model_->writeCell(byte);
      else
        model_->writeByte(byte);
      break;
    case Route::echoOnly:
      if (echo_)
        model_->writeCell(byte);
      else
        writeRedirected(byte);
      break;
    case Route::redirected:
      if (!echo_) writeRedirected(byte);
      break;
  }
}

void Screen::putLineEnd() {
  if (route_ == Route::console || (route_ == Route::echoOnly && echo_))
    model_->lineEnd();
  else
    writeRedirected(control::CR);
}

void Screen::writeRedirected(std::uint8_t byte) {
  switch (byte) {
    case control::NUL:
      return;
    case control::LF:
    case control::CR:
      redirected_ += "\r\n";
      outputColumn_ = 1;
      return;
    case control::TAB:
      outputColumn_ = static_cast<std::uint8_t>(((outputColumn_ - 1) / 8 + 1) * 8 + 1);
      break;
    case control::VT:
    case control::FF:
      outputColumn_ = 1;
      break;
    default:
      outputColumn_ = static_cast<std::uint8_t>(outputColumn_ + 1);
      break;
  }
  redirected_ += static_cast<char>(byte);
}

int Screen::cursorColumn() const { return model_ ? model_->column() : 1; }

void Screen::cursorBack() {
  if (route_ == Route::redirected) return;
  takeResize();
  model_->back();
  flush();
}

void Screen::showCursor(CursorShape shape) {
  if (!model_) return;
  takeResize();
  model_->showCursor(shape);
  flush();
}

void Screen::setEchoMode(bool on) { echo_ = on; }

void Screen::beep() {
  if (route_ == Route::console)
    out_->bell();
  else
    redirected_ += '\a';
  flush();
}

void Screen::writeReport(std::string_view text) {
  if (route_ != Route::console) {
    standardOutput_(text);
    return;
  }
  takeResize();
  model_->writeCells(text);
  flush();
}

void Screen::reportLineEnd() {
  if (route_ != Route::console) {
    standardOutput_("\r\n");
    return;
  }
  takeResize();
  model_->lineEnd();
  flush();
}

}  // namespace mkq
