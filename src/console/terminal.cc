#include "console/terminal.h"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace mkq {
namespace {

// A standard stream is the console when it is the controlling terminal
// itself, not merely some terminal device (a serial port counts as
// redirected): the terminal of this process's session.
bool isControllingTerminal(int fd) {
  if (!isatty(fd)) return false;
  pid_t session = tcgetsid(fd);
  return session != -1 && session == getsid(0);
}

// The settings to give back, for restoreConsoleNow() in a signal handler.
int restoreFd = -1;
termios restoreSettings{};

}  // namespace

void restoreConsoleNow() noexcept {
  if (restoreFd >= 0) tcsetattr(restoreFd, TCSAFLUSH, &restoreSettings);
}

Terminal::~Terminal() { end(); }

void Terminal::start() {
  int console = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (console < 0) return;
  routes_.inputIsConsole = isControllingTerminal(STDIN_FILENO);
  routes_.outputIsConsole = isControllingTerminal(STDOUT_FILENO);
  if (!routes_.inputIsConsole && !routes_.outputIsConsole) {
    ::close(console);
    return;
  }
  fd_ = console;
  ownsFd_ = true;
  if (tcgetattr(fd_, &saved_) != 0) return;
  termios keys = saved_;
  keys.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);  // keys one by one, unseen, Ctrl-C as a byte
  keys.c_iflag &= ~(ICRNL | INLCR | IGNCR | IXON);   // Enter stays 13; Ctrl-S and Ctrl-Q are keys
  keys.c_cc[VMIN] = 1;
  keys.c_cc[VTIME] = 0;
  restoreSettings = saved_;
  restoreFd = fd_;
  if (tcsetattr(fd_, TCSANOW, &keys) == 0) started_ = true;
}

void Terminal::end() noexcept {
  if (started_) {
    tcsetattr(fd_, TCSAFLUSH, &saved_);
    started_ = false;
  }
  restoreFd = -1;
  if (ownsFd_) {
    ::close(fd_);
    ownsFd_ = false;
  }
  fd_ = -1;
}

void Terminal::write(std::string_view bytes) {
  if (fd_ < 0) return;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

int Terminal::readByte(int timeoutMs) {
  if (!kept_.empty()) {
    unsigned char byte = static_cast<unsigned char>(kept_.front());
    kept_.erase(0, 1);
    return byte;
  }
  if (fd_ < 0) return kGone;
  pollfd waiting{fd_, POLLIN, 0};
  for (;;) {
    int ready = poll(&waiting, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return kNoByte;
    if (ready < 0) return kGone;
    unsigned char byte = 0;
    ssize_t n = ::read(fd_, &byte, 1);
    if (n == 1) return byte;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return kGone;
  }
}

unsigned char Terminal::eraseCharacter() const {
  return started_ ? saved_.c_cc[VERASE] : 0x7F;
}

void Terminal::unread(std::string_view bytes) { kept_.append(bytes); }

void Terminal::discardInput() {
  kept_.clear();
  if (fd_ >= 0) tcflush(fd_, TCIFLUSH);
}

}  // namespace mkq
