// Keyboard: reads what the operator types. readLine shows a prompt and lets
// the operator type one line; pollKey takes a key that is already waiting.
// Both read the console's keys, or standard input when that is redirected.
#pragma once

#include "common/text.h"
#include "console/screen.h"
#include "console/terminal.h"

namespace mkq {

class Keyboard {
 public:
  Keyboard(Terminal& terminal, Screen& screen) : terminal_(terminal), screen_(screen) {}

  // The typed line, 0 to 255 bytes, without its line end. Throws Interruption
  // on the break key and failure 62 when redirected input ends first.
  Text readLine(std::string_view prompt);
  // Empty when no key waits; else the first waiting key: one byte, or 0 and
  // the key code of a special key. Never waits on the console; throws
  // NormalEnd when redirected input has ended.
  Text pollKey();

  // Throws away every key waiting in the type-ahead buffer.
  void discardWaitingKeys();
  // Waits for one key press, shows nothing and forgets the key.
  void awaitAnyKey();

 private:
  // The next byte of redirected standard input, or -1 at its end.
  int readInputByte();

  Terminal& terminal_;
  Screen& screen_;
};

}  // namespace mkq
