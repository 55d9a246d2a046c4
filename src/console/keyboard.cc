#include "console/keyboard.h"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

#include "common/failure.h"
#include "console/line_editor.h"
#include "console/terminal_rescue.h"

namespace mkq {
namespace {

EchoScreen echoScreenOf(Screen& screen, bool shown) {
  EchoScreen echo;
  echo.writeByte = [&screen](std::uint8_t byte) { screen.writeByte(byte); };
  echo.cursorBack = [&screen] { screen.cursorBack(); };
  echo.cursorColumn = [&screen] { return screen.cursorColumn(); };
  echo.beep = [&screen] { screen.beep(); };
  if (shown) echo.width = [&screen] { return screen.width(); };
  echo.shown = shown;
  return echo;
}

// Echo mode is on for exactly as long as a line is being read, whichever
// way the read ends.
class EchoModeOn {
 public:
  explicit EchoModeOn(Screen& screen) : screen_(screen) { screen_.setEchoMode(true); }
  ~EchoModeOn() { off(); }
  EchoModeOn(const EchoModeOn&) = delete;
  EchoModeOn& operator=(const EchoModeOn&) = delete;
  void off() {
    if (on_) screen_.setEchoMode(false);
    on_ = false;
  }

 private:
  Screen& screen_;
  bool on_ = true;
};

Text oneByte(std::uint8_t byte) {
  char c = static_cast<char>(byte);
  return Text(std::string_view(&c, 1));
}

}  // namespace

// ---- the type-ahead buffer

bool TypeAhead::take(int byte) {
  if (byte == Terminal::kGone) gone_ = true;
  if (byte == Terminal::kResumed) resumed_ = true;
  if (byte < 0) return false;
  bytes_.push_back(static_cast<char>(byte));
  return true;
}

void TypeAhead::gather() {
  if (gone_) return;
  while (take(read_(0))) {
  }
}

bool TypeAhead::keyWaiting() {
  gather();
  while (!bytes_.empty()) {
    KeyDecoder::Result result =
        decoder_.decode(bytes_, gone_ ? KeyDecoder::Input::complete : KeyDecoder::Input::mayContinue);
    if (result.status == KeyDecoder::Status::incomplete) return true;
    bool dropped = result.status == KeyDecoder::Status::dropped ||
                   (result.key.kind == Key::Kind::special && !isKnownKeyCode(result.key.code));
    if (!dropped) return true;
    bytes_.erase(0, result.length);
  }
  return false;
}

std::optional<Key> TypeAhead::takeKey(WhenEmpty whenEmpty) {
  for (;;) {
    gather();
    if (bytes_.empty()) {
      if (whenEmpty == WhenEmpty::giveNothing || gone_ || resumed_) return std::nullopt;
      take(read_(-1));
      continue;
    }
    KeyDecoder::Result result =
        decoder_.decode(bytes_, gone_ ? KeyDecoder::Input::complete : KeyDecoder::Input::mayContinue);
    while (result.status == KeyDecoder::Status::incomplete) {
      bool more = take(read_(kSequenceWaitMs));
      result = decoder_.decode(bytes_, more ? KeyDecoder::Input::mayContinue : KeyDecoder::Input::complete);
    }
    bytes_.erase(0, result.length);
    if (result.status == KeyDecoder::Status::dropped) continue;
    if (result.key.kind == Key::Kind::special && !isKnownKeyCode(result.key.code)) continue;
    return result.key;
  }
}

std::optional<Key> TypeAhead::nextKey() { return takeKey(WhenEmpty::wait); }

std::optional<Key> TypeAhead::pollKey() {
  while (keyWaiting()) {
    std::optional<Key> key = takeKey(WhenEmpty::giveNothing);
    if (!key) return std::nullopt;
    if (key->kind != Key::Kind::unsupported) return key;
  }
  return std::nullopt;
}

void TypeAhead::discard() {
  bytes_.clear();
  discardDevice_();
}

// ---- the keyboard

Keyboard::Keyboard(Terminal& terminal, Screen& screen)
    : terminal_(terminal),
      screen_(screen),
      typeAhead_([&terminal](int timeoutMs) { return terminal.readByte(timeoutMs); },
                 [&terminal] { terminal.discardInput(); }) {}

// The running terminal's own key sequences and its character set, as the
// screen found them when it started, are taken on first use.
TypeAhead& Keyboard::typeAhead() {
  if (!decoderReady_) {
    KeyDecoder::Characters characters = screen_.glyphEncoding() == GlyphEncoding::latin1
                                            ? KeyDecoder::Characters::latin1
                                            : KeyDecoder::Characters::utf8;
    typeAhead_.setDecoder(KeyDecoder(screen_.terminalKeys(), characters));
    decoderReady_ = true;
  }
  return typeAhead_;
}

// ---- redirected standard input

void RedirectedInput::chooseHowToRead() {
  chosen_ = true;
  struct stat status {};
  if (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) return;
  off_t offset = ::lseek(fd_, 0, SEEK_CUR);
  if (offset < 0) return;
  inBlocks_ = true;
  taken_ = offset;
  block_.reserve(kBlock);
  publishInputOffset(fd_, taken_);
}

int RedirectedInput::readOne() {
  for (;;) {
    unsigned char byte = 0;
    ssize_t n = ::read(fd_, &byte, 1);
    if (n == 1) return byte;
    if (n < 0 && errno == EINTR) continue;
    return -1;
  }
}

// The file is read where the run stands, not where its offset stands: the
// offset moves only once, at the end, so that a signal in between cannot
// catch it ahead of what the run has taken.
int RedirectedInput::next() {
  if (!chosen_) chooseHowToRead();
  if (!inBlocks_) return readOne();
  if (at_ == block_.size()) {
    block_.resize(kBlock);
    ssize_t n = 0;
    do {
      n = ::pread(fd_, block_.data(), block_.size(), taken_);
    } while (n < 0 && errno == EINTR);
    block_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    at_ = 0;
    if (n <= 0) return -1;
  }
  ++taken_;
  publishInputOffset(fd_, taken_);
  return static_cast<unsigned char>(block_[at_++]);
}

void RedirectedInput::giveBack() noexcept {
  if (!inBlocks_) return;
  ::lseek(fd_, taken_, SEEK_SET);
  withdrawInputOffset();
  inBlocks_ = false;
}

// A key already waiting is taken at once: showing the cursor for it would
// change nothing on the screen but cost bytes for every key.
void Keyboard::showCursorForKey(bool insertMode) {
  ConsoleRoutes routes = screen_.routes();
  bool shown = (routes.inputIsConsole || routes.outputIsConsole) &&
               !(routes.inputIsConsole && typeAhead().keyWaiting());
  if (shown) screen_.showCursor(insertMode ? CursorShape::halfBlock : CursorShape::underline);
}

// The cursor shown for the wait is hidden by whatever is drawn next.
std::optional<Key> Keyboard::awaitKey() {
  if (screen_.routes().inputIsConsole) return typeAhead().nextKey();
  int byte = readInputByte();
  if (byte < 0) return std::nullopt;
  return Key::character(static_cast<std::uint8_t>(byte));
}

Text Keyboard::readLine(std::string_view prompt) {
  ConsoleRoutes routes = screen_.routes();
  bool shown = routes.inputIsConsole || routes.outputIsConsole;
  // What each key changes on the screen and the cursor shown for the next
  // one go out together, in one write before the wait: from the prompt on.
  std::optional<Screen::Batch> update(std::in_place, screen_);
  screen_.writeText(prompt);
  EchoModeOn echo(screen_);
  LineEditor editor(echoScreenOf(screen_, shown));
  editor.start();
  for (;;) {
    // Characters typed ahead go in together, one display update per group.
    if (routes.inputIsConsole && !typeAhead().keyWaiting()) editor.putPending();
    showCursorForKey(editor.insertMode());
    update.reset();
    std::optional<Key> key = awaitKey();
    if (screen_.takeRelocation()) showLineAgain(prompt, editor);
    update.emplace(screen_);
    if (!key && routes.inputIsConsole && typeAhead().takeResumed()) continue;
    if (!key) {
      editor.moveToEnd();
      echo.off();
      failWith(FailureNumber::inputPastEnd, Module::keyboard);
    }
    LineEditor::Outcome outcome = editor.handle(*key);
    if (outcome == LineEditor::Outcome::interrupted) {
      editor.moveToEnd();
      echo.off();
      throw Interruption{};
    }
    if (outcome == LineEditor::Outcome::accepted) break;
  }
  // The line end starts below the whole line, even when the edit position
  // was moved back onto an earlier row of it; drawing it hides the cursor.
  editor.moveBelowLine();
  echo.off();
  if (!routes.outputIsConsole) screen_.writeText(editor.line());
  screen_.lineEnd();
  // With standard output redirected the screen still moves on to a new line
  // under what the operator typed there.
  if (routes.inputIsConsole && !routes.outputIsConsole) screen_.lineEndOnScreen();
  return Text(editor.line());
}

// Below whatever the shell wrote while the program was stopped.
void Keyboard::showLineAgain(std::string_view prompt, LineEditor& editor) {
  Screen::Batch update(screen_);
  if (screen_.cursorColumn() > 1) screen_.lineEndOnScreen();
  if (screen_.routes().outputIsConsole) screen_.writeText(prompt);
  editor.showAgain();
}

Text Keyboard::pollKey() {
  if (!screen_.routes().inputIsConsole) {
    int byte = readInputByte();
    if (byte < 0) throw NormalEnd{};
    return oneByte(static_cast<std::uint8_t>(byte));
  }
  std::optional<Key> key = typeAhead().pollKey();
  if (!key) return Text();
  if (key->kind == Key::Kind::character) return oneByte(key->code);
  char bytes[2] = {0, static_cast<char>(key->code)};
  return Text(std::string_view(bytes, 2));
}

void Keyboard::discardWaitingKeys() { typeAhead_.discard(); }

// Any key ends the wait; the rest of its sequence, if it sends one, is
// swallowed with it so that nothing of it is left for the shell.
void Keyboard::awaitAnyKey() {
  int byte = Terminal::kResumed;
  while (byte == Terminal::kResumed) byte = terminal_.readByte(-1);
  if (byte == Terminal::kGone) return;
  while (terminal_.readByte(TypeAhead::kSequenceWaitMs) >= 0) {
  }
}

}  // namespace mkq
