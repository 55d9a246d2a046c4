#include "console/terminal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "common/write_all.h"
#include "console/position_answer.h"
#include "console/resource_shortage.h"

namespace mkq {
namespace {

// The device number of the terminal on `fd`; false when it is none.
bool terminalDevice(int fd, dev_t& device) {
  struct stat status {};
  if (!isatty(fd) || fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode)) return false;
  device = status.st_rdev;
  return true;
}

bool onTerminal(int fd, dev_t console) {
  dev_t device = 0;
  return terminalDevice(fd, device) && device == console;
}

// The device number of the controlling terminal, as the kernel reports it
// for the process; false when there is none or it cannot be told. (A
// descriptor opened from /dev/tty names /dev/tty itself, not the terminal.)
bool controllingTerminalDevice(dev_t& device) {
  UniqueFd stat(::open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
  if (!stat) return false;
  char text[1024];
  ssize_t n = ::read(stat.get(), text, sizeof text - 1);
  if (n <= 0) return false;
  text[n] = '\0';
  // pid (name) state ppid pgrp session tty_nr: the name may hold anything.
  const char* rest = std::strrchr(text, ')');
  unsigned long long fields[5] = {};
  char state = 0;
  if (!rest || std::sscanf(rest + 1, " %c %llu %llu %llu %llu", &state, &fields[0], &fields[1], &fields[2],
                           &fields[3]) != 5)
    return false;
  unsigned long long number = fields[3];
  if (number == 0) return false;
  device = makedev(static_cast<unsigned>((number >> 8) & 0xFFF),
                   static_cast<unsigned>((number & 0xFF) | ((number >> 12) & 0xFFF00)));
  return true;
}

// The operator's terminal: the controlling terminal; for a process that has
// none (started through setsid, say), the terminal it was handed on
// standard input or, failing that, output.
struct FoundConsole {
  bool found = false;
  dev_t device = 0;
  UniqueFd fd;    // opened for reading and writing; none when it could not be
  int error = 0;  // why it could not be
};

FoundConsole findConsole() {
  FoundConsole console;
  if (controllingTerminalDevice(console.device)) {
    console.found = true;
    console.fd = UniqueFd(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!console.fd) console.error = errno;
    return console;
  }
  for (int stream : {STDIN_FILENO, STDOUT_FILENO}) {
    if (!terminalDevice(stream, console.device)) continue;
    console.found = true;
    const char* name = ttyname(stream);
    console.fd = UniqueFd(name ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1);
    if (!console.fd) console.fd = UniqueFd(fcntl(stream, F_DUPFD_CLOEXEC, 3));
    if (!console.fd) console.error = errno;
    return console;
  }
  return console;
}

// The standard stream to use for the console when no descriptor of its own
// could be had: one open for reading and writing, else the one drawn on.
int borrowedConsoleStream(ConsoleRoutes routes) {
  for (int stream : {STDIN_FILENO, STDOUT_FILENO}) {
    bool console = stream == STDIN_FILENO ? routes.inputIsConsole : routes.outputIsConsole;
    if (console && (fcntl(stream, F_GETFL) & O_ACCMODE) == O_RDWR) return stream;
  }
  return routes.outputIsConsole ? STDOUT_FILENO : STDIN_FILENO;
}

std::atomic<bool> resized{false};
struct sigaction previousResizeAction {};

extern "C" void noteResize(int) { resized.store(true); }

}  // namespace

bool isOwnTerminal(const std::string& path) {
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0 || !S_ISCHR(named.st_mode)) return false;
  struct stat tty {};
  if (::stat("/dev/tty", &tty) == 0 && named.st_rdev == tty.st_rdev) return true;
  dev_t device = 0;
  if (controllingTerminalDevice(device) && device == named.st_rdev) return true;
  for (int stream : {STDIN_FILENO, STDOUT_FILENO})
    if (terminalDevice(stream, device) && device == named.st_rdev) return true;
  return false;
}

bool isTerminalPath(const std::string& path) {
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0 || !S_ISCHR(named.st_mode)) return false;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  return fd && isatty(fd.get());
}

ConsoleRoutes consoleRoutesOfProcess() {
  ConsoleRoutes routes;
  dev_t device = 0;
  bool found = controllingTerminalDevice(device);
  for (int stream : {STDIN_FILENO, STDOUT_FILENO})
    if (!found) found = terminalDevice(stream, device);
  if (!found) return routes;
  routes.inputIsConsole = onTerminal(STDIN_FILENO, device);
  routes.outputIsConsole = onTerminal(STDOUT_FILENO, device);
  return routes;
}

Terminal::~Terminal() { end(); }

