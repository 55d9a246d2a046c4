// decade-sim: plays the motorised decade unit on a pseudo-terminal, paced at
// the speed of a serial line, for machines that have no unit attached.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "decade_unit.h"
#include "rfc2217_server.h"

namespace decade_sim {
namespace {

// 9600 bit/s with start and stop bit: ten bits per byte.
constexpr long kDefaultRate = 960;
constexpr long kMaxRate = 100'000'000;
constexpr std::int64_t kNsPerSecond = 1'000'000'000;

struct Options {
  UnitOptions unit;
  long rate = kDefaultRate;
  bool trace = false;
  NetworkOptions network;
  std::vector<std::string> command;  // empty: serve until a signal
};

constexpr const char* kUsage =
    "Usage: decade-sim [OPTIONS]\n"
    "       decade-sim [OPTIONS] --run COMMAND [ARGS...]\n"
    "Plays the motorised decade unit on a new pseudo-terminal.\n"
    "Without --run, prints the terminal's path and serves until SIGINT/SIGTERM.\n"
    "With --run, starts COMMAND with the path (or with --rfc2217 the URL) as its\n"
    "last argument, serves\n"
    "until it exits and exits with its status.\n"
    "\n"
    "Options:\n"
    "  --rate N            send N bytes per second (default 960, 0 = unpaced)\n"
    "  --nak               answer every setpoint with NAK\n"
    "  --status LETTER     send LETTER as status in every reply (default Z)\n"
    "  --extra-byte HEX    send this byte after each ACK/NAK, e.g. 41\n"
    "  --silent            never answer anything\n"
    "  --no-etx            answer a query with an endless stream without ETX\n"
    "  --trace             print a line per frame and per answer on stderr\n"
    "  --help              show this help\n"
    "Network options:\n";

[[noreturn]] void usageError(const std::string& message) {
  std::fprintf(stderr, "decade-sim: %s\nTry 'decade-sim --help'.\n", message.c_str());
  std::exit(2);
}

[[noreturn]] void fatal(const std::string& what) {
  std::fprintf(stderr, "decade-sim: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

long parseRate(std::string_view text) {
  if (text.empty() || text.size() > 9) usageError("bad --rate: " + std::string(text));
  long rate = 0;
  for (char c : text) {
    if (c < '0' || c > '9') usageError("bad --rate: " + std::string(text));
    rate = rate * 10 + (c - '0');
  }
  if (rate > kMaxRate) usageError("--rate too high: " + std::string(text));
  return rate;
}

char parseHexByte(std::string_view text) {
  if (text.empty() || text.size() > 2) usageError("bad --extra-byte: " + std::string(text));
  int value = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) usageError("bad --extra-byte: " + std::string(text));
    value = value * 16 + digit;
  }
  return static_cast<char>(value);
}

char parseStatus(std::string_view text) {
  // Any printable letter, so that a client's handling of odd ones can be tried.
  if (text.size() != 1 || text[0] < 0x21 || text[0] > 0x7E) {
    usageError("bad --status: " + std::string(text));
  }
  return text[0];
}

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) usageError(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--help") {
      std::fputs(kUsage, stdout);
      std::fputs(kNetworkUsage, stdout);
      std::exit(0);
    } else if (arg == "--run") {
      if (i + 1 >= argc) usageError("--run needs a command");
      options.command.assign(argv + i + 1, argv + argc);
      break;
    } else if (arg == "--rate") {
      options.rate = parseRate(value());
    } else if (arg == "--nak") {
      options.unit.nakSetpoints = true;
    } else if (arg == "--status") {
      options.unit.status = parseStatus(value());
    } else if (arg == "--extra-byte") {
      options.unit.extraByte = parseHexByte(value());
    } else if (arg == "--silent") {
      options.unit.silent = true;
    } else if (arg == "--no-etx") {
      options.unit.noEtx = true;
    } else if (arg == "--trace") {
      options.trace = true;
    } else if (!parseNetworkOption(arg, value, [](const std::string& m) { usageError(m); },
                                   options.network)) {
      usageError("unknown option: " + std::string(arg));
    }
  }
  return options;
}

// Signals only set flags and poke a pipe, so that the loop wakes from poll.
volatile sig_atomic_t gStopSignal = 0;
volatile sig_atomic_t gChildChanged = 0;
int gWakePipe[2] = {-1, -1};

void onSignal(int number) {
  const int saved = errno;
  if (number == SIGCHLD) {
    gChildChanged = 1;
  } else {
    gStopSignal = number;
  }
  [[maybe_unused]] auto ignored = write(gWakePipe[1], "", 1);
  errno = saved;
}

