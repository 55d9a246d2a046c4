#include "console/terminal_rescue.h"

#include <atomic>
#include <cerrno>

#include <sched.h>
#include <unistd.h>

#include "common/write_all.h"

namespace mkq {
namespace {

// Two slots: the main thread fills the one no handler can be reading and
// then makes it the current one. A handler counts itself in on a slot
// before it reads it, so the main thread never overwrites a slot in use.
TerminalRescue slots[2];
std::atomic<int> current{-1};  // the slot last published; -1: none yet
std::atomic<int> readers[2];
static_assert(std::atomic<int>::is_always_lock_free, "read from signal handlers");

// True while the terminal is the shell's: the run was stopped, or continued
// in the background.
std::atomic<bool> givenBack{false};
std::atomic<bool> resumed{false};

// Standard input's file and the offset behind the last byte the run took.
std::atomic<int> inputFd{-1};
std::atomic<long long> inputOffset{0};
static_assert(std::atomic<long long>::is_always_lock_free, "read from signal handlers");

// The published state, held for as long as a handler reads it.
class Reading {
 public:
  Reading() {
    // A new state published between the two loads means another try; a
    // handler must not spin, so after a few it gives up.
    for (int attempt = 0; attempt < 8; ++attempt) {
      int slot = current.load();
      if (slot < 0) return;
      readers[slot].fetch_add(1);
      if (current.load() == slot) {
        slot_ = slot;
        return;
      }
      readers[slot].fetch_sub(1);
    }
  }
  ~Reading() {
    if (slot_ >= 0) readers[slot_].fetch_sub(1);
  }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;

  // Null when there is no terminal to act on.
  const TerminalRescue* rescue() const {
    return slot_ >= 0 && slots[slot_].fd >= 0 ? &slots[slot_] : nullptr;
  }

 private:
  int slot_ = -1;
};

// A terminal that is not this session's controlling terminal (the run has
// none) knows no foreground: the run is then always in front.
bool inForeground(int fd) {
  pid_t front = tcgetpgrp(fd);
  return front < 0 || front == getpgrp();
}

// Gives the terminal back; true when this call did.
bool giveBack() {
  Reading reading;
  const TerminalRescue* rescue = reading.rescue();
  if (!rescue || givenBack.load() || !inForeground(rescue->fd)) return false;
  writeAll(rescue->fd, std::string_view(rescue->restoreBytes, rescue->restoreLength));
  // Unread keys were meant for the program: none may reach the shell.
  tcsetattr(rescue->fd, TCSAFLUSH, &rescue->saved);
  return true;
}

}  // namespace

void publishRescue(const TerminalRescue& rescue) noexcept {
  int now = current.load();
  int next = now == 0 ? 1 : 0;
  while (readers[next].load() > 0) sched_yield();  // a handler on another thread
  slots[next] = rescue;
  current.store(next);
  if (rescue.fd < 0) givenBack.store(false);
}

void publishInputOffset(int fd, long long offset) noexcept {
  inputOffset.store(offset);
  inputFd.store(fd);
}

void withdrawInputOffset() noexcept { inputFd.store(-1); }

void restoreConsoleNow() noexcept {
  int error = errno;
  giveBack();
  int fd = inputFd.load();
  if (fd >= 0) lseek(fd, static_cast<off_t>(inputOffset.load()), SEEK_SET);
  errno = error;
}

void suspendConsoleNow() noexcept {
  int error = errno;
  if (giveBack()) givenBack.store(true);
  errno = error;
}

void resumeConsoleNow() noexcept {
  int error = errno;
  Reading reading;
  if (const TerminalRescue* rescue = reading.rescue()) {
    if (!inForeground(rescue->fd)) {
      givenBack.store(true);  // taken again when it comes to the front
    } else {
      // Whoever had the terminal meanwhile may have set it anew, even when
      // this run never gave it back (a stop that cannot be caught).
      tcsetattr(rescue->fd, TCSANOW, &rescue->keys);
      givenBack.store(false);
      resumed.store(true);
      if (rescue->wakeFd >= 0) writeAll(rescue->wakeFd, "c", 0);
    }
  }
  errno = error;
}

bool takeResumed() noexcept { return resumed.exchange(false); }

}  // namespace mkq
