// decade-sim: plays the motorised decade unit (or several) on a pseudo-terminal,
// paced at the speed of a serial line, for machines that have no unit attached.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/visible_bytes.h"
#include "decade_unit.h"
#include "fatal.h"
#include "pty_line.h"
#include "rfc2217_server.h"
#include "served_units.h"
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

// The command with the units' places (paths or URLs) after its own
// arguments, unit 1 first.
pid_t startCommand(const std::vector<std::string>& command, const std::vector<std::string>& places) {
  std::vector<char*> args;
  args.reserve(command.size() + places.size() + 1);
  for (const auto& arg : command) args.push_back(const_cast<char*>(arg.c_str()));
  for (const auto& place : places) args.push_back(const_cast<char*>(place.c_str()));
  args.push_back(nullptr);
  // Made before the fork: with several units other threads run, and one of
  // them may hold the stream's lock at that moment. The name as given, but
  // with no byte that could act on the terminal.
  const std::string cannot = "decade-sim: cannot run " + mkq::visibleText(command.front()) + ": ";
  const pid_t child = fork();
  if (child < 0) fatal("fork");
  if (child == 0) {
    execvp(args[0], args.data());
    const std::string message = cannot + std::strerror(errno) + "\n";
    [[maybe_unused]] auto ignored = write(STDERR_FILENO, message.data(), message.size());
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

// With several units the units' threads serve and the main thread only
// waits for the signals' pipe, so that serve() and runCommand() look at
// their flags as with one unit.
struct SignalWait {
  void serveOnce() {
    pollfd wake{gWakePipe[0], POLLIN, 0};
    if (poll(&wake, 1, -1) <= 0) return;  // EINTR: look at flags
    char buffer[64];
    while (read(gWakePipe[0], buffer, sizeof buffer) > 0) {
    }
  }
};

int serveSeveral(const Options& options) {
  ServedUnits units(options.units);
  const std::vector<std::string> places = units.places();
  units.start();
  SignalWait wait;
  if (options.command.empty()) {
    for (const std::string& place : places) std::printf("%s\n", place.c_str());
    return serve(wait);
  }
  return runCommand(wait, startCommand(options.command, places));
}

}  // namespace
}  // namespace decade_sim

int main(int argc, char** argv) {
  using namespace decade_sim;
  const Options options = parseOptions(argc, argv);
  installSignals();
  if (options.units.size() > 1) return serveSeveral(options);
  // One unit is served on the main thread itself.
  const UnitSetup& setup = options.units.front();
  const Tracer tracer = setup.trace ? stderrTracer(std::nullopt) : Tracer();
  DecadeUnit unit(setup.unit);
  if (tracer) unit.setTracer(tracer);
  if (setup.network.port) {
    NetworkLine line(setup.network, unit, setup.rate, tracer, gWakePipe[0]);
    if (options.command.empty()) {
      std::printf("%s\n", line.url().c_str());
      return serve(line);
    }
    return runCommand(line, startCommand(options.command, {line.url()}));
  }
  Pty pty = openPty();
  PtyLine line(pty, unit, setup.rate, tracer, gWakePipe[0]);
  if (options.command.empty()) {
    std::printf("%s\n", pty.path.c_str());
    return serve(line);
  }
  return runCommand(line, startCommand(options.command, {pty.path}));
}
