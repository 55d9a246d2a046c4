// Keyboard: reads what the operator types. readLine shows a prompt and lets
// the operator type and edit one line; pollKey takes a key that is already
// waiting. Both read the console's keys, or standard input when that is
// redirected.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <sys/types.h>
#include <unistd.h>

#include "common/text.h"
#include "console/key_codes.h"
#include "console/key_decoder.h"
#include "console/screen.h"
#include "console/terminal.h"

namespace mkq {

class LineEditor;

// The type-ahead buffer: the bytes the terminal holds and those read from it
// but not yet taken as keys, decoded in the order typed. Only ever reads what
// has arrived, except when asked to wait for a key.
class TypeAhead {
 public:
  // Reads one byte, waiting at most `timeoutMs` (negative: without limit);
  // Terminal::kNoByte on time-out, Terminal::kGone when the terminal is gone.
  using ByteReader = std::function<int(int timeoutMs)>;

  // How long the rest of a cut-off sequence is waited for: what tells a lone
  // Esc from the start of a key's sequence.
  static constexpr int kSequenceWaitMs = 50;

  TypeAhead(ByteReader read, std::function<void()> discardDevice)
      : read_(std::move(read)), discardDevice_(std::move(discardDevice)) {}

  void setDecoder(KeyDecoder decoder) { decoder_ = std::move(decoder); }

  // A key has arrived (possibly still arriving). Sequences that stand for no
  // key are dropped on the way; never waits.
  bool keyWaiting();
  // The next key, waiting for it; nothing when the terminal has gone.
  std::optional<Key> nextKey();
  // The first waiting key that the key poll can return, or nothing; keys it
  // cannot return are dropped. Never waits but for the rest of a sequence.
  std::optional<Key> pollKey();
  // Throws away every waiting key, decoded or still in the terminal.
  void discard();
  // True once after a wait for a key was broken off because the program
  // had been stopped and was continued: nextKey then gives nothing.
  bool takeResumed() { return std::exchange(resumed_, false); }

 private:
  void gather();
  // What takeKey does when no byte waits at all: wait for one, or give
  // nothing. Either way it waits for the rest of a sequence begun.
  enum class WhenEmpty { wait, giveNothing };
  std::optional<Key> takeKey(WhenEmpty whenEmpty);

  ByteReader read_;
  std::function<void()> discardDevice_;
  KeyDecoder decoder_;
  // Notes what a failed read says; true for a byte.
  bool take(int byte);

  std::string bytes_;
  bool gone_ = false;
  bool resumed_ = false;
};

// Redirected standard input as the keyboard takes it: byte by byte. A
// regular file is read in blocks, from the place the run has taken it up
// to, and its descriptor's offset is put just behind the last byte taken
// when the run ends (also by a signal): whoever reads on from the same
// descriptor (the shell's next command) starts there, as if the run had read
// byte by byte. What is read from a pipe, a terminal or a socket cannot be
// given back, so those are still read one byte per call.
class RedirectedInput {
 public:
  explicit RedirectedInput(int fd) : fd_(fd) {}
  ~RedirectedInput() { giveBack(); }
  RedirectedInput(const RedirectedInput&) = delete;
  RedirectedInput& operator=(const RedirectedInput&) = delete;

  // The next byte, or -1 at the end of the input or when it cannot be read.
  int next();
  // The descriptor's offset just behind the last byte taken.
  void giveBack() noexcept;

  static constexpr std::size_t kBlock = 4096;

 private:
  void chooseHowToRead();
  int readOne();

  int fd_;
  bool chosen_ = false;
  bool inBlocks_ = false;
  off_t taken_ = 0;  // the file offset of the next byte to take
  std::string block_;
  std::size_t at_ = 0;  // the next byte to take in block_
};

class Keyboard {
 public:
  Keyboard(Terminal& terminal, Screen& screen);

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
  TypeAhead& typeAhead();
  // The cursor for the wait for the next key, when none is waiting.
  void showCursorForKey(bool insertMode);
  // The next key of the line: from the console, or a byte of redirected
  // standard input; nothing when the input has ended.
  std::optional<Key> awaitKey();
  // The next byte of redirected standard input, or -1 at its end.
  int readInputByte() { return input_.next(); }
  // After a stop: the prompt and the line again where the output now goes.
  void showLineAgain(std::string_view prompt, LineEditor& editor);

  Terminal& terminal_;
  Screen& screen_;
  TypeAhead typeAhead_;
  RedirectedInput input_{STDIN_FILENO};
  bool decoderReady_ = false;
};

}  // namespace mkq
