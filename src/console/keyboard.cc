#include "console/keyboard.h"

#include <cerrno>

#include <unistd.h>

#include "common/failure.h"

namespace mkq {
namespace {

constexpr std::size_t kMaxLineLength = 255;

}  // namespace

int Keyboard::readInputByte() {
  for (;;) {
    unsigned char byte = 0;
    ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n == 1) return byte;
    if (n < 0 && errno == EINTR) continue;
    return -1;
  }
}

// First version: typing and Backspace only.
Text Keyboard::readLine(std::string_view prompt) {
  screen_.writeText(prompt);
  screen_.setEchoMode(true);
  const bool console = screen_.routes().inputIsConsole;
  std::string line;
  for (;;) {
    int byte = console ? terminal_.readByte(-1) : readInputByte();
    if (byte < 0) {  // the input has ended, or the terminal has gone
      screen_.setEchoMode(false);
      failWith(62, Module::keyboard);
    }
    if (byte == 13) break;
    if (byte == 3) {
      screen_.setEchoMode(false);
      throw Interruption{};
    }
    if (byte == 10) continue;
    if (byte == 8 || (console && byte == 127)) {
      if (!line.empty()) {
        line.pop_back();
        screen_.cursorBack();
        screen_.writeByte(' ');
        screen_.cursorBack();
      }
      continue;
    }
    if (byte == 0) byte = 254;
    if (line.size() >= kMaxLineLength) {
      screen_.beep();
      continue;
    }
    line.push_back(static_cast<char>(byte));
    screen_.writeByte(static_cast<std::uint8_t>(byte));
  }
  screen_.setEchoMode(false);
  if (!screen_.routes().outputIsConsole) screen_.writeText(line);
  screen_.lineEnd();
  return Text(line);
}

Text Keyboard::pollKey() {
  if (!screen_.routes().inputIsConsole) {
    int byte = readInputByte();
    if (byte < 0) throw NormalEnd{};
    char key = static_cast<char>(byte);
    return Text(std::string_view(&key, 1));
  }
  int byte = terminal_.readByte(0);
  if (byte < 0) return Text();
  char key = static_cast<char>(byte);
  return Text(std::string_view(&key, 1));
}

void Keyboard::discardWaitingKeys() { terminal_.discardInput(); }

void Keyboard::awaitAnyKey() { terminal_.readByte(-1); }

}  // namespace mkq
