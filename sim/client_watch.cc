/*
 * Tallies inotify open and close events for one path, the count carrying over between drains of
 * the queue.
 */
#include "client_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

namespace decade_sim {

ClientWatch::ClientWatch(const std::string& path) {
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ >= 0 && inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE) < 0) {
    close(fd_);
    fd_ = -1;
  }
}

ClientWatch::~ClientWatch() {
  if (fd_ >= 0) close(fd_);
}

bool ClientWatch::lastClientLeft() {
  bool left = false;
  alignas(inotify_event) char buffer[4096];
  ssize_t got;
  // The descriptor is non-blocking, so an empty queue ends the loop; with fd_ at -1 the first read
  // fails, giving false.
  while ((got = read(fd_, buffer, sizeof buffer)) > 0) {
    for (char* at = buffer; at < buffer + got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->mask & IN_OPEN) ++clients_;
      // Open, close, open in one drain returns true though clients_ ends at 1.
      if ((event->mask & IN_CLOSE) && clients_ > 0 && --clients_ == 0) left = true;
      at += sizeof(inotify_event) + event->len;
    }
  }
  return left;
}

}  // namespace decade_sim
