// A pseudo-terminal for the serial channel's tests: the test holds the master
// and plays the unit; the channel opens the slave as its port.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/write_all.h"

namespace mkq::testing {

class SerialPty {
 public:
  SerialPty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
      throw std::runtime_error("no pseudo-terminal");
    device_ = ::ptsname(master_);
  }
  ~SerialPty() { closeMaster(); }
  SerialPty(const SerialPty&) = delete;
  SerialPty& operator=(const SerialPty&) = delete;

  const std::string& device() const { return device_; }
  int master() const { return master_; }

  // Plays the unit: these bytes arrive at the channel.
  void send(std::string_view bytes) {
    if (!writeAll(master_, bytes)) throw std::runtime_error("pty write failed");
  }

  // What the channel put on the line: every byte that arrives until none has
  // come for `quiet`.
  std::string receive(std::chrono::milliseconds quiet = std::chrono::milliseconds(200)) {
    std::string bytes;
    for (;;) {
      pollfd fd{master_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(quiet.count())) <= 0 || !(fd.revents & POLLIN)) return bytes;
      char chunk[4096];
      ssize_t n = ::read(master_, chunk, sizeof chunk);
      if (n <= 0) return bytes;
      bytes.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Hangs the line up, as an unplugged adapter does.
  void closeMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  std::string device_;
};

}  // namespace mkq::testing
