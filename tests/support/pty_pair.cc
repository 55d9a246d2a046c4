#include "support/pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <stdexcept>

#include "common/write_all.h"

namespace mkq::testing {
namespace {

// How long a send waits for a slave that takes nothing before it gives up,
// so that no test hangs on a full line.
constexpr int kSendStallMs = 5000;

}  // namespace

PtyPair::PtyPair(Slave slaveEnd) {
  // Non-blocking, so that a send to a line nobody reads gives up instead of
  // hanging the test; reads wait in poll() first.
  master_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!master_ || ::grantpt(master()) != 0 || ::unlockpt(master()) != 0)
    throw std::runtime_error("no pseudo-terminal");
  const char* name = ::ptsname(master());
  if (name == nullptr) throw std::runtime_error("no name for the pseudo-terminal");
  slaveName_ = name;
  if (slaveEnd == Slave::unopened) return;
  slave_.reset(::open(slaveName_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave_) throw std::runtime_error("cannot open " + slaveName_);
  if (slaveEnd == Slave::heldRaw) {
    termios raw = slaveSettings();
    ::cfmakeraw(&raw);
    if (::tcsetattr(slave(), TCSANOW, &raw) != 0)
      throw std::runtime_error("cannot set " + slaveName_ + " raw");
  }
}

void PtyPair::send(std::string_view bytes) const {
  if (!writeAll(master(), bytes, kSendStallMs)) throw std::runtime_error("pseudo-terminal write failed");
}

std::string PtyPair::receiveUntilQuiet(std::chrono::milliseconds quiet) const {
  std::string bytes;
  for (;;) {
    pollfd in{master(), POLLIN, 0};
    if (::poll(&in, 1, static_cast<int>(quiet.count())) <= 0 || !(in.revents & POLLIN)) return bytes;
    char chunk[4096];
    ssize_t n = ::read(master(), chunk, sizeof chunk);
    if (n <= 0) return bytes;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
}

void PtyPair::resize(int columns, int rows) const {
  winsize size{};
  size.ws_col = static_cast<unsigned short>(columns);
  size.ws_row = static_cast<unsigned short>(rows);
  ::ioctl(master(), TIOCSWINSZ, &size);
}

termios PtyPair::slaveSettings() const {
  termios settings{};
  if (::tcgetattr(slave(), &settings) != 0)
    throw std::runtime_error("cannot read the settings of " + slaveName_);
  return settings;
}

}  // namespace mkq::testing
