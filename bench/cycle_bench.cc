// Whole-program figures of the local cycle: 807qmk and a minimal reference
// client, run in turns against the same unit played on a pseudo-terminal that
// paces its bytes at the line's 960 bytes per second; and the pause measured
// in process. Per cycle: the CPU and context switches of all threads from
// the scheduler's own counts (the target counts the voluntary ones: the
// involuntary ones follow the machine's load), every system call from a kernel counter, the
// system calls by name from strace runs kept apart from the timed ones; the
// instants on the line and on standard output stamped by one loop as they
// arrive. `cycle_bench --program PATH ...` sets other builds of the program
// beside the reference in the same turns, to compare two commits.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <time.h>
#include <unistd.h>

#include "client_run.h"
#include "cycle/time_of_day.h"
#include "figures.h"
#include "process_figures.h"

namespace {

using bench::ClientRun;
using bench::Clock;

const std::string kReply = "\00200000042 Z\003";
const std::string kShownReading = "000042 \r\n";
const std::string kAcknowledgedLine = "\232bertragung richtig abgeschlossen\r\n";
const std::string kPrompt = " Eingabe des Sollwertes der Dekade : ";
const std::string kQuery = "\00400pr\005\r";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double us(Clock::duration d) { return seconds(d) * 1e6; }

std::string setpointOf(int cycle) { return std::to_string(1000 + 37 * cycle); }

std::string setpointFrameOf(int cycle) {
  std::string setpoint = setpointOf(cycle);
  if (setpoint.size() < 6) setpoint = std::string(6 - setpoint.size(), '0') + setpoint;
  return "\00400pw\002" + setpoint + "\003\r";
}

// The counts of a running client at one instant.
struct Counts {
  double cpuMs = 0;
  bench::ContextSwitches switches;
  double calls = 0;
  std::map<std::string, double> callsByName;
  int threads = 0;
};

Counts countsOf(const ClientRun& run) {
  Counts counts;
  counts.cpuMs = bench::cpuSeconds(run.pid()) * 1000.0;
  counts.switches = bench::contextSwitches(run.pid());
  counts.calls = static_cast<double>(run.systemCalls().value_or(0));
  for (const auto& [name, count] : run.systemCallsByName())
    counts.callsByName[name] = static_cast<double>(count);
  counts.threads = bench::threadCount(run.pid());
  return counts;
}

struct CycleFigures {
  std::vector<double> wall, cpu, cpuOutsidePause, pauseCpuShare, calls, switches, preemptions, readingToFrame,
      etxToReading, peakMb;
  std::map<std::string, std::vector<double>> callsByName;
  bool callsCounted = true;
  std::string whyNoCalls;
};

// What one run of the program holds open, taken once during a pause.
struct Holdings {
  int threads = 0;
  std::vector<std::string> descriptors;
};

// One run of `program` over `cycles` setpoints, each typed ahead together
// with the end-of-cycle key while the cycle before pauses. A cycle counts
// from one setpoint frame on the line to the next; its counts are taken as
// each frame arrives, the pause's from the acknowledgement's line on
// standard output to the query frame on the line.
// `wrapper`: a command the program runs under (strace), its path first.
void runCycles(const std::string& program, int cycles, CycleFigures& figures, Holdings* holdings = nullptr,
               std::vector<std::string> wrapper = {}) {
  std::string command = program;
  if (!wrapper.empty()) {
    command = wrapper.front();
    wrapper.erase(wrapper.begin());
    wrapper.push_back(program);
  }
  ClientRun run(command, wrapper, ClientRun::Unit::played);
  if (!run.systemCalls()) {
    figures.callsCounted = false;
    figures.whyNoCalls = run.whyNoSystemCalls();
  }
  run.type(cycles > 0 ? setpointOf(0) + "\r" : "\r");
  Clock::time_point previousFrame, readingAt;
  Counts previous;
  double pauseCpu = 0;
  bool threadsChanged = false;
  for (int i = 0; i < cycles; ++i) {
    auto [frame, frameAt] = run.nextLine();
    Counts counts = countsOf(run);
    if (frame != setpointFrameOf(i)) {
      std::fprintf(stderr, "%s: cycle %d sent %zu bytes, not the setpoint frame\n", program.c_str(), i,
                   frame.size());
      break;
    }
    if (i > 0) {
      figures.wall.push_back(seconds(frameAt - previousFrame));
      figures.cpu.push_back(counts.cpuMs - previous.cpuMs);
      figures.cpuOutsidePause.push_back(counts.cpuMs - previous.cpuMs - pauseCpu);
      figures.switches.push_back(counts.switches.voluntary - previous.switches.voluntary);
      figures.preemptions.push_back(counts.switches.involuntary - previous.switches.involuntary);
      if (figures.callsCounted) figures.calls.push_back(counts.calls - previous.calls);
      for (const auto& [name, count] : counts.callsByName)
        figures.callsByName[name].push_back(count - previous.callsByName[name]);
      figures.readingToFrame.push_back(us(frameAt - readingAt));
      threadsChanged = threadsChanged || counts.threads != previous.threads;
    }
    previousFrame = frameAt;
    previous = counts;

    run.sendPaced("\006");
    std::optional<Clock::time_point> acknowledged = run.awaitOutput(kAcknowledgedLine);
    if (!acknowledged) {
      std::fprintf(stderr, "%s: cycle %d showed no acknowledgement\n", program.c_str(), i);
      break;
    }
    Counts atPause = countsOf(run);
    run.type(i + 1 < cycles ? "x" + setpointOf(i + 1) + "\r" : "x\r");
    if (holdings && i + 1 == cycles) {
      holdings->threads = bench::threadCount(run.pid());
      holdings->descriptors = bench::descriptorTargets(run.pid());
    }
    auto [query, queryAt] = run.nextLine();
    if (query != kQuery) {
      std::fprintf(stderr, "%s: cycle %d sent no query\n", program.c_str(), i);
      break;
    }
    pauseCpu = countsOf(run).cpuMs - atPause.cpuMs;
    figures.pauseCpuShare.push_back(pauseCpu / 1000.0 / seconds(queryAt - *acknowledged) * 100.0);
    // Taken while the client still runs: the last reply lets it end.
    if (i + 1 == cycles) figures.peakMb.push_back(bench::peakResidentMb(run.pid()));

    Clock::time_point etxAt = run.sendPaced(kReply);
    std::optional<Clock::time_point> shown = run.awaitOutput(kShownReading);
    if (!shown) {
      std::fprintf(stderr, "%s: cycle %d showed no reading\n", program.c_str(), i);
      break;
    }
    readingAt = *shown;
    figures.etxToReading.push_back(us(readingAt - etxAt));
  }
  if (threadsChanged) std::fprintf(stderr, "%s: threads came or went during the cycles\n", program.c_str());
  run.wait();
}

// Exec to the first byte on standard output.
double startUpMs(const std::string& program) {
  ClientRun run(program, {}, ClientRun::Unit::played);
  std::optional<Clock::time_point> first = run.awaitOutput(" ");
  run.type("\r");
  run.wait();
  return first ? seconds(*first - run.startedAt()) * 1000.0 : 0;
}

// System calls per cycle by name, as strace -f -c counts them over a run of
// `cycles` cycles less a run of none (start-up and end cancel out).
using CallCounts = std::map<std::string, double>;

CallCounts straceCounts(const std::string& program, int cycles, const std::string& file) {
  CycleFigures ignored;
  runCycles(program, cycles, ignored, nullptr, {"/usr/bin/strace", "-f", "-c", "-o", file, "--"});
  CallCounts counts;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    // "% time  seconds  usecs/call  calls  [errors]  syscall"
    if (words.size() < 5 || words.back() == "total" || words.back() == "syscall") continue;
    if (words[0].find_first_not_of("0123456789.") != std::string::npos) continue;
    counts[words.back()] = std::stod(words[3]);
  }
  std::filesystem::remove(file);
  return counts;
}

