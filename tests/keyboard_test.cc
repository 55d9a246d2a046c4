// The type-ahead buffer over a scripted terminal: keys kept in order, split
// sequences joined, a lone Esc told by the wait, and the key poll that never
// waits for a key.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <utility>

#include "console/keyboard.h"

namespace mkq {
namespace {

// Bytes that have arrived, and pieces still on their way, each after a gap
// in milliseconds counted from when the bytes before it ran out.
class ScriptedTerminal {
 public:
  void arrived(const std::string& bytes) { now_ += bytes; }
  void later(int gapMs, std::string bytes) { later_.push_back({gapMs, std::move(bytes)}); }

  int read(int timeoutMs) {
    if (now_.empty() && !later_.empty() && (timeoutMs < 0 || later_.front().first <= timeoutMs)) {
      now_ = later_.front().second;
      later_.pop_front();
    }
    if (timeoutMs < 0) ++blockingReads;
    if (now_.empty()) return timeoutMs < 0 ? Terminal::kGone : Terminal::kNoByte;
    auto byte = static_cast<unsigned char>(now_.front());
    now_.erase(0, 1);
    return byte;
  }

  TypeAhead typeAhead() {
    TypeAhead t([this](int ms) { return read(ms); },
                [this] {
                  now_.clear();
                  later_.clear();
                });
    return t;
  }

  int blockingReads = 0;

 private:
  std::string now_;
  std::deque<std::pair<int, std::string>> later_;
};

std::optional<Key> key(std::uint8_t c) { return Key::character(c); }
std::optional<Key> special(std::uint8_t code) { return Key::special(code); }

TEST(TypeAheadTest, KeysComeInTheOrderTypedAndNothingTwice) {
  ScriptedTerminal terminal;
  terminal.arrived("x\x1B[Dy\x1BOP\xC3\xBC\r");
  TypeAhead t = terminal.typeAhead();
  EXPECT_EQ(t.nextKey(), key('x'));
  EXPECT_EQ(t.nextKey(), special(keycode::left));
  EXPECT_EQ(t.nextKey(), key('y'));
  EXPECT_EQ(t.nextKey(), special(keycode::f1));
  EXPECT_EQ(t.nextKey(), key(0x81));
  EXPECT_EQ(t.nextKey(), key(13));
  EXPECT_FALSE(t.keyWaiting());
  EXPECT_EQ(terminal.blockingReads, 0);
}

TEST(TypeAheadTest, ASequenceSplitAcrossReadsIsJoined) {
  ScriptedTerminal terminal;
  terminal.arrived("\x1B[1;");
  terminal.later(10, "5D");
  TypeAhead t = terminal.typeAhead();
  EXPECT_TRUE(t.keyWaiting());
  EXPECT_EQ(t.nextKey(), special(keycode::ctrlLeft));
}

TEST(TypeAheadTest, EscAloneIsTheEscKeyAfterTheWait) {
  ScriptedTerminal terminal;
  terminal.arrived("\x1B");
  terminal.later(500, "[A");  // typed by hand long after: a left bracket and an A
  TypeAhead t = terminal.typeAhead();
  EXPECT_EQ(t.nextKey(), key(27));
  EXPECT_EQ(t.nextKey(), key('['));
  EXPECT_EQ(t.nextKey(), key('A'));
}

TEST(TypeAheadTest, ACutOffSequenceIsDroppedWholeAndTheNextKeyFollows) {
  ScriptedTerminal terminal;
  terminal.arrived("\x1B[1;5");
  terminal.later(500, "z");
  TypeAhead t = terminal.typeAhead();
  EXPECT_EQ(t.nextKey(), key('z'));
}

TEST(TypeAheadTest, PollTakesOneKeyOrNothingAndNeverWaitsForOne) {
  ScriptedTerminal terminal;
  TypeAhead t = terminal.typeAhead();
  EXPECT_EQ(t.pollKey(), std::nullopt);
  // Unknown keys and characters code page 437 lacks are passed over.
  terminal.arrived("\033[1;5A\xE2\x82\xAC\033[11~ x");
  terminal.later(1000, "y");
  EXPECT_EQ(t.pollKey(), special(keycode::f1));
  EXPECT_EQ(t.pollKey(), key(' '));
  EXPECT_EQ(t.pollKey(), key('x'));
  EXPECT_EQ(t.pollKey(), std::nullopt);
  EXPECT_EQ(terminal.blockingReads, 0);
  // A key still arriving is waited for only for the rest of it.
  terminal.arrived("\x1B");
  EXPECT_EQ(t.pollKey(), key(27));
}

TEST(TypeAheadTest, KeyWaitingSkipsWhatStandsForNoKey) {
  ScriptedTerminal terminal;
  terminal.arrived("\x1B[200~\x1B[1;5B");
  TypeAhead t = terminal.typeAhead();
  EXPECT_FALSE(t.keyWaiting());
  terminal.arrived("a");
  EXPECT_TRUE(t.keyWaiting());
  EXPECT_EQ(t.nextKey(), key('a'));
}

TEST(TypeAheadTest, DiscardEmptiesBothDecodedAndDeviceBytes) {
  ScriptedTerminal terminal;
  terminal.arrived("abc");
  TypeAhead t = terminal.typeAhead();
  EXPECT_TRUE(t.keyWaiting());  // read into the buffer by now
  terminal.arrived("def");
  t.discard();
  EXPECT_FALSE(t.keyWaiting());
}

TEST(TypeAheadTest, AGoneTerminalEndsTheWait) {
  ScriptedTerminal terminal;
  TypeAhead t = terminal.typeAhead();
  EXPECT_EQ(t.nextKey(), std::nullopt);
}

}  // namespace
}  // namespace mkq
