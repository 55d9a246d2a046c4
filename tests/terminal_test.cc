#include "console/terminal.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "console/screen.h"
#include "support/pty_pair.h"
#include "support/vt_screen.h"

namespace {

using mkq::LineEnd;
using mkq::Terminal;

// A pseudo-terminal: the test types and reads on the master, the terminal
// under test sits on the slave.
struct Pty {
  explicit Pty(int columns = 80, int rows = 25) { pair.resize(columns, rows); }
  void resize(int columns, int rows) { pair.resize(columns, rows); }
  void type(std::string_view bytes) {
    ASSERT_EQ(::write(pair.master(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // What the terminal was sent, until nothing more comes for a moment.
  std::string drain() { return pair.receiveUntilQuiet(std::chrono::milliseconds(50)); }
  termios settings() const { return pair.slaveSettings(); }
  int slave() const { return pair.slave(); }

  mkq::testing::PtyPair pair;
};

bool sameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

std::string readAll(Terminal& terminal) {
  std::string keys;
  for (int byte; (byte = terminal.readByte(0)) >= 0;) keys += static_cast<char>(byte);
  return keys;
}

constexpr mkq::ConsoleRoutes kConsole{true, true};

TEST(Terminal, EndGivesBackExactlyTheSettingsStartChanged) {
  Pty pty;
  termios before = pty.settings();
  Terminal terminal;
  terminal.startOn(pty.slave(), kConsole);
  termios during = pty.settings();
  EXPECT_FALSE(during.c_lflag & ISIG);  // Ctrl-C is a key
  EXPECT_FALSE(during.c_lflag & ICANON);
  EXPECT_FALSE(during.c_lflag & ECHO);
  pty.type("left over");
  terminal.end();
  EXPECT_TRUE(sameSettings(pty.settings(), before));
  pollfd waiting{pty.slave(), POLLIN, 0};
  EXPECT_EQ(poll(&waiting, 1, 0), 0) << "typed keys must not reach the shell";
}

TEST(Terminal, CursorAnswerIsTakenOutAndKeysAroundItAreKeptInOrder) {
  Pty pty;
  Terminal terminal;
  terminal.startOn(pty.slave(), kConsole);
  pty.type("ab\x1B[A\x1B[12;34Rc");  // keys, an Up key, the answer, a key
  int row = 0;
  int column = 0;
  ASSERT_TRUE(terminal.askCursorPosition("\x1B[6n", 2000, row, column));
  EXPECT_EQ(pty.drain(), "\x1B[6n");
  EXPECT_EQ(row, 12);
  EXPECT_EQ(column, 34);
  pty.type("d");
  EXPECT_EQ(terminal.readByte(1000), 'a');
  EXPECT_EQ(readAll(terminal).substr(0, 5), "b\x1B[Ac");
  terminal.end();
}

TEST(Terminal, ATerminalThatDoesNotAnswerDoesNotHang) {
  Pty pty;
  Terminal terminal;
  terminal.startOn(pty.slave(), kConsole);
  pty.type("x\x1B[5");  // a key and the start of something that never ends
  auto started = std::chrono::steady_clock::now();
  int row = 0;
  int column = 0;
  EXPECT_FALSE(terminal.askCursorPosition("\x1B[6n", 200, row, column));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(readAll(terminal), "x\x1B[5");
  terminal.end();
}

TEST(Terminal, RestoreFromASignalGivesBackSettingsAndScreenState) {
  Pty pty;
  termios before = pty.settings();
  Terminal terminal;
  terminal.startOn(pty.slave(), kConsole);
  terminal.setRestoreBytes(
      "\x1B"
      "7\x1B[r\x1B"
      "8\x1B[?25h");
  mkq::restoreConsoleNow();
  EXPECT_TRUE(sameSettings(pty.settings(), before));
  EXPECT_EQ(pty.drain(),
            "\x1B"
            "7\x1B[r\x1B"
            "8\x1B[?25h");
  terminal.end();
}

TEST(Terminal, ScreenDrawsWithTheNewSizeAfterAResize) {
  Pty pty(40, 10);
  Terminal terminal;
  mkq::Screen screen(terminal);
  terminal.startOn(pty.slave(), kConsole);
  pty.type("\x1B[3;1R");
  screen.startOnTerminal(mkq::vt100Capabilities(), mkq::GlyphEncoding::utf8);
  EXPECT_EQ(screen.width(), 40);
  vt::Screen vt(30, 12);
  vt.place(3, 1);
  pty.resize(30, 12);
  std::raise(SIGWINCH);
  screen.printText(std::string(35, 'r'), LineEnd::after);
  vt.feed(pty.drain());
  EXPECT_EQ(vt.row(3), std::string(30, 'r'));
  EXPECT_EQ(vt.row(4), "rrrrr");
  EXPECT_EQ(vt.regionBottom(), 11);
  EXPECT_EQ(vt.autoWraps(), 0);
  screen.programEnd();
}

// Resized and back before the program looked: the terminal dropped its
// scrolling region on the way, so the region is set again before the next
// line end, and the last row keeps what it shows.
TEST(Terminal, AResizeBackToTheSameSizeSetsTheScrollingRegionAgain) {
  Pty pty(40, 10);
  Terminal terminal;
  mkq::Screen screen(terminal);
  terminal.startOn(pty.slave(), kConsole);
  pty.type("\x1B[9;1R");
  screen.startOnTerminal(mkq::vt100Capabilities(), mkq::GlyphEncoding::utf8);
  vt::Screen vt(40, 10);
  vt.place(9, 1);
  vt.show(10, "MARKER");
  screen.printText("a", LineEnd::none);
  vt.feed(pty.drain());
  pty.resize(30, 12);
  pty.resize(40, 10);
  vt.feed(
      "\x1B"
      "7\x1B[r\x1B"
      "8");  // what the terminal did: margins gone, cursor kept
  std::raise(SIGWINCH);
  screen.printText("b", LineEnd::after);
  screen.printText("c", LineEnd::none);
  vt.feed(pty.drain());
  EXPECT_EQ(vt.row(8), "ab");
  EXPECT_EQ(vt.row(9), "c");
  EXPECT_EQ(vt.row(10), "MARKER");
  EXPECT_EQ(vt.regionBottom(), 9);
  screen.programEnd();
}

TEST(Terminal, WithoutASizeTheStandardConsoleIsAssumed) {
  Pty pty(0, 0);
  Terminal terminal;
  mkq::Screen screen(terminal);
  terminal.startOn(pty.slave(), kConsole);
  screen.startOnTerminal(mkq::vt100Capabilities(), mkq::GlyphEncoding::utf8);  // no answer either
  EXPECT_EQ(screen.width(), 80);
  screen.printText("x", LineEnd::none);
  vt::Screen vt(80, 25);
  vt.feed(pty.drain());
  // Taken to stand on the last row: the output lands on row 24, row 25 is kept.
  EXPECT_EQ(vt.row(24), "x");
  EXPECT_EQ(vt.regionBottom(), 24);
  screen.programEnd();
}

}  // namespace
