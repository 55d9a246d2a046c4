#include "console/screen.h"

#include <cerrno>
#include <string>

#include <sys/ioctl.h>
#include <unistd.h>

namespace mkq {
namespace {

void writeStandardOutput(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed write is not noticed: the bytes are lost
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// First version: the program's own letters in UTF-8, other high bytes shown
// as a question mark, control bytes as a space.
std::string glyphOf(std::uint8_t byte) {
  switch (byte) {
    case 0x81: return "\xC3\xBC";  // ü
    case 0x84: return "\xC3\xA4";  // ä
    case 0x94: return "\xC3\xB6";  // ö
    case 0x9A: return "\xC3\x9C";  // Ü
    default: break;
  }
  if (byte < 32 || byte == 127) return " ";
  if (byte > 127) return "?";
  return std::string(1, static_cast<char>(byte));
}

}  // namespace

void Screen::programStart() {
  terminal_.start();
  winsize size{};
  if (terminal_.present() && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
    width_ = size.ws_col;
}

void Screen::programEnd() noexcept { terminal_.end(); }

void Screen::printText(std::string_view text, bool endLine) {
  int column = routes().outputIsConsole ? column_ : outputColumn_;
  int room = width_ - (column - 1);
  if (static_cast<int>(text.size()) > room && column > 1) lineEnd();
  writeText(text);
  if (endLine) lineEnd();
}

void Screen::writeText(std::string_view text) {
  for (char byte : text) writeByte(static_cast<std::uint8_t>(byte));
}

void Screen::writeByte(std::uint8_t byte) {
  if (routes().outputIsConsole) {
    writeOnScreen(byte);
  } else if (!echo_) {
    writeRedirected(byte);
  } else if (routes().inputIsConsole) {
    writeOnScreen(byte);
  }
}

void Screen::writeRedirected(std::uint8_t byte) {
  switch (byte) {
    case 0:
      return;
    case 10:
    case 13:
      writeStandardOutput("\r\n");
      outputColumn_ = 1;
      return;
    case 9:
      outputColumn_ = static_cast<std::uint8_t>(((outputColumn_ - 1) / 8 + 1) * 8 + 1);
      break;
    case 11:
    case 12:
      outputColumn_ = 1;
      break;
    default:
      outputColumn_ = static_cast<std::uint8_t>(outputColumn_ + 1);
      break;
  }
  char raw = static_cast<char>(byte);
  writeStandardOutput(std::string_view(&raw, 1));
}

void Screen::writeOnScreen(std::uint8_t byte) {
  if (!echo_ && (byte == 10 || byte == 13)) {
    terminal_.write("\r\n");
    column_ = 1;
    return;
  }
  if (column_ > width_) {
    terminal_.write("\r\n");
    column_ = 1;
  }
  terminal_.write(glyphOf(byte));
  ++column_;
}

void Screen::lineEnd() {
  if (routes().outputIsConsole || (echo_ && routes().inputIsConsole)) {
    terminal_.write("\r\n");
    column_ = 1;
  } else {
    writeRedirected(13);
  }
}

int Screen::cursorColumn() const { return column_; }

void Screen::cursorBack() {
  if (!routes().inputIsConsole && !routes().outputIsConsole) return;
  if (column_ > 1) {
    terminal_.write("\b");
    --column_;
  }
}

void Screen::showCursor(CursorShape) {}

void Screen::setEchoMode(bool on) { echo_ = on; }

void Screen::beep() {
  if (routes().outputIsConsole)
    terminal_.write("\a");
  else
    writeStandardOutput("\a");
}

void Screen::nextRow() { column_ = 1; }

}  // namespace mkq