void installSignals() {
  if (pipe2(gWakePipe, O_CLOEXEC | O_NONBLOCK) != 0) fatal("pipe");
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: poll and clock_nanosleep must wake
  for (int number : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaction(number, &action, nullptr);
}

void drainWakePipe() {
  char buffer[64];
  while (read(gWakePipe[0], buffer, sizeof buffer) > 0) {
  }
}

void setRaw(int fd) {
  termios mode{};
  if (tcgetattr(fd, &mode) != 0) return;
  cfmakeraw(&mode);
  tcsetattr(fd, TCSANOW, &mode);
}

struct Pty {
  int master = -1;
  int slave = -1;  // held open so the master never sees a hang-up between clients
  std::string path;
};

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

std::int64_t monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

// Lets bytes go at the rate of the line. Deadlines are absolute from the start
// of a burst, so oversleeping now and then does not slow the rate down.
class Pacer {
 public:
  explicit Pacer(long bytesPerSecond) : rate_(bytesPerSecond) {}

  bool unpaced() const { return rate_ == 0; }

  // Sleeps until the next byte is due; false if a signal cut the sleep short.
  bool waitForTurn() {
    if (idle_) {
      startNs_ = monotonicNs();
      sent_ = 0;
      idle_ = false;
    }
    const std::int64_t deadline = deadlineNs(sent_);
    timespec when{static_cast<time_t>(deadline / kNsPerSecond), static_cast<long>(deadline % kNsPerSecond)};
    return clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) == 0;
  }

  // Bytes whose deadline has passed: more than one if the machine was slow.
  std::size_t dueNow() const {
    const std::int64_t now = monotonicNs();
    std::size_t due = 1;
    while (due < 4096 && deadlineNs(sent_ + due) <= now) ++due;
    return due;
  }

  void sent(std::size_t count) { sent_ += count; }

  // Nothing to send: the next burst starts afresh instead of catching up.
  void lineIdle() { idle_ = true; }

 private:
  std::int64_t deadlineNs(std::uint64_t index) const {
    const std::uint64_t rate = static_cast<std::uint64_t>(rate_);
    return startNs_ + static_cast<std::int64_t>((index / rate) * kNsPerSecond +
                                                (index % rate) * kNsPerSecond / rate);
  }

  long rate_;
  std::int64_t startNs_ = 0;
  std::uint64_t sent_ = 0;
  bool idle_ = true;
};

// Counts the client's opens and closes of the slave, so the sim can tell
// when the client went away; the slave it holds itself is never counted.
class ClientWatch {
 public:
  explicit ClientWatch(const std::string& path) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0 && inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE) < 0) {
      close(fd_);
      fd_ = -1;  // without it the sim still serves, it just cannot tell who left
    }
  }
  int fd() const { return fd_; }
  int clients() const { return clients_; }

  // Reads pending events; true if the count fell to zero on the way.
  bool lastClientLeft() {
    bool left = false;
    alignas(inotify_event) char buffer[4096];
    ssize_t got;
    while ((got = read(fd_, buffer, sizeof buffer)) > 0) {
      for (char* at = buffer; at < buffer + got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if (event->mask & IN_OPEN) ++clients_;
        if ((event->mask & IN_CLOSE) && clients_ > 0 && --clients_ == 0) left = true;
        at += sizeof(inotify_event) + event->len;
      }
    }
    return left;
  }

 private:
  int fd_ = -1;
  int clients_ = 0;
};

void sleepMs(int ms) {
  timespec delay{0, ms * 1'000'000L};
  clock_nanosleep(CLOCK_MONOTONIC, 0, &delay, nullptr);
}

// The sim's end of the line: reads what the client sends, hands it to the
// unit and sends the answers back at the pace of the line.
class Line {
 public:
  Line(Pty& pty, DecadeUnit& unit, const Options& options)
      : pty_(pty), unit_(unit), pacer_(options.rate), watch_(pty.path), trace_(options.trace) {}

  // One round: wait for something to do, then do it. Returns after signals.
  void serveOnce() {
    topUpStream();
    const bool wantsToSend = !pending_.empty();
    pollfd fds[3] = {
        {pty_.master, static_cast<short>(POLLIN | (writeBlocked_ ? POLLOUT : 0)), 0},
        {gWakePipe[0], POLLIN, 0},
        {watch_.fd(), POLLIN, 0},
    };
    const int timeout = wantsToSend && !writeBlocked_ ? 0 : -1;
    if (poll(fds, watch_.fd() >= 0 ? 3 : 2, timeout) < 0) return;  // EINTR: look at flags
    if (fds[1].revents) drainWakePipe();
    if (fds[0].revents & POLLOUT) writeBlocked_ = false;
    const bool watchSaid = watch_.fd() >= 0 && fds[2].revents;
    if (watchSaid || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) takeArrivals();
    if (!pending_.empty() && !writeBlocked_) send();
  }

