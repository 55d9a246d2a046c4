#include "serial/termios_port.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "common/failure.h"
#include "serial/shortage.h"

namespace mkq {
namespace {

speed_t speedCode(int speed) {
  switch (speed) {
    case 75:
      return B75;
    case 110:
      return B110;
    case 150:
      return B150;
    case 300:
      return B300;
    case 600:
      return B600;
    case 1200:
      return B1200;
    case 1800:
      return B1800;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    default:
      return B19200;  // the option text admits no other
  }
}

tcflag_t sizeFlag(int dataBits) {
  switch (dataBits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    default:
      return CS8;
  }
}

// Why an open of the device failed, as the catalogue numbers it.
[[noreturn]] void failOpen(int error) {
  if (isShortage(error)) failWith(FailureNumber::outOfMemory, Module::serial, {.systemError = error});
  switch (error) {
    case EACCES:
    case EPERM:
      failWith(FailureNumber::permissionDenied, Module::serial, {.systemError = error});
    case EBUSY:  // the driver's exclusive use
      failWith(FailureNumber::fileAlreadyOpen, Module::serial, {.systemError = error});
    default:  // missing, not a device, gone
      failWith(FailureNumber::deviceUnavailable, Module::serial, {.systemError = error});
  }
}

// A request the driver does not know answers one of these.
bool unsupported(int error) { return error == ENOTTY || error == EINVAL; }

}  // namespace

void TermiosPort::open(const ChannelSettings& settings) {
  openDevice();
  // Linux raises DTR and RTS on every open; RTS must not stay up while the
  // line is set up.
  setModemLines({.dtr = true, .rts = settings.rtsAsserted});
  configure(settings);
  // Some drivers set the lines anew when the speed changes.
  setModemLines({.dtr = true, .rts = settings.rtsAsserted});
  if (!hasModemLines_) openWaitingReads();
  // Only bytes that arrive from now on are ever delivered.
  ::tcflush(fd_.get(), TCIFLUSH);
  // The driver's exclusive use keeps other programs out too, though not
  // root. Taken last, so that the channel can publish the port for the
  // signal path's release at once: a signal in between would leave the
  // port exclusive for as long as any other process holds it open.
  ::ioctl(fd_.get(), TIOCEXCL);
}

void TermiosPort::openDevice() {
  // O_NOCTTY: the port must never become this process's controlling terminal.
  // O_NONBLOCK: do not wait for carrier, and let reads and writes return at
  // once; the channel's thread waits in poll().
  int fd = ::open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) failOpen(errno);
  UniqueFd owner(fd);
  if (!::isatty(fd))
    failWith(FailureNumber::deviceUnavailable, Module::serial, {.reason = "not a terminal device"});
  // The lock is what keeps a second instance out, root included.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      failWith(FailureNumber::fileAlreadyOpen, Module::serial, {.reason = "locked by another process"});
    failWith(FailureNumber::deviceUnavailable, Module::serial, {.systemError = errno});
  }
  int lines = 0;
  hasModemLines_ = ::ioctl(fd, TIOCMGET, &lines) == 0 || !unsupported(errno);
  fd_ = std::move(owner);
}

