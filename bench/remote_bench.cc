// The network port against the local one, on the same simulated unit
// (decade-sim on a pseudo-terminal, and decade-sim --rfc2217 on 127.0.0.1),
// runs interleaved: whole runs of 807qmk with its cycle log, which holds the
// acknowledgement and reply times as the program took them, and its CPU and
// system calls per cycle; then the channel alone, from handing over the query
// frame to receiving the reply's ETX, paced at the line's 960 bytes per
// second and unpaced to show the cost of the protocol alone.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "client_run.h"
#include "figures.h"
#include "process_figures.h"
#include "report/cycle_log_reader.h"
#include "serial/serial_channel.h"

namespace {

using Clock = std::chrono::steady_clock;
// Each round gives one sample per port and one ratio, so every printed figure of the bare channel
// rests on 40 values.
constexpr int kRounds = 40;
// An octal escape takes at most three digits, so this is EOT, the characters 00pr, then ENQ; the
// zeros after \004 stay text.
constexpr const char* kQuery = "\00400pr\005";

// decade-sim serving until it is ended; its first line of output is where.
class Sim {
 public:
  // Returns only once the child has printed its first line, so where() is ready for use as soon as
  // the object exists. The options are taken by value because execv wants pointers to writable
  // characters, which the copy's strings supply.
  explicit Sim(std::vector<std::string> options) {
    int out[2];
    if (pipe(out) != 0) std::perror("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      bench::moveToClientProcessors();
      dup2(out[1], STDOUT_FILENO);
      std::vector<char*> argv{const_cast<char*>(MKQ_SIM)};
      for (std::string& option : options) argv.push_back(option.data());
      argv.push_back(nullptr);
      execv(MKQ_SIM, argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
      // the parent, which would otherwise run or be written twice.
      _exit(127);
    }
    ::close(out[1]);
    // Reads one byte at a time up to the newline, which is not kept. The parent's write end is
    // closed just above, so a child that dies early ends this loop with end of file instead of
    // blocking it.
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') where_ += c;
    ::close(out[0]);
  }
  // Waiting after the signal reaps the child, so a simulator is gone before the next one in a
  // sequence of runs is started.
  ~Sim() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  const std::string& where() const { return where_; }

 private:
  pid_t pid_ = -1;
  std::string where_;
};

// Needs an open channel. Reading through to the ETX also empties the reply out of the channel, so
// the next call times its own reply and not leftovers of this one. There is no time limit: without
// an ETX the loop goes on.
double queryToEtxMs(mkq::SerialChannel& channel) {
  Clock::time_point start = Clock::now();
  channel.sendLine(kQuery);
  while (channel.receiveByte() != 0x03) {
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void compare(const std::string& rate, const std::string& label) {
  // The simulators are declared before the channels and so are destroyed after them: neither
  // channel loses its far end while it is still in use.
  Sim local({"--rate", rate});
  Sim remote({"--rate", rate, "--rfc2217", "0"});
  mkq::SerialChannel onPty(local.where());
  mkq::SerialChannel onNetwork(remote.where());
  onPty.open("COM1:9600,n,8,1,RS");
  onNetwork.open("COM1:9600,n,8,1,RS");
  std::vector<double> pty, network, ratio;
  // The two ports take turns within a round, so a slow spell of the machine falls on both alike.
  for (int i = 0; i < kRounds; ++i) {
    pty.push_back(queryToEtxMs(onPty));
    network.push_back(queryToEtxMs(onNetwork));
    // Pairs the two times of the same round: 12 ms over the network against 10 ms locally gives
    // 1.2.
    ratio.push_back(network.back() / pty.back());
  }
  onPty.close();
  onNetwork.close();
  bench::printFigure("query_to_etx_local_" + label, pty, "ms");
  bench::printFigure("query_to_etx_rfc2217_" + label, network, "ms");
  bench::printFigure("query_to_etx_rfc2217_over_local_" + label, ratio, "x");
}

// One kind of port's figures over the whole-program runs.
struct PortFigures {
  // One sample per cycle, gathered over all rounds. The last three hold differences between
  // successive cycles, so each run adds one sample fewer to them than it has cycles.
  std::vector<double> acknowledgementMs, replyMs, cpu, calls, switches;
  std::map<std::string, std::vector<double>> callsByName;
  int threads = 0;
  std::vector<std::string> descriptors;
};

// Gives each cycle a different value of four digits: 2000 for cycle 0, 2053 for cycle 1, 2424 for
// cycle 8.
std::string setpointOf(int cycle) { return std::to_string(2000 + 53 * cycle); }

// One run of 807qmk on `device` over `cycles` setpoints, each typed during
// the pause of the cycle before; CPU and counts from one reading shown to
// the next, times from its cycle log.
void runProgram(const std::string& device, int cycles, PortFigures& figures, bool takeHoldings) {
  std::string log =
      std::filesystem::temp_directory_path() / ("remote-bench-" + std::to_string(getpid()) + ".jsonl");
  // The name depends only on this process's id, so every run uses the same path; a leftover file
  // must not mix its cycles into this run's.
  std::filesystem::remove(log);
  {
    // The inner block ends the client before the log is read below, so the log is complete by
    // then.
    bench::ClientRun run(MKQ_PROGRAM, {"--log", log, device}, bench::ClientRun::Unit::elsewhere);
    run.type(setpointOf(0) + "\r");
    double cpu = 0, calls = 0, switches = 0;
    std::map<std::string, std::uint64_t> byName;
    for (int i = 0; i < cycles; ++i) {
      if (!run.awaitOutput("\232bertragung richtig abgeschlossen\r\n")) {
        std::fprintf(stderr, "807qmk on %s: cycle %d showed no acknowledgement\n", device.c_str(), i);
        break;
      }
      // The run's end waits until the last reading is counted: its threads go then.
      run.type(i + 1 < cycles ? "x" + setpointOf(i + 1) + "\r" : "x");
      // The last cycle's acknowledgement has been shown and its reading is not yet awaited, so
      // this looks at the program while it is still running, in its pause.
      if (takeHoldings && i + 1 == cycles) {
        figures.threads = bench::threadCount(run.pid());
        figures.descriptors = bench::descriptorTargets(run.pid());
      }
      // The order matters: first the label, then the line end that follows it, so the counters are
      // read after the whole reading line is out.
      if (!run.awaitOutput("Dekadenstand = : ") || !run.awaitOutput("\r\n")) {
        std::fprintf(stderr, "807qmk on %s: cycle %d showed no reading\n", device.c_str(), i);
        break;
      }
      double cpuNow = bench::cpuSeconds(run.pid()) * 1000.0;
      // The 0 only stands in when no count is available; the check before the push keeps it out of
      // the samples.
      double callsNow = static_cast<double>(run.systemCalls().value_or(0));
      double switchesNow = bench::contextSwitches(run.pid()).voluntary;
      std::map<std::string, std::uint64_t> byNameNow = run.systemCallsByName();
      // The counters are running totals, and the first cycle's include the program's start. It
      // therefore only sets the base: nine cycles give eight samples.
      if (i > 0) {
        figures.cpu.push_back(cpuNow - cpu);
        if (run.systemCalls()) figures.calls.push_back(callsNow - calls);
        figures.switches.push_back(switchesNow - switches);
        // A call name not seen before starts from 0 through operator[], so its whole count goes to
        // this cycle. Such a name has fewer samples than one present from the start.
        for (const auto& [name, count] : byNameNow)
          figures.callsByName[name].push_back(static_cast<double>(count - byName[name]));
      }
      cpu = cpuNow;
      calls = callsNow;
      switches = switchesNow;
      byName = byNameNow;
    }
    // An empty line in place of a setpoint ends the dialogue; the program must be asked to end
    // before it is waited for, also after a cycle that failed.
    run.type("\r");
    run.wait();
  }
  std::ifstream in(log);
  mkq::report::CycleLogContents contents = mkq::report::readCycleLog(in);
  // Unlike the counter differences, these times include the first cycle.
  for (const mkq::report::LoggedRun& loggedRun : contents.runs) {
    for (const mkq::report::LoggedCycle& cycle : loggedRun.cycles) {
      figures.acknowledgementMs.push_back(cycle.acknowledgementMs);
      figures.replyMs.push_back(cycle.replyMs);
    }
  }
  std::filesystem::remove(log);
}

void printHoldings(const std::string& what, const PortFigures& figures) {
  std::printf("threads of one run (807qmk, %s, during the pause): %d\n", what.c_str(), figures.threads);
  std::string list;
  for (const std::string& descriptor : figures.descriptors) list += (list.empty() ? "" : ", ") + descriptor;
  std::printf("descriptors of one run (807qmk, %s, during the pause): %zu (%s)\n", what.c_str(),
              figures.descriptors.size(), list.c_str());
}

// Each run gets a fresh simulator in its own block, so only one is alive at a time, and local and
// network runs alternate. Threads and descriptors are taken in the first round only, as one run's
// sample.
void wholeProgram(int rounds, int cycles) {
  PortFigures local, network;
  for (int round = 0; round < rounds; ++round) {
    {
      Sim sim({"--rate", "960"});
      runProgram(sim.where(), cycles, local, round == 0);
    }
    {
      Sim sim({"--rate", "960", "--rfc2217", "0"});
      runProgram(sim.where(), cycles, network, round == 0);
    }
  }
  bench::printFigure(
      "807qmk on decade-sim, local pseudo-terminal: acknowledgement (setpoint frame handed over to ACK)",
      local.acknowledgementMs, "ms");
  bench::printFigure("807qmk on decade-sim, RFC 2217 on 127.0.0.1: acknowledgement",
                     network.acknowledgementMs, "ms");
  bench::printFigure(
      "807qmk on decade-sim, local pseudo-terminal: reply (query frame handed over to the reply's ETX)",
      local.replyMs, "ms");
  bench::printFigure("807qmk on decade-sim, RFC 2217 on 127.0.0.1: reply", network.replyMs, "ms");
  bench::printFigure("807qmk on decade-sim, local pseudo-terminal: CPU per cycle, all threads, with its log",
                     local.cpu, "ms");
  bench::printFigure("807qmk on decade-sim, RFC 2217 on 127.0.0.1: CPU per cycle, all threads, with its log",
                     network.cpu, "ms");
  bench::printFigure(
      "807qmk on decade-sim, local pseudo-terminal: system calls per cycle, all threads, with its log",
      local.calls, "");
  bench::printFigure(
      "807qmk on decade-sim, RFC 2217 on 127.0.0.1: system calls per cycle, all threads, with its log",
      network.calls, "");
  std::printf("807qmk on decade-sim, local pseudo-terminal: system calls per cycle by name: %s\n",
              bench::countsByName(local.callsByName).c_str());
  std::printf("807qmk on decade-sim, RFC 2217 on 127.0.0.1: system calls per cycle by name: %s\n",
              bench::countsByName(network.callsByName).c_str());
  bench::printFigure(
      "807qmk on decade-sim, local pseudo-terminal: voluntary context switches per cycle, all threads, with "
      "its log",
      local.switches, "");
  bench::printFigure(
      "807qmk on decade-sim, RFC 2217 on 127.0.0.1: voluntary context switches per cycle, all threads, with "
      "its log",
      network.switches, "");
  printHoldings("decade-sim's pseudo-terminal, with --log", local);
  printHoldings("RFC 2217 on 127.0.0.1, with --log", network);

  // Wraps the local port's samples as the reference against which each network figure below is
  // set.
  auto localPort = [](const std::vector<double>& samples) {
    return bench::Reference{"the local port", samples, ""};
  };
  using bench::Figure;
  bench::printTarget("network port: reply time (query frame handed over to the reply's ETX)",
                     Figure::of(network.replyMs, "ms"), bench::Goal::withinTimes(1.2),
                     localPort(local.replyMs));
  bench::printTarget("network port: acknowledgement (setpoint frame handed over to ACK)",
                     Figure::of(network.acknowledgementMs, "ms"), bench::Goal::withinOf(3, "ms"),
                     localPort(local.acknowledgementMs));
  bench::printTarget("network port: CPU per cycle, all threads, with its log", Figure::of(network.cpu, "ms"),
                     bench::Goal::withinTimes(1.5), localPort(local.cpu));
}

}  // namespace

int main() {
  // The channel in this process first, its threads where the system puts them.
  compare("960", "paced");
  compare("0", "unpaced");
  bench::stampAheadOfClients();
  // Three rounds of nine cycles give up to 27 times per port, and up to 24 samples of CPU, calls
  // and switches.
  wholeProgram(3, 9);
  return 0;
}
