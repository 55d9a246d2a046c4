#include "client_run.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <stdexcept>

#include "common/write_all.h"

namespace bench {
namespace {

constexpr int kStallMs = 5000;  // a client that takes no input for this long has stopped reading

timespec timespecOf(Clock::duration span) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(span).count();
  if (ns < 0) ns = 0;
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// The processors clients are started on, when they are kept apart from the
// benchmark's own.
cpu_set_t clientProcessors;
bool clientsApart = false;

// How long after its last event the benchmark's thread sleeps in short
// naps only (longer than any answer it stamps takes), and how short. A
// processor idle for milliseconds wakes tens of microseconds late; one that
// naps keeps waking at once. It must nap rather than spin: the kernel's
// worker that hands a pseudo-terminal's bytes on may be waiting for this
// processor, and a real-time thread that never sleeps would hold it up.
constexpr auto kNapAfterActivity = std::chrono::milliseconds(3);
constexpr auto kNap = std::chrono::microseconds(50);

}  // namespace

bool stampAheadOfClients() {
  cpu_set_t allowed;
  constexpr int kEnoughToSpareOne = 4;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) >= kEnoughToSpareOne) {
    int own = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &allowed)) own = cpu;
    cpu_set_t mine;
    CPU_ZERO(&mine);
    CPU_SET(own, &mine);
    clientProcessors = allowed;
    CPU_CLR(own, &clientProcessors);
    clientsApart = sched_setaffinity(0, sizeof mine, &mine) == 0;
  }
  sched_param lowest{};
  lowest.sched_priority = sched_get_priority_min(SCHED_FIFO);
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);  // the unit's pace is this thread's sleep
  return sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &lowest) == 0;
}

void moveToClientProcessors() {
  if (clientsApart) sched_setaffinity(0, sizeof clientProcessors, &clientProcessors);
}

Clock::time_point ClientRun::Stream::arrivalOf(std::size_t end) const {
  auto piece = std::lower_bound(pieces.begin(), pieces.end(), end,
                                [](const auto& p, std::size_t offset) { return p.first < offset; });
  return piece == pieces.end() ? Clock::now() : piece->second;
}

ClientRun::ClientRun(const std::string& program, std::vector<std::string> args, Unit unit) {
  if (unit == Unit::played) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
      throw std::runtime_error("no pseudo-terminal");
    line_.fd = mkq::UniqueFd(master);
    std::string path = ptsname(master);
    unitSlave_ = mkq::UniqueFd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios raw{};
    tcgetattr(unitSlave_.get(), &raw);
    cfmakeraw(&raw);  // nothing echoed back before the client sets the line up
    tcsetattr(unitSlave_.get(), TCSANOW, &raw);
    args.push_back(path);
  }
  int in[2], out[2], gate[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(gate, O_CLOEXEC) != 0)
    throw std::runtime_error("no pipes");
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    // Its own session: no controlling terminal, so both streams are redirected.
    setsid();
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    // The benchmark sleeps with a fine timer slack; the client gets the default back.
    prctl(PR_SET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL);
    // (A real-time benchmark thread has SCHED_RESET_ON_FORK set: the client runs as any program.)
    moveToClientProcessors();
    // Held until the counter is on it, so that it counts from the exec.
    char go;
    if (::read(gate[0], &go, 1) != 1) _exit(127);
    // Only its three streams: what it holds open is then its own.
    close_range(3, ~0U, 0);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(gate[0]);
  input_ = mkq::UniqueFd(in[1]);
  output_.fd = mkq::UniqueFd(out[0]);
  fcntl(output_.fd.get(), F_SETFL, O_NONBLOCK);
  counter_ = SystemCallCounter::openOnExec(pid_, whyNoCounter_);
  startedAt_ = Clock::now();
  [[maybe_unused]] auto released = ::write(gate[1], "g", 1);
  ::close(gate[1]);
}