// Before exclusive use is taken, which would turn this open away. A device
// that will not open twice is read by polls alone, as a paced one is.
void TermiosPort::openWaitingReads() {
  std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
  // Not blocking while it opens: carrier is not waited for.
  UniqueFd fd(::open(self.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd || ::fcntl(fd.get(), F_SETFL, 0) != 0) return;
  waitingFd_ = std::move(fd);
}

void TermiosPort::configure(const ChannelSettings& settings) {
  termios mode{};
  if (::tcgetattr(fd_.get(), &mode) != 0)
    failWith(FailureNumber::deviceUnavailable, Module::serial, {.systemError = errno});

  // Input: every byte as received, faults marked rather than lost.
  mode.c_iflag &= ~IGNBRK;                   // a break must be seen...
  mode.c_iflag &= ~BRKINT;                   // ...as data, not as a signal or a flush
  mode.c_iflag &= ~IGNPAR;                   // framing and parity faults must be seen...
  mode.c_iflag |= PARMRK;                    // ...marked as FF 00 x, a data FF doubled
  mode.c_iflag |= INPCK;                     // framing faults (and parity, when on) are checked
  mode.c_iflag &= ~ISTRIP;                   // all eight bits are data
  mode.c_iflag &= ~(INLCR | IGNCR | ICRNL);  // CR and LF are not translated
  mode.c_iflag &= ~(IXON | IXOFF | IXANY);   // 0x11 and 0x13 are data, no XON/XOFF
  mode.c_iflag &= ~IMAXBEL;

  mode.c_oflag &= ~OPOST;  // output goes out unchanged: no CR/LF mapping

  mode.c_lflag &= ~(ECHO | ECHONL);  // nothing received is sent back
  mode.c_lflag &= ~ICANON;           // bytes, not lines
  mode.c_lflag &= ~ISIG;             // no byte raises a signal
  mode.c_lflag &= ~IEXTEN;           // no byte is an editing or literal-next key

  mode.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
  mode.c_cflag |= sizeFlag(settings.dataBits);
  if (settings.parity != Parity::none) mode.c_cflag |= PARENB;
  if (settings.parity == Parity::odd || settings.parity == Parity::mark) mode.c_cflag |= PARODD;
  if (settings.parity == Parity::space || settings.parity == Parity::mark) mode.c_cflag |= CMSPAR;
  if (settings.stopBits == 2) mode.c_cflag |= CSTOPB;
  mode.c_cflag |= CREAD;     // the receiver is on
  mode.c_cflag |= CLOCAL;    // carrier is not watched: no wait for it, no hang-up
  mode.c_cflag &= ~CRTSCTS;  // RTS stays ours to drive; CTS holds nothing back
  // The channel drops DTR and RTS itself on close; HUPCL makes the kernel do
  // it too when the process dies without closing (killed), so the unit
  // always sees the program go.
  mode.c_cflag |= HUPCL;

  // A read on the blocking descriptor waits a tenth of a second at most for
  // its first byte; one on the non-blocking descriptor returns at once
  // either way, and poll() calls it readable at the first byte.
  mode.c_cc[VMIN] = 0;
  mode.c_cc[VTIME] = 1;

  ::cfsetispeed(&mode, speedCode(settings.speed));
  ::cfsetospeed(&mode, speedCode(settings.speed));
  if (::tcsetattr(fd_.get(), TCSANOW, &mode) != 0)
    failWith(FailureNumber::deviceUnavailable, Module::serial, {.systemError = errno});
}

void TermiosPort::close() noexcept {
  if (!fd_) return;
  // Whatever is still queued is given up; without this the kernel's close
  // would wait up to its closing time for a line that may never drain.
  ::tcflush(fd_.get(), TCOFLUSH);
  ::ioctl(fd_.get(), TIOCNXCL);
  ::flock(fd_.get(), LOCK_UN);
  waitingFd_.reset();
  fd_.reset();
  hasModemLines_ = false;
}

ReadOutcome TermiosPort::read(std::uint8_t* into, std::size_t room, std::size_t& got) {
  got = 0;
  ssize_t n = ::read(fd_.get(), into, room);
  if (n > 0) {
    got = static_cast<std::size_t>(n);
    return ReadOutcome::bytes;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return ReadOutcome::nothing;
  return ReadOutcome::lost;  // 0 after a hang-up, EIO from a vanished device
}

// A return of 0 is a tenth of a second without a byte here, or a hang-up,
// which the non-blocking descriptor then polls as.
ReadOutcome TermiosPort::readWaiting(std::uint8_t* into, std::size_t room, std::size_t& got) {
  got = 0;
  ssize_t n = ::read(waitingFd_.get(), into, room);
  if (n > 0) {
    got = static_cast<std::size_t>(n);
    return ReadOutcome::bytes;
  }
  if (n == 0 || errno == EAGAIN || errno == EINTR) return ReadOutcome::nothing;
  return ReadOutcome::lost;
}

std::optional<std::size_t> TermiosPort::write(const std::uint8_t* bytes, std::size_t count) {
  ssize_t n = ::write(fd_.get(), bytes, count);
  if (n >= 0) return static_cast<std::size_t>(n);
  if (errno == EAGAIN || errno == EINTR) return 0;
  return std::nullopt;
}

std::size_t TermiosPort::outputPending() {
  int pending = 0;
  if (::ioctl(fd_.get(), TIOCOUTQ, &pending) != 0) return 0;
  return static_cast<std::size_t>(pending);
}

// Called only when the driver's queue is empty, so the wait is for the
// characters still in the device itself, a few milliseconds at the most.
void TermiosPort::waitUntilSent() { ::tcdrain(fd_.get()); }

void TermiosPort::setModemLines(ModemControl lines) {
  if (!hasModemLines_) return;
  int on = (lines.dtr ? TIOCM_DTR : 0) | (lines.rts ? TIOCM_RTS : 0);
  int off = (lines.dtr ? 0 : TIOCM_DTR) | (lines.rts ? 0 : TIOCM_RTS);
  if (on) ::ioctl(fd_.get(), TIOCMBIS, &on);
  if (off) ::ioctl(fd_.get(), TIOCMBIC, &off);
}

ModemStatus TermiosPort::modemStatus() {
  int lines = 0;
  if (!hasModemLines_ || ::ioctl(fd_.get(), TIOCMGET, &lines) != 0) return ModemStatus{};
  return ModemStatus{(lines & TIOCM_DSR) != 0, (lines & TIOCM_CTS) != 0, (lines & TIOCM_CAR) != 0};
}

std::optional<LineFaultCounts> TermiosPort::faultCounts() {
  serial_icounter_struct counts{};
  if (::ioctl(fd_.get(), TIOCGICOUNT, &counts) != 0) return std::nullopt;
  return LineFaultCounts{static_cast<std::uint64_t>(counts.frame), static_cast<std::uint64_t>(counts.overrun),
                         static_cast<std::uint64_t>(counts.brk),
                         static_cast<std::uint64_t>(counts.buf_overrun)};
}

}  // namespace mkq
