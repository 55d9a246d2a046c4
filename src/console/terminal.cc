#include "console/terminal.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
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

// What restoreConsoleNow() gives back, kept where a signal handler can use
// it without allocating: the settings and the screen state's bytes.
int restoreFd = -1;
termios restoreSettings{};
volatile sig_atomic_t restoreSettingsKept = 0;
char restoreBytes[256];
volatile sig_atomic_t restoreLength = 0;

volatile sig_atomic_t resized = 0;
struct sigaction previousResizeAction{};

extern "C" void noteResize(int) { resized = 1; }

// Where an answer ESC [ digits ; digits R starts in `bytes`, with its
// numbers; npos when there is none. `partial` tells whether the bytes end in
// the beginning of one.
std::size_t findPositionAnswer(const std::string& bytes, int& row, int& column, bool& partial) {
  partial = false;
  for (std::size_t start = bytes.find('\x1B'); start != std::string::npos;
       start = bytes.find('\x1B', start + 1)) {
    std::size_t i = start + 1;
    if (i == bytes.size()) { partial = true; continue; }
    if (bytes[i] != '[') continue;
    int numbers[2] = {0, 0};
    int which = 0;
    bool digits = false;
    for (++i; i < bytes.size(); ++i) {
      char c = bytes[i];
      if (c >= '0' && c <= '9' && numbers[which] < 10000) {
        numbers[which] = numbers[which] * 10 + (c - '0');
        digits = true;
      } else if (c == ';' && which == 0 && digits) {
        which = 1;
        digits = false;
      } else {
        break;
      }
    }
    if (i == bytes.size()) { partial = true; continue; }
    if (bytes[i] == 'R' && which == 1 && digits) {
      row = numbers[0];
      column = numbers[1];
      return start;
    }
  }
  return std::string::npos;
}

}  // namespace

ConsoleRoutes consoleRoutesOfProcess() {
  ConsoleRoutes routes;
  routes.inputIsConsole = isControllingTerminal(STDIN_FILENO);
  routes.outputIsConsole = isControllingTerminal(STDOUT_FILENO);
  return routes;
}

void restoreConsoleNow() noexcept {
  if (restoreFd < 0) return;
  if (restoreLength > 0) {
    ssize_t ignored = ::write(restoreFd, restoreBytes, static_cast<std::size_t>(restoreLength));
    (void)ignored;
  }
  if (restoreSettingsKept) tcsetattr(restoreFd, TCSAFLUSH, &restoreSettings);
}

Terminal::~Terminal() { end(); }

void Terminal::start() {
  int console = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (console < 0) return;
  ConsoleRoutes routes = consoleRoutesOfProcess();
  if (!routes.inputIsConsole && !routes.outputIsConsole) {
    routes_ = routes;
    switchOffBreakOnly(console);
    return;
  }
  startOn(console, routes);
  ownsFd_ = true;
}

// Both streams redirected: nothing is drawn on the terminal and no key is
// read from it, but Ctrl-C typed there must not end the run either. Only a
// run in the terminal's foreground may change its settings (a background
// one would be stopped for trying).
void Terminal::switchOffBreakOnly(int console) {
  termios settings{};
  if (tcgetpgrp(console) != getpgrp() || tcgetattr(console, &settings) != 0) {
    ::close(console);
    return;
  }
  breakOnlyFd_ = console;
  breakOnlySaved_ = settings;
  settings.c_lflag &= ~ISIG;
  restoreSettings = breakOnlySaved_;
  restoreSettingsKept = 1;
  restoreFd = console;
  tcsetattr(console, TCSANOW, &settings);
}

void Terminal::startOn(int fd, ConsoleRoutes routes) {
  routes_ = routes;
  fd_ = fd;
  ownsFd_ = false;
  if (fd_ < 0) return;
  restoreLength = 0;
  restoreFd = fd_;
  if (tcgetattr(fd_, &saved_) == 0) {
    termios keys = saved_;
    keys.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);  // keys one by one, unseen, Ctrl-C as a byte
    keys.c_iflag &= ~(ICRNL | INLCR | IGNCR | IXON);   // Enter stays 13; Ctrl-S and Ctrl-Q are keys
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    restoreSettings = saved_;
    restoreSettingsKept = 1;
    if (tcsetattr(fd_, TCSANOW, &keys) == 0) started_ = true;
  }
  struct sigaction onResize{};
  onResize.sa_handler = noteResize;
  sigemptyset(&onResize.sa_mask);
  onResize.sa_flags = SA_RESTART;
  resized = 0;
  watchingResize_ = sigaction(SIGWINCH, &onResize, &previousResizeAction) == 0;
}

void Terminal::end() noexcept {
  if (fd_ >= 0 && restoreLength > 0)
    write(std::string_view(restoreBytes, static_cast<std::size_t>(restoreLength)));
  restoreLength = 0;
  if (started_) {
    tcsetattr(fd_, TCSAFLUSH, &saved_);  // also drops keys left unread
    started_ = false;
  }
  if (breakOnlyFd_ >= 0) {
    tcsetattr(breakOnlyFd_, TCSAFLUSH, &breakOnlySaved_);  // keys typed there reach no shell either
    ::close(breakOnlyFd_);
    breakOnlyFd_ = -1;
  }
  restoreSettingsKept = 0;
  restoreFd = -1;
  if (watchingResize_) {
    sigaction(SIGWINCH, &previousResizeAction, nullptr);
    watchingResize_ = false;
  }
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

bool Terminal::windowSize(int& columns, int& rows) const {
  winsize size{};
  if (fd_ < 0 || ioctl(fd_, TIOCGWINSZ, &size) != 0) return false;
  columns = size.ws_col;
  rows = size.ws_row;
  return true;
}

bool Terminal::askCursorPosition(std::string_view ask, int windowMs, int& row, int& column) {
  if (fd_ < 0 || ask.empty()) return false;
  write(ask);
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::milliseconds(windowMs);
  bool extended = false;
  std::string arrived;  // keys typed meanwhile and, somewhere, the answer
  for (;;) {
    bool partial = false;
    std::size_t at = findPositionAnswer(arrived, row, column, partial);
    if (at != std::string::npos) {
      std::size_t end = arrived.find('R', at);
      arrived.erase(at, end - at + 1);
      unread(arrived);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      // An answer that has begun gets a moment more to finish.
      if (!partial || extended) break;
      extended = true;
      deadline = Clock::now() + std::chrono::milliseconds(100);
      continue;
    }
    pollfd waiting{fd_, POLLIN, 0};
    int ready = poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char chunk[64];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    arrived.append(chunk, static_cast<std::size_t>(n));
  }
  unread(arrived);
  return false;
}

bool Terminal::takeResize() {
  if (!resized) return false;
  resized = 0;
  return true;
}

void Terminal::setRestoreBytes(std::string_view bytes) noexcept {
  restoreLength = 0;
  std::size_t n = bytes.size() < sizeof restoreBytes ? bytes.size() : sizeof restoreBytes;
  if (n > 0) std::memcpy(restoreBytes, bytes.data(), n);
  restoreLength = static_cast<sig_atomic_t>(n);
}

}  // namespace mkq
