// Whether a system call failed for want of a descriptor, a buffer or memory:
// the channel reports every such shortage as failure 7, whichever call met it,
// rather than as a device that is not there.
#pragma once

#include <cerrno>

namespace mkq {

inline bool isShortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS;
}

}  // namespace mkq
