/*
 * Starts programs for tests and plays the far end of their serial line. One way runs a program to
 * its end and hands back its two output streams; another keeps it running, with a thread that
 * gathers its output under a lock while the test types, looks for text and finally waits. Both put
 * the child in a session of its own and report its exit status, or 128 plus the number of the
 * signal that ended it. On the serial side, bytes read past a CR are kept for the next read.
 */
#include "support/harness.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/write_all.h"
#include "support/scratch_home.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Never below 0, because poll takes a negative time-out to mean no limit. A rest under one
// millisecond is cut to 0, so the poll then only looks.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Gives up when the far end takes nothing for five seconds (a program that
// has ended or stopped reading), so that no test can hang on a full buffer.
void writeAll(int fd, std::string_view bytes) { mkq::writeAll(fd, bytes, 5000); }

}  // namespace

SeparateStreams runSeparately(const std::vector<std::string>& argv, const std::string& input,
                              const std::function<void()>& inChild) {
  mkq::testing::requireScratchHome();
  int in[2], out[2], err[2];
  // Close-on-exec keeps the spare pipe ends out of the program; the copies dup2 makes lose the
  // flag and stay open. If the program held its own copy of in[1], its standard input would never
  // come to an end.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    if (inChild) inChild();
    execv(args[0], args.data());
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  [[maybe_unused]] auto written = ::write(in[1], input.data(), input.size());
  ::close(in[1]);
  SeparateStreams outcome;
  pollfd streams[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&outcome.out, &outcome.err};
  auto deadline = start + std::chrono::milliseconds(mkq::testing::kPatienceMs);
  // A stream counts as open until read returns 0 or fails; its descriptor then becomes -1, which
  // poll skips. The 100 ms time-out lets the deadline be checked even when both streams are
  // silent.
  for (int open = 2; open > 0 && std::chrono::steady_clock::now() < deadline;) {
    if (poll(streams, 2, 100) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (streams[i].fd < 0 || streams[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = ::read(streams[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        into[i]->append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      ::close(streams[i].fd);
      streams[i].fd = -1;
      --open;
    }
  }
  bool late = std::chrono::steady_clock::now() >= deadline;
  // setsid made the child the leader of a group numbered like its pid, so the negative number also
  // ends helpers that stayed in that group.
  if (late) kill(-pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  outcome.took = std::chrono::steady_clock::now() - start;
  for (pollfd& stream : streams)
    if (stream.fd >= 0) ::close(stream.fd);
  // An exit with 3 gives 3 and an end by SIGTERM (15) gives 143, but a late run gives -1 whatever
  // its wait status says.
  outcome.status = late ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

const std::string& programForAnyone() {
  static const std::string path = [] {
    char directory[] = "/tmp/mkq-program-XXXXXX";
    // mkdtemp makes the directory for its owner alone, so it has to be opened to other users
    // before the copy is of use to them.
    if (!mkdtemp(directory) || chmod(directory, 0755) != 0) return std::string(MKQ_PROGRAM);
    std::string copy = std::string(directory) + "/807qmk";
    std::ifstream from(MKQ_PROGRAM, std::ios::binary);
    std::ofstream to(copy, std::ios::binary);
    to << from.rdbuf();
    to.close();
    // Tested after the close, so that a failed last flush counts too. A source that yields no
    // bytes also sets the fail bit.
    if (!to || chmod(copy.c_str(), 0755) != 0) return std::string(MKQ_PROGRAM);
    return copy;
  }();
  return path;
}

// Bytes 4 and 48 give "04 30". Taken as unsigned, since a negative char would be widened with its
// sign and spoil the two digits.
std::string hex(std::string_view bytes) {
  std::string text;
  char one[8];
  for (unsigned char byte : bytes) {
    std::snprintf(one, sizeof one, "%s%02X", text.empty() ? "" : " ", byte);
    text += one;
  }
  return text;
}

ShellRun shell(const std::string& command) {
  mkq::testing::requireScratchHome();
  ShellRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, n);
  int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

void UnitPort::unplug() {
  line_.closeSlave();
  line_.closeMaster();
}

// The flag belongs to the terminal and not to one descriptor, so the slave end held here shows
// what the program has set. A failed ioctl reads as not exclusive.
bool UnitPort::exclusive() const {
  int locked = 0;
  return ioctl(line_.slave(), TIOCGEXCL, &locked) == 0 && locked != 0;
}

// One read may bring several lines: with "A\rB" pending this returns "A\r" and keeps "B". On
// time-out or hang-up the unfinished rest is handed out and pending_ is left empty.
std::string UnitPort::readLine(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto cr = pending_.find('\r');
    if (cr != std::string::npos) {
      std::string line = pending_.substr(0, cr + 1);
      pending_.erase(0, cr + 1);
      return line;
    }
    pollfd in{line_.master(), POLLIN, 0};
    if (poll(&in, 1, msLeft(deadline)) <= 0) break;
    char buffer[512];
    ssize_t n = ::read(line_.master(), buffer, sizeof buffer);
    if (n <= 0) break;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
  return std::exchange(pending_, std::string());
}

// The quiet time starts afresh after each piece, so a line that keeps sending holds this call for
// longer than quietMs.
std::string UnitPort::readQuiet(int quietMs) {
  std::string bytes = std::exchange(pending_, std::string());
  for (;;) {
    pollfd in{line_.master(), POLLIN, 0};
    if (poll(&in, 1, quietMs) <= 0) return bytes;
    char buffer[512];
    ssize_t n = ::read(line_.master(), buffer, sizeof buffer);
    if (n <= 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

void UnitPort::send(std::string_view bytes) { writeAll(line_.master(), bytes); }

ProgramRun::ProgramRun(const std::vector<std::string>& args, const char* program, ClosedStreams closed) {
  mkq::testing::requireScratchHome();
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("no pipes");
  pid_ = fork();
  if (pid_ == 0) {
    // Its own session: no controlling terminal, so both routes are redirected.
    setsid();
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    if (closed.input) ::close(STDIN_FILENO);
    if (closed.output) ::close(STDOUT_FILENO);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(program, argv.data());
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  // Without this a write to a full pipe would block past the time-out of writeAll. Only the test's
  // end is changed; the program's standard input still blocks.
  fcntl(input_, F_SETFL, O_NONBLOCK);
  outputFd_ = out[0];
  // Reading all the time keeps the program from stalling on a full output pipe. The lock is taken
  // only for the append, so output() never waits for a read.
  reader_ = std::thread([this] {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(outputFd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard<std::mutex> guard(lock_);
      output_.append(buffer, static_cast<std::size_t>(n));
    }
  });
}

ProgramRun::~ProgramRun() {
  // -2 means not yet waited for. With no time allowed, a program still running is killed at once,
  // which also lets the reader finish before the join.
  if (status_ == -2) wait(0);
  closeInput();
  if (reader_.joinable()) reader_.join();
  ::close(outputFd_);
}

void ProgramRun::type(std::string_view bytes) { writeAll(input_, bytes); }

void ProgramRun::closeInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

std::string ProgramRun::output() {
  std::lock_guard<std::mutex> guard(lock_);
  return output_;
}

bool ProgramRun::waitForOutput(std::string_view needle, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < deadline) {
    if (output().find(needle) != std::string::npos) return true;
    usleep(5000);
  }
  // A last look, for text that came during the final sleep or when timeoutMs is 0.
  return output().find(needle) != std::string::npos;
}

// The result is kept, because a child can be reaped only once; later calls return the same status.
int ProgramRun::wait(int timeoutMs) {
  if (status_ != -2) return status_;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int raw = 0;
  for (;;) {
    pid_t done = waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) break;
    if (Clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &raw, 0);
      status_ = -1;
      return status_;
    }
    usleep(5000);
  }
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  // The reader ends once the program's output is closed.
  if (reader_.joinable()) reader_.join();
  return status_;
}

}  // namespace e2e