ClientRun::~ClientRun() {
  if (status_ != -2) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

void ClientRun::type(std::string_view keys) {
  lastActivity_ = Clock::now();
  if (input_) mkq::writeAll(input_.get(), keys, kStallMs);
}

void ClientRun::takeIn(Clock::time_point until) {
  std::array<Stream*, 2> streams{&output_, &line_};
  std::array<pollfd, 2> fds{};
  for (std::size_t i = 0; i < fds.size(); ++i) fds[i] = {streams[i]->fd.get(), POLLIN, 0};
  // Just after something happened, the answer is due within microseconds.
  Clock::time_point now = Clock::now();
  Clock::duration wait = until - now;
  if (now - lastActivity_ < kNapAfterActivity) wait = std::min<Clock::duration>(wait, kNap);
  timespec timeout = timespecOf(wait);
  if (::ppoll(fds.data(), fds.size(), &timeout, nullptr) <= 0) return;
  Clock::time_point arrived = Clock::now();
  lastActivity_ = arrived;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    Stream& stream = *streams[i];
    char buffer[65536];
    ssize_t n = ::read(stream.fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      stream.bytes.append(buffer, static_cast<std::size_t>(n));
      stream.pieces.emplace_back(stream.bytes.size(), arrived);
    } else if (n == 0 || errno != EAGAIN) {
      stream.fd.reset();  // the client closed its end
    }
  }
}

std::optional<Clock::time_point> ClientRun::awaitOutput(std::string_view needle, Clock::duration timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    std::size_t at = output_.bytes.find(needle, output_.searchFrom);
    if (at != std::string::npos) {
      output_.searchFrom = at + needle.size();
      return output_.arrivalOf(output_.searchFrom);
    }
    if (Clock::now() >= deadline || !output_.fd) return std::nullopt;
    takeIn(deadline);
  }
}

std::pair<std::string, Clock::time_point> ClientRun::nextLine(Clock::duration timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    std::size_t cr = line_.bytes.find('\r', line_.searchFrom);
    if (cr != std::string::npos) {
      std::string line = line_.bytes.substr(line_.searchFrom, cr + 1 - line_.searchFrom);
      line_.searchFrom = cr + 1;
      return {line, line_.arrivalOf(line_.searchFrom)};
    }
    if (Clock::now() >= deadline || !line_.fd) return {"", Clock::now()};
    takeIn(deadline);
  }
}

Clock::time_point ClientRun::sendPaced(std::string_view bytes) {
  const auto interval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / kBytesPerSecond));
  Clock::time_point next = Clock::now();
  Clock::time_point sent = next;
  for (char byte : bytes) {
    while (Clock::now() < next) takeIn(next);
    // Stamped before the write: the wake-up it causes may keep this thread
    // off its processor for a while after it.
    sent = Clock::now();
    lastActivity_ = sent;
    mkq::writeAll(line_.fd.get(), std::string_view(&byte, 1), kStallMs);
    next += interval;
  }
  return sent;
}

std::optional<std::uint64_t> ClientRun::systemCalls() const {
  if (!counter_) return std::nullopt;
  return counter_->count();
}

std::map<std::string, std::uint64_t> ClientRun::systemCallsByName() const {
  if (!counter_) return {};
  return counter_->countsByName();
}

int ClientRun::wait(Clock::duration timeout, rusage* usage) {
  if (status_ != -2) return status_;
  input_.reset();
  Clock::time_point deadline = Clock::now() + timeout;
  rusage used{};
  int raw = 0;
  for (;;) {
    if (wait4(pid_, &raw, WNOHANG, &used) == pid_) break;
    if (Clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      wait4(pid_, &raw, 0, &used);
      status_ = -1;
      if (usage) *usage = used;
      return status_;
    }
    // Its output is taken in meanwhile, so that it never blocks on a full pipe.
    takeIn(std::min(deadline, Clock::now() + std::chrono::milliseconds(2)));
  }
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  if (usage) *usage = used;
  return status_;
}

}  // namespace bench
