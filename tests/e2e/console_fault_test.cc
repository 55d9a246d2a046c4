// The real program on a terminal that never answers the cursor-position
// query (a bare pseudo-terminal): it must not hang, keep what was typed
// meanwhile, and draw as if the cursor stood on the last row.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "support/harness.h"
#include "support/vt_screen.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// The program as the session leader on a terminal of its own, which the
// test reads and types into. Nothing ever answers its queries.
class SilentTerminalRun {
 public:
  explicit SilentTerminalRun(const std::string& port) {
    winsize size{};
    size.ws_col = 80;
    size.ws_row = 25;
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      setenv("TERM", "xterm-256color", 1);
      setenv("LANG", "C.UTF-8", 1);
      execl(MKQ_PROGRAM, MKQ_PROGRAM, port.c_str(), nullptr);
      _exit(127);
    }
    reader_ = std::thread([this] {
      char buffer[4096];
      for (;;) {
        ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0) return;
        std::lock_guard<std::mutex> guard(lock_);
        shown_.append(buffer, static_cast<std::size_t>(n));
      }
    });
  }
  ~SilentTerminalRun() {
    if (status_ == -2) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
    reader_.join();
  }

  void type(std::string_view keys) { (void)!::write(master_, keys.data(), keys.size()); }
  std::string shown() {
    std::lock_guard<std::mutex> guard(lock_);
    return shown_;
  }
  bool waitFor(std::string_view text, int timeoutMs = 5000) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
      if (shown().find(text) != std::string::npos) return true;
      usleep(5000);
    }
    return false;
  }
  int wait() {
    int raw = 0;
    for (int i = 0; i < 1000 && waitpid(pid_, &raw, WNOHANG) == 0; ++i) usleep(10000);
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  std::thread reader_;
  std::mutex lock_;
  std::string shown_;
  int status_ = -2;
};

TEST(SilentTerminalTest, AnUnansweredCursorQueryNeitherHangsNorLosesKeys) {
  UnitPort unit;
  auto started = Clock::now();
  SilentTerminalRun run(unit.path());
  // Typed once the program has asked where the cursor is, while it still
  // waits for the answer that never comes.
  ASSERT_TRUE(run.waitFor("\x1b[6n"));
  run.type("4");
  ASSERT_TRUE(run.waitFor("Eingabe des Sollwertes"));
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - started).count(), 3.0);
  run.type("2\r");
  EXPECT_EQ(hex(unit.readLine()), hex("\00400pw\002000042\003\r"));
  unit.send("\x06");
  unit.readLine();
  unit.send("\00200000042 Z\003");
  ASSERT_TRUE(run.waitFor("000042"));
  run.type("\r");
  EXPECT_EQ(run.wait(), 0);

  // With no answer the cursor is taken to stand on the last row: the output
  // scrolls up from there and the last row stays empty.
  vt::Screen screen(80, 25);
  screen.place(25, 1);
  screen.feed(run.shown());
  EXPECT_EQ(screen.row(25), "");
  EXPECT_EQ(screen.row(24), "");  // where the empty setpoint's line end went
  EXPECT_EQ(screen.row(23), " Eingabe des Sollwertes der Dekade :");
  EXPECT_EQ(screen.row(22), "Dekadenstand = : 000042");
  EXPECT_EQ(screen.row(21),
            "\xC3\x9C"
            "bertragung richtig abgeschlossen");
  EXPECT_EQ(screen.row(20), " Eingabe des Sollwertes der Dekade : 42");
  EXPECT_EQ(screen.row(19),
            "    Dekaden Serielle \xC3\x9C"
            "bertragung  Test-Programm");
  EXPECT_EQ(screen.autoWraps(), 0);
}

}  // namespace
}  // namespace e2e
