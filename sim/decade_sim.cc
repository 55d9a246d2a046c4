// decade-sim: plays the motorised decade unit on a pseudo-terminal, paced at
// the speed of a serial line, for machines that have no unit attached.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "decade_unit.h"
#include "fatal.h"
#include "pty_line.h"
#include "rfc2217_server.h"
#include "sim_options.h"

namespace decade_sim {
namespace {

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

pid_t startCommand(const std::vector<std::string>& command, const std::string& path) {
  std::vector<char*> args;
  args.reserve(command.size() + 2);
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
  PtyLine line(pty, unit, options.rate, options.trace, gWakePipe[0]);
  if (options.command.empty()) {
    std::printf("%s\n", pty.path.c_str());
    return serve(line);
  }
  return runCommand(line, startCommand(options.command, pty.path));
}
