// Writing every byte of a buffer to a descriptor, the one loop over write()
// that the program, its trace and its signal path all use.
#pragma once

#include <string_view>

namespace mkq {

// Writes all of `bytes` to `fd`, going on after an interrupting signal and
// after a short write. A descriptor that takes nothing at the moment (one
// set non-blocking) is waited on, each time for at most `stallMs`
// (negative: without limit). False when not every byte went out; errno then
// says why: EAGAIN when the descriptor took nothing for `stallMs`, 0 when a
// write took nothing without an error. Async-signal-safe: it allocates nothing and calls only write() and
// poll().
bool writeAll(int fd, std::string_view bytes, int stallMs = -1) noexcept;

}  // namespace mkq
