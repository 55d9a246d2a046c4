#include "pty_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "fatal.h"

namespace decade_sim {
namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;

// More than this many overdue bytes are not sent in one write.
constexpr std::uint64_t kMostAtOnce = 4096;

void setRaw(int fd) {
  termios mode{};
  if (tcgetattr(fd, &mode) != 0) return;
  cfmakeraw(&mode);
  tcsetattr(fd, TCSANOW, &mode);
}

LinePace::Time monotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return LinePace::Time(static_cast<std::int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec);
}

// False if a signal cut the sleep short.
bool sleepUntil(LinePace::Time when) {
  const std::int64_t ns = when.count();
  timespec at{static_cast<time_t>(ns / kNsPerSecond), static_cast<long>(ns % kNsPerSecond)};
  return clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == 0;
}

void sleepMs(int ms) {
  timespec delay{0, ms * 1'000'000L};
  clock_nanosleep(CLOCK_MONOTONIC, 0, &delay, nullptr);
}

void drain(int fd) {
  char buffer[64];
  while (read(fd, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

Pty openPty() {
  Pty pty;
  pty.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty.master < 0) fatal("posix_openpt");
  if (grantpt(pty.master) != 0 || unlockpt(pty.master) != 0) fatal("grantpt/unlockpt");
  const char* name = ptsname(pty.master);
  if (name == nullptr) fatal("ptsname");
  pty.path = name;
  pty.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty.slave < 0) fatal("open " + pty.path);
  // Raw at once: a client must not see its own bytes echoed before it sets
  // the port up, and the unit must not see its answers come back.
  setRaw(pty.slave);
  fcntl(pty.master, F_SETFL, fcntl(pty.master, F_GETFL) | O_NONBLOCK);
  return pty;
}

PtyLine::PtyLine(Pty& pty, DecadeUnit& unit, long bytesPerSecond, Tracer tracer, int wakeFd)
    : pty_(pty),
      unit_(unit),
      pace_(bytesPerSecond),
      watch_(pty.path),
      tracer_(std::move(tracer)),
      wakeFd_(wakeFd) {}

void PtyLine::serveOnce() {
  topUpStream();
  const bool wantsToSend = !pending_.empty();
  pollfd fds[3] = {
      {pty_.master, static_cast<short>(POLLIN | (writeBlocked_ ? POLLOUT : 0)), 0},
      {wakeFd_, POLLIN, 0},
      {watch_.fd(), POLLIN, 0},
  };
  const int timeout = wantsToSend && !writeBlocked_ ? 0 : -1;
  if (poll(fds, watch_.fd() >= 0 ? 3 : 2, timeout) < 0) return;  // EINTR: look at flags
  if (fds[1].revents) drain(wakeFd_);
  if (fds[0].revents & POLLOUT) writeBlocked_ = false;
  const bool watchSaid = watch_.fd() >= 0 && fds[2].revents;
  if (watchSaid || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) takeArrivals();
  if (!pending_.empty() && !writeBlocked_) send();
}

// Bytes from the line are read before the watch is asked who came and
// went: a client that opened after that read cannot have sent any of
// them. So bytes read as the last client left, with nobody come since,
// are its leftovers and are dropped; once someone has opened the line,
// every byte may be the newcomer's and is kept.
void PtyLine::takeArrivals() {
  std::string bytes = readAvailable();
  if (watch_.fd() < 0 || !watch_.lastClientLeft()) {
    feed(bytes);
    return;
  }
  clientGone();
  if (watch_.clients() > 0) {
    feed(bytes);
    return;
  }
  // What the client sent just before it left may have come after that
  // read: one more read finds it, and the watch tells again whether a
  // newcomer can have sent any of it.
  bytes = readAvailable();
  if (watch_.lastClientLeft()) clientGone();
  if (watch_.clients() > 0) feed(bytes);
}

std::string PtyLine::readAvailable() {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(pty_.master, buffer, sizeof buffer);
    if (got > 0) {
      bytes.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno != EAGAIN)
      sleepMs(100);  // EIO without a slave open: poll would report it at once forever
    return bytes;
  }
}

void PtyLine::feed(const std::string& bytes) {
  if (!bytes.empty()) pending_ += unit_.feed(bytes);
}

void PtyLine::topUpStream() {
  if (unit_.streaming() && pending_.size() < 64) pending_ += unit_.streamBytes(pace_.unpaced() ? 4096 : 64);
}

void PtyLine::send() {
  std::size_t count = pending_.size();
  if (!pace_.unpaced()) {
    pace_.begin(monotonicNow());
    if (!sleepUntil(pace_.nextDue())) return;
    // At least the byte just waited for, more if the machine was slow.
    const std::uint64_t due = std::clamp<std::uint64_t>(pace_.dueBy(monotonicNow()), 1, kMostAtOnce);
    count = std::min<std::size_t>(count, due);
  }
  const ssize_t written = write(pty_.master, pending_.data(), count);
  if (written < 0) {
    if (errno == EAGAIN) {
      writeBlocked_ = true;
      pace_.idle();  // a client that stalled gets no burst when it reads again
    }
    if (errno == EIO) sleepMs(100);
    return;
  }
  pending_.erase(0, static_cast<std::size_t>(written));
  pace_.sent(static_cast<std::size_t>(written));
  if (pending_.empty()) pace_.idle();
}

// Whatever was meant for the old client must not greet the next one, and
// its exclusive mode would make the next open fail with EBUSY. Nothing
// has been answered for a newcomer yet, so its input may be flushed; but
// its own settings and exclusive mode are left alone.
void PtyLine::clientGone() {
  if (tracer_) tracer_("client left");
  unit_.clientGone();
  pending_.clear();
  pace_.idle();
  writeBlocked_ = false;
  tcflush(pty_.slave, TCIFLUSH);
  if (watch_.clients() > 0) return;
  ioctl(pty_.slave, TIOCNXCL);
  setRaw(pty_.slave);
}

}  // namespace decade_sim