CallCounts callsPerCycle(const std::string& program, int cycles) {
  std::string file =
      std::filesystem::temp_directory_path() / ("cycle-bench-strace-" + std::to_string(getpid()));
  CallCounts many = straceCounts(program, cycles, file);
  CallCounts none = straceCounts(program, 0, file);
  CallCounts perCycle;
  for (auto& [name, count] : many) {
    double extra = (count - none[name]) / cycles;
    if (extra >= 0.05) perCycle[name] = extra;
  }
  return perCycle;
}

double totalOf(const CallCounts& counts) {
  double total = 0;
  for (auto& [name, count] : counts) total += count;
  return total;
}

std::string listOf(const CallCounts& counts) {
  std::vector<std::pair<double, std::string>> order;
  for (auto& [name, count] : counts) order.emplace_back(-count, name);
  std::sort(order.begin(), order.end());
  std::string text;
  char one[64];
  for (auto& [count, name] : order) {
    std::snprintf(one, sizeof one, "%s%s %.3g", text.empty() ? "" : ", ", name.c_str(), -count);
    text += one;
  }
  return text;
}

void printHoldings(const Holdings& holdings) {
  std::printf("threads of one run (807qmk, local port, during the pause): %d\n", holdings.threads);
  std::string list;
  for (const std::string& descriptor : holdings.descriptors) list += (list.empty() ? "" : ", ") + descriptor;
  std::printf("descriptors of one run (807qmk, local port, during the pause): %zu (%s)\n",
              holdings.descriptors.size(), list.c_str());
  std::fflush(stdout);
}

