// The English line after a failure report, and how it finds the process
// that holds a port.
#include "common/failure_explanation.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mkq {
namespace {

// The three share one place and differ only in the module, so nothing else in the location can
// decide whether the line names the device.
constexpr FailureLocation kSerial{0x0021, 0x0010};
constexpr FailureLocation kKeyboard{0x0032, 0x0010};
constexpr FailureLocation kScreen{0x0031, 0x0010};

TEST(FailureExplanation, NamesTheDeviceOnlyForTheSerialLinesFailuresAndWhatTheSystemSaid) {
  struct Case {
    Failure failure;
    std::string line;
  };
  // Number 200 has no English meaning, so its line drops the parentheses but still names the
  // device, since the location is the serial one.
  const Case cases[] = {
      {Failure(FailureNumber::deviceUnavailable, kSerial, {.systemError = ENOENT}),
       "807qmk: failure 68 (device not available): /dev/ttyX: No such file or directory\n"},
      {Failure(FailureNumber::deviceUnavailable, kSerial, {.reason = "not a terminal device"}),
       "807qmk: failure 68 (device not available): /dev/ttyX: not a terminal device\n"},
      {Failure(FailureNumber::deviceIoError, kSerial), "807qmk: failure 57 (device I/O error): /dev/ttyX\n"},
      {Failure(FailureNumber::inputPastEnd, kKeyboard), "807qmk: failure 62 (input past end of file)\n"},
      {Failure(FailureNumber::outOfMemory, kScreen, {.systemError = EMFILE}),
       "807qmk: failure 7 (out of memory): Too many open files\n"},
      {Failure(FailureNumber{200}, kSerial), "807qmk: failure 200: /dev/ttyX\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(failureExplanation("807qmk", c.failure, "/dev/ttyX"), c.line);
}

// A process that holds a pseudo-terminal's far end open, locked or not,
// until it is killed.
class Holder {
 public:
  // Returns only once the child has the device open, and locked if asked, so a search made
  // afterwards can't run too early.
  Holder(const std::string& device, bool locked) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY);
      // LOCK_NB turns a lock already taken into a failure instead of a hang; _exit ends the child
      // without running the test program's exit handlers.
      if (fd < 0 || (locked && ::flock(fd, LOCK_EX | LOCK_NB) != 0)) ::_exit(1);
      ::write(ready[1], "x", 1);
      for (;;) ::pause();
    }
    char byte;
    ::close(ready[1]);
    // The parent's write end must be closed first: if the child exits without its byte, read then
    // gives 0 and ok_ stays false instead of blocking forever.
    ok_ = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~Holder() {
    // After a failed pipe or fork pid_ is -1, and kill with -1 would signal every process it may
    // reach.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

TEST(FailureExplanation, FindsTheProcessThatHoldsThePort) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  // Copied into a string because ptsname may reuse its buffer.
  std::string device = ::ptsname(master);
  EXPECT_TRUE(portHolders(device).empty()) << "the far end's master is no holder of the port";
  Holder open(device, false);
  ASSERT_TRUE(open.ok());
  std::vector<PortHolder> holders = portHolders(device);
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders[0].pid, open.pid());
  EXPECT_FALSE(holders[0].command.empty());
  // With the port locked, the lock's holder is the one in the way.
  Holder locking(device, true);
  ASSERT_TRUE(locking.ok());
  holders = portHolders(device);
  // The first holder still has the port open, so a count of one shows that the lock narrowed the
  // result.
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders[0].pid, locking.pid());
  ::close(master);
}

}  // namespace
}  // namespace mkq
