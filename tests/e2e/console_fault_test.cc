// The real program on a terminal that never answers the cursor-position
// query (a bare pseudo-terminal): it must not hang, keep what was typed
// meanwhile, and draw as if the cursor stood on the last row.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include "support/harness.h"
#include "support/patience.h"
#include "support/pty_pair.h"
#include "support/vt_screen.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// The program as the session leader on a terminal of its own, which the
// test reads and types into. Nothing ever answers its queries.
class SilentTerminalRun {
 public:
  explicit SilentTerminalRun(const std::string& port) {
    terminal_.resize(80, 25);
    pid_ = fork();
    if (pid_ == 0) {
      // The slave becomes the program's controlling terminal and its
      // standard streams, as a terminal emulator starts a program.
      if (login_tty(::dup(terminal_.slave())) != 0) _exit(126);
      setenv("TERM", "xterm-256color", 1);
      setenv("LANG", "C.UTF-8", 1);
      execl(MKQ_PROGRAM, MKQ_PROGRAM, port.c_str(), nullptr);
      _exit(127);
    }
    // Only the program holds the slave now: once it ends, the master reads
    // end too.
    terminal_.closeSlave();
    reader_ = std::thread([this] {
      char buffer[4096];
      for (;;) {
        pollfd in{terminal_.master(), POLLIN, 0};
        if (poll(&in, 1, -1) < 0 && errno != EINTR) return;
        ssize_t n = ::read(terminal_.master(), buffer, sizeof buffer);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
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
    if (reader_.joinable()) reader_.join();
  }

  void type(std::string_view keys) { terminal_.send(keys); }
  std::string shown() {
    std::lock_guard<std::mutex> guard(lock_);
    return shown_;
  }
  bool waitFor(std::string_view text, int timeoutMs = mkq::testing::kPatienceMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
      if (shown().find(text) != std::string::npos) return true;
      usleep(5000);
    }
    return false;
  }
  // The exit status, once the program has ended and all it wrote has been
  // read; -1 when it is still running after the tests' patience.
  int wait() {
    int raw = 0;
    pid_t ended = 0;
    for (int i = 0; i < mkq::testing::kPatienceMs / 10 && (ended = waitpid(pid_, &raw, WNOHANG)) == 0; ++i)
      usleep(10000);
    if (ended != pid_) return -1;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    reader_.join();  // it ends once the terminal has no writer left and all is read
    return status_;
  }

 private:
  mkq::testing::PtyPair terminal_;
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex lock_;
  std::string shown_;
  int status_ = -2;
};

TEST(SilentTerminalTest, AnUnansweredCursorQueryNeitherHangsNorLosesKeys) {
  UnitPort unit;
  SilentTerminalRun run(unit.path());
  // Typed once the program has asked where the cursor is, while it still
  // waits for the answer that never comes.
  ASSERT_TRUE(run.waitFor("\x1b[6n"));
  run.type("4");
  // Not hanging is all that is asserted of the time: the prompt comes within
  // the tests' patience, however slow a cold machine starts the program.
  ASSERT_TRUE(run.waitFor("Eingabe des Sollwertes")) << "the unanswered query held the program up";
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