struct Options {
  std::vector<std::string> programs;
  int rounds = 3;
  int cycles = 13;
  bool onlyCycles = false;
};

void comparisonFigures(const Options& options) {
  const bool single = options.programs.size() == 1;
  std::vector<CycleFigures> programs(options.programs.size());
  CycleFigures reference;
  std::vector<std::vector<double>> programStart(options.programs.size());
  std::vector<double> referenceStart;
  for (int i = 0; i < 20; ++i) {
    for (std::size_t p = 0; p < options.programs.size(); ++p)
      programStart[p].push_back(startUpMs(options.programs[p]));
    referenceStart.push_back(startUpMs(MKQ_REFERENCE));
  }
  Holdings holdings;
  for (int round = 0; round < options.rounds; ++round) {
    for (std::size_t p = 0; p < options.programs.size(); ++p)
      runCycles(options.programs[p], options.cycles, programs[p], round == 0 && p == 0 ? &holdings : nullptr);
    runCycles(MKQ_REFERENCE, options.cycles, reference);
  }

  for (std::size_t p = 0; p < options.programs.size(); ++p) {
    const CycleFigures& program = programs[p];
    if (!single) std::printf("-- %s against the reference client\n", options.programs[p].c_str());
    bench::printComparison("wall time per cycle (setpoint frame to setpoint frame)", program.wall,
                           reference.wall, "s");
    bench::printComparison("CPU per cycle, all threads", program.cpu, reference.cpu, "ms");
    bench::printComparison("CPU per cycle outside the pause", program.cpuOutsidePause,
                           reference.cpuOutsidePause, "ms");
    bench::printComparison("CPU during the pause", program.pauseCpuShare, reference.pauseCpuShare,
                           "% of a core");
    if (program.callsCounted) {
      bench::printComparison("system calls per cycle, all threads (kernel counter)", program.calls,
                             reference.calls, "");
      std::printf("system calls per cycle by name (807qmk, kernel counters): %s\n",
                  bench::countsByName(program.callsByName).c_str());
      std::printf("system calls per cycle by name (reference, kernel counters): %s\n",
                  bench::countsByName(reference.callsByName).c_str());
    }
    bench::printComparison("context switches per cycle, all threads (voluntary: the client waits)",
                           program.switches, reference.switches, "");
    bench::printComparison(
        "involuntary context switches per cycle, all threads (preempted: the machine's load)",
        program.preemptions, reference.preemptions, "");
    bench::printComparison(
        "reading's line end on standard output to the next setpoint frame's CR on the line (as the bench "
        "sees both arrive)",
        program.readingToFrame, reference.readingToFrame, "us");
    bench::printComparison(
        "reply's ETX handed to the line to the reading's line end on standard output (as the bench sees it "
        "arrive)",
        program.etxToReading, reference.etxToReading, "us");
    bench::printComparison("start-up: exec to first output byte", programStart[p], referenceStart, "ms");
    bench::printComparison("peak resident memory of a run", program.peakMb, reference.peakMb, "MB");
  }
  if (!single) return;
  printHoldings(holdings);

  const CycleFigures& program = programs.front();
  std::vector<double> calls = program.calls, referenceCalls = reference.calls;
  std::string callsNote = program.callsCounted ? "" : program.whyNoCalls;
  bool strace = access("/usr/bin/strace", X_OK) == 0;
  if (!program.callsCounted && strace) {
    // Traced runs are slow, so they stay out of every timed figure; and a
    // traced program takes in more bytes per read, so their counts are a
    // little low.
    constexpr int kTracedCycles = 6;
    CallCounts programCalls = callsPerCycle(options.programs.front(), kTracedCycles);
    CallCounts referenceCallsByName = callsPerCycle(MKQ_REFERENCE, kTracedCycles);
    std::printf(
        "system calls per cycle by name (807qmk, strace -f -c, %d cycles less none): %s (total %.3g)\n",
        kTracedCycles, listOf(programCalls).c_str(), totalOf(programCalls));
    std::printf(
        "system calls per cycle by name (reference, strace -f -c, %d cycles less none): %s (total %.3g)\n",
        kTracedCycles, listOf(referenceCallsByName).c_str(), totalOf(referenceCallsByName));
    calls = {totalOf(programCalls)};
    referenceCalls = {totalOf(referenceCallsByName)};
    callsNote.clear();
  } else if (!program.callsCounted) {
    callsNote += "; no strace either (tools/install-packages installs it)";
  }

  auto against = [&](const std::vector<double>& samples) {
    return bench::Reference{"the reference client", samples, ""};
  };
  using bench::Figure;
  using bench::Goal;
  bench::printTarget("local cycle: CPU per cycle, all threads", Figure::of(program.cpu, "ms"),
                     Goal::withinTimes(1.2), against(reference.cpu));
  bench::printTarget("local cycle: CPU per cycle outside the pause",
                     Figure::of(program.cpuOutsidePause, "ms"), Goal::withinTimes(1.2),
                     against(reference.cpuOutsidePause));
  bench::printTarget("local cycle: system calls per cycle, all threads",
                     callsNote.empty() ? Figure::of(calls, "") : Figure::none(callsNote, ""),
                     Goal::atMost(35), against(referenceCalls));
  bench::printTarget("local cycle: context switches per cycle, all threads (voluntary)",
                     Figure::of(program.switches, ""), Goal::atMost(16), against(reference.switches));
}

