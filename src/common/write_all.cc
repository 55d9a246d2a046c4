/*
 * Loops over write() until the view is empty, falling back to poll() when the descriptor would
 * block; an empty buffer succeeds without a write.
 */
#include "common/write_all.h"

#include <cerrno>

#include <poll.h>
#include <unistd.h>

namespace mkq {

bool writeAll(int fd, std::string_view bytes, int stallMs) noexcept {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd out{fd, POLLOUT, 0};
      int ready = ::poll(&out, 1, stallMs);
      // Back to write(), so a later wait gets the full stallMs again.
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) errno = EAGAIN;
      if (ready <= 0) return false;
      continue;
    }
    if (n == 0) errno = 0;
    return false;
  }
  return true;
}

}  // namespace mkq
