// Whether a call failed because the process could get no more of a system
// resource (descriptors, memory): a shortage, which the run reports as such,
// as opposed to a terminal or a locale that is not there.
#pragma once

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace mkq {

inline bool isResourceShortage(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

// Whether one more descriptor can be had now: for calls that hide why they
// failed (a locale that could not be read says ENOENT either way).
inline bool descriptorAvailable() {
  int probe = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  if (probe < 0) return !isResourceShortage(errno);
  ::close(probe);
  return true;
}

}  // namespace mkq