// CPU share of a process over a window, from the scheduler's counts.
double cpuShareOver(pid_t pid, double windowSeconds) {
  double before = bench::cpuSeconds(pid);
  Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(windowSeconds));
  return (bench::cpuSeconds(pid) - before) / seconds(Clock::now() - start) * 100.0;
}

// CPU of the program while it waits at the prompt and while it waits for a
// reply, three seconds each.
void waitingFigures(const std::string& program) {
  ClientRun run(program, {}, ClientRun::Unit::played);
  run.awaitOutput(kPrompt);
  double prompt = cpuShareOver(run.pid(), 3.0);
  run.type("42\r");
  run.nextLine();
  run.sendPaced("\006");
  run.nextLine();
  double reply = cpuShareOver(run.pid(), 3.0);
  run.sendPaced(kReply);
  run.type(" ");
  run.wait();
  bench::printFigure("CPU while waiting at the prompt (3 s)", {prompt}, "% of a core");
  bench::printFigure("CPU while waiting for a reply (3 s)", {reply}, "% of a core");
}

double processCpuSeconds() {
  timespec used{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

// The pause in process on the machine's clock, or on it shifted so that the
// pause starts half a second before midnight: how much later than a loop
// reading the clock without rest it ends (that loop's instant found
// afterwards, by reading the same clock every 10 µs of the pause's last
// tenth), and the process's CPU while it runs.
enum class PauseStart { now, justBeforeMidnight };
void pauseFigures(int runs, PauseStart pauseStart, const std::string& name) {
  constexpr mkq::WallTime kMicro = 1000;
  std::vector<double> late, cpu;
  for (int i = 0; i < runs; ++i) {
    mkq::TimeOfDayClock clock = mkq::systemClock();
    if (pauseStart == PauseStart::justBeforeMidnight) {
      float offset = mkq::kSecondsPerDay - 0.5f - clock.timeOfDayAt(clock.now());
      clock.timeOfDayAt = [offset](mkq::WallTime at) {
        float t = mkq::systemClock().timeOfDayAt(at) + offset;
        return t >= mkq::kSecondsPerDay ? t - mkq::kSecondsPerDay : (t < 0 ? t + mkq::kSecondsPerDay : t);
      };
    }
    mkq::WallTime startAt = -1;
    mkq::TimeOfDayClock watched = clock;
    watched.now = [&] {
      mkq::WallTime t = clock.now();
      if (startAt < 0) startAt = t;
      return t;
    };
    double cpuBefore = processCpuSeconds();
    pauseFor(1.0f, watched);
    mkq::WallTime endAt = clock.now();
    cpu.push_back((processCpuSeconds() - cpuBefore) / (static_cast<double>(endAt - startAt) / 1e9) * 100);

    float start = clock.timeOfDayAt(startAt);
    mkq::WallTime busyEnd = startAt + 900'000 * kMicro;
    for (;; busyEnd += 10 * kMicro) {
      float elapsed = clock.timeOfDayAt(busyEnd) - start;
      if (elapsed < 0.0f) elapsed += mkq::kSecondsPerDay;
      if (elapsed >= 1.0f) break;
    }
    late.push_back(static_cast<double>(endAt - busyEnd) / 1e6);
  }
  bench::printFigure(name + ": end after the busy wait's instant", late, "ms");
  bench::printFigure(name + ": CPU of the process", cpu, "% of a core");
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--program" && i + 1 < argc) {
      options.programs.emplace_back(argv[++i]);
    } else if (arg == "--rounds" && i + 1 < argc) {
      options.rounds = std::stoi(argv[++i]);
    } else if (arg == "--cycles" && i + 1 < argc) {
      options.cycles = std::stoi(argv[++i]);
    } else if (arg == "--only-cycles") {
      options.onlyCycles = true;
    } else {
      std::fprintf(stderr,
                   "usage: cycle_bench [--program PATH]... [--rounds N] [--cycles N] [--only-cycles]\n");
      return 2;
    }
  }
  if (options.programs.empty()) options.programs.emplace_back(MKQ_PROGRAM);
  // The pause in this process first, as an ordinary thread does it.
  if (!options.onlyCycles) {
    pauseFigures(20, PauseStart::now, "pause in process, 20 cycles");
    pauseFigures(5, PauseStart::justBeforeMidnight, "pause in process starting 0.5 s before midnight");
  }
  if (!bench::stampAheadOfClients())
    std::printf("(not allowed a real-time priority: instants on both sides may be taken late)\n");
  comparisonFigures(options);
  if (!options.onlyCycles) waitingFigures(options.programs.front());
  return 0;
}