 private:
  // Bytes from the line are read before the watch is asked who came and
  // went: a client that opened after that read cannot have sent any of
  // them. So bytes read as the last client left, with nobody come since,
  // are its leftovers and are dropped; once someone has opened the line,
  // every byte may be the newcomer's and is kept.
  void takeArrivals() {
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

  std::string readAvailable() {
    std::string bytes;
    char buffer[4096];
    for (;;) {
      const ssize_t got = read(pty_.master, buffer, sizeof buffer);
      if (got > 0) {
        bytes.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno != EAGAIN) sleepMs(100);  // EIO without a slave open: poll would report it at once forever
      return bytes;
    }
  }

  void feed(const std::string& bytes) {
    if (!bytes.empty()) pending_ += unit_.feed(bytes);
  }

  void topUpStream() {
    if (unit_.streaming() && pending_.size() < 64) pending_ += unit_.streamBytes(pacer_.unpaced() ? 4096 : 64);
  }

  void send() {
    std::size_t count = pending_.size();
    if (!pacer_.unpaced()) {
      if (!pacer_.waitForTurn()) return;
      count = std::min(count, pacer_.dueNow());
    }
    const ssize_t written = write(pty_.master, pending_.data(), count);
    if (written < 0) {
      if (errno == EAGAIN) {
        writeBlocked_ = true;
        pacer_.lineIdle();  // a client that stalled gets no burst when it reads again
      }
      if (errno == EIO) sleepMs(100);
      return;
    }
    pending_.erase(0, static_cast<std::size_t>(written));
    pacer_.sent(static_cast<std::size_t>(written));
    if (pending_.empty()) pacer_.lineIdle();
  }

  // Whatever was meant for the old client must not greet the next one, and
  // its exclusive mode would make the next open fail with EBUSY. Nothing
  // has been answered for a newcomer yet, so its input may be flushed; but
  // its own settings and exclusive mode are left alone.
  void clientGone() {
    if (trace_) std::fputs("decade-sim: client left\n", stderr);
    unit_.clientGone();
    pending_.clear();
    pacer_.lineIdle();
    writeBlocked_ = false;
    tcflush(pty_.slave, TCIFLUSH);
    if (watch_.clients() > 0) return;
    ioctl(pty_.slave, TIOCNXCL);
    setRaw(pty_.slave);
  }

  Pty& pty_;
  DecadeUnit& unit_;
  Pacer pacer_;
  ClientWatch watch_;
  bool trace_;
  std::string pending_;
  bool writeBlocked_ = false;
};

pid_t startCommand(const std::vector<std::string>& command, const std::string& path) {
  std::vector<char*> args;
  for (const auto& arg : command) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(const_cast<char*>(path.c_str()));
  args.push_back(nullptr);
  const pid_t child = fork();
  if (child < 0) fatal("fork");
  if (child == 0) {
    execvp(args[0], args.data());
    std::fprintf(stderr, "decade-sim: cannot run %s: %s\n", args[0], std::strerror(errno));
    _exit(127);
  }
  return child;
}

// Exit status as a shell reports it.
int statusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return 1;
}

template <typename Served>
int serve(Served& line) {
  std::fflush(stdout);
  while (gStopSignal == 0) line.serveOnce();
  return 0;
}

template <typename Served>
int runCommand(Served& line, pid_t child) {
  for (;;) {
    if (gChildChanged) {
      gChildChanged = 0;
      int waitStatus = 0;
      if (waitpid(child, &waitStatus, WNOHANG) == child) return statusOf(waitStatus);
    }
    // Ctrl-C reaches the command by itself; other stop signals are passed on.
    if (gStopSignal != 0) {
      if (gStopSignal != SIGINT) kill(child, gStopSignal);
      gStopSignal = 0;
    }
    line.serveOnce();
  }
}

}  // namespace
}  // namespace decade_sim

int main(int argc, char** argv) {
  using namespace decade_sim;
  const Options options = parseOptions(argc, argv);
  installSignals();
  DecadeUnit unit(options.unit);
  if (options.trace) {
    unit.setTracer([](std::string_view text) {
      std::fprintf(stderr, "decade-sim: %.*s\n", static_cast<int>(text.size()), text.data());
    });
  }
  if (options.network.port) {
    NetworkLine line(options.network, unit, options.rate, options.trace, gWakePipe[0]);
    if (options.command.empty()) {
      std::printf("%s\n", line.url().c_str());
      return serve(line);
    }
    return runCommand(line, startCommand(options.command, line.url()));
  }
  Pty pty = openPty();
  Line line(pty, unit, options);
  if (options.command.empty()) {
    std::printf("%s\n", pty.path.c_str());
    return serve(line);
  }
  return runCommand(line, startCommand(options.command, pty.path));
}