void Terminal::start() {
  FoundConsole console = findConsole();
  if (!console.found) return;
  ConsoleRoutes routes;
  routes.inputIsConsole = onTerminal(STDIN_FILENO, console.device);
  routes.outputIsConsole = onTerminal(STDOUT_FILENO, console.device);
  // Neither stream is the console: nothing is drawn there and no key read
  // from it, so the terminal keeps its settings, and Ctrl-C there stops a
  // scripted run as usual.
  if (!routes.inputIsConsole && !routes.outputIsConsole) return;
  if (console.fd) {
    startOn(console.fd.get(), routes);
    ownFd_ = std::move(console.fd);
    return;
  }
  // The console is there but could not be opened: it is still drawn on as
  // the console, through the standard stream that is it, so that nothing
  // reaches it as raw bytes; a shortage is said at once.
  if (isResourceShortage(console.error)) shortage_ = console.error;
  startOn(borrowedConsoleStream(routes), routes);
}

void Terminal::startOn(int fd, ConsoleRoutes routes) {
  routes_ = routes;
  fd_ = fd;
  if (fd_ < 0) return;
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead_ = UniqueFd(wake[0]);
    wakeWrite_ = UniqueFd(wake[1]);
  } else if (isResourceShortage(errno) && shortage_ == 0) {
    shortage_ = errno;  // a continued run could not be woken at its key wait
  }
  rescue_ = TerminalRescue{};
  rescue_.fd = fd_;
  rescue_.wakeFd = wakeWrite_.get();
  if (tcgetattr(fd_, &rescue_.saved) == 0) {
    termios keys = rescue_.saved;
    keys.c_lflag &= ~(ICANON | ECHO | IEXTEN);  // keys one by one, unseen
    // Ctrl-C as a byte for the line editor. When the keys are not read
    // here, the interrupt key keeps its signal: it is then the way to stop
    // the run from this terminal.
    if (routes.inputIsConsole) keys.c_lflag &= ~ISIG;
    keys.c_iflag &= ~(ICRNL | INLCR | IGNCR | IXON);  // Enter stays 13; Ctrl-S and Ctrl-Q are keys
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    rescue_.keys = keys;
    // Published before the change, so that a signal in between gives back.
    publishRescue(rescue_);
    if (tcsetattr(fd_, TCSANOW, &keys) == 0) started_ = true;
  }
  if (!started_) {
    rescue_ = TerminalRescue{};
    publishRescue(rescue_);
  }
  struct sigaction onResize {};
  onResize.sa_handler = noteResize;
  sigemptyset(&onResize.sa_mask);
  onResize.sa_flags = SA_RESTART;
  resized.store(false);
  watchingResize_ = sigaction(SIGWINCH, &onResize, &previousResizeAction) == 0;
}

void Terminal::end() noexcept {
  if (fd_ >= 0 && rescue_.restoreLength > 0) write(restoreBytes());
  if (started_) {
    tcsetattr(fd_, TCSAFLUSH, &rescue_.saved);  // also drops keys left unread
    started_ = false;
  }
  // Withdrawn only now: a signal until here still gives everything back.
  if (rescue_.fd >= 0) {
    rescue_ = TerminalRescue{};
    publishRescue(rescue_);
  }
  if (watchingResize_) {
    sigaction(SIGWINCH, &previousResizeAction, nullptr);
    watchingResize_ = false;
  }
  ownFd_.reset();
  wakeRead_.reset();
  wakeWrite_.reset();
  fd_ = -1;
}

void Terminal::write(std::string_view bytes) {
  if (fd_ >= 0) writeAll(fd_, bytes);
}

int Terminal::readByte(int timeoutMs) {
  if (!kept_.empty()) {
    unsigned char byte = static_cast<unsigned char>(kept_.front());
    kept_.erase(0, 1);
    return byte;
  }
  if (fd_ < 0) return kGone;
  pollfd waiting[2] = {{fd_, POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
  for (;;) {
    int ready = poll(waiting, wakeRead_ ? 2 : 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return kNoByte;
    if (ready < 0) return kGone;
    if (wakeRead_ && (waiting[1].revents & POLLIN)) {
      char drained[16];
      while (::read(wakeRead_.get(), drained, sizeof drained) > 0) {
      }
      return kResumed;
    }
    unsigned char byte = 0;
    ssize_t n = ::read(fd_, &byte, 1);
    if (n == 1) return byte;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return kGone;
  }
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
    const PositionAnswer answer = findPositionAnswer(arrived);
    if (answer.found()) {
      row = answer.row;
      column = answer.column;
      arrived.erase(answer.start, answer.length);
      unread(arrived);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      // An answer that has begun gets a moment more to finish.
      if (!answer.partial || extended) break;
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

bool Terminal::takeResize() { return resized.exchange(false); }

bool Terminal::takeResumed() { return fd_ >= 0 && mkq::takeResumed(); }

void Terminal::setRestoreBytes(std::string_view bytes) noexcept {
  std::size_t n = std::min(bytes.size(), sizeof rescue_.restoreBytes);
  if (n > 0) std::memcpy(rescue_.restoreBytes, bytes.data(), n);
  rescue_.restoreLength = n;
  if (rescue_.fd >= 0) publishRescue(rescue_);
}

}  // namespace mkq
