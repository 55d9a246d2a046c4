// Whole-program figures: 807qmk and a minimal reference client, run in
// turns against the same unit on a pseudo-terminal that paces its bytes at
// the line's 960 bytes per second, and the pause measured in process.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <time.h>
#include <unistd.h>

#include "cycle/time_of_day.h"
#include "figures.h"
#include "support/harness.h"

namespace {

using Clock = std::chrono::steady_clock;
using e2e::ProgramRun;
using e2e::UnitPort;

constexpr double kBytesPerSecond = 960.0;
const std::string kReply = "\00200000042 Z\003";
const std::string kShownReading = "000042 \r\n";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double ms(Clock::duration d) { return seconds(d) * 1000.0; }

// Sends the bytes as the line would carry them: one every 1/960 s.
void sendPaced(UnitPort& unit, const std::string& bytes) {
  auto next = Clock::now();
  for (char byte : bytes) {
    std::this_thread::sleep_until(next);
    unit.send(std::string(1, byte));
    next += std::chrono::microseconds(static_cast<long>(1e6 / kBytesPerSecond));
  }
}

// CPU seconds all threads of the process have used, from the scheduler's
// own nanosecond counts (the clock ticks of /proc/PID/stat are too coarse to
// show a waiting program at all).
double cpuSeconds(pid_t pid) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  double total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream schedstat(task.path() / "schedstat");
    unsigned long long runNs = 0;
    if (schedstat >> runNs) total += static_cast<double>(runNs) / 1e9;
  }
  return total;
}

// A field of /proc/PID/io or /proc/PID/status, whole process.
double procField(pid_t pid, const char* file, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, field.size(), field) == 0) return std::stod(line.substr(field.size()));
  return 0;
}

// Read and write system calls of all threads so far: what the kernel counts
// for every process, no tracer needed.
double systemCalls(pid_t pid) { return procField(pid, "io", "syscr:") + procField(pid, "io", "syscw:"); }

double cpuShareOver(pid_t pid, double windowSeconds) {
  double before = cpuSeconds(pid);
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(windowSeconds));
  return (cpuSeconds(pid) - before) / seconds(Clock::now() - start) * 100.0;
}

std::string setpointOf(int cycle) { return std::to_string(1000 + 37 * cycle); }

std::string setpointFrameOf(int cycle) {
  std::string setpoint = setpointOf(cycle);
  if (setpoint.size() < 6) setpoint = std::string(6 - setpoint.size(), '0') + setpoint;
  return "\00400pw\002" + setpoint + "\x03\r";
}

struct CycleFigures {
  std::vector<double> wall, cpu, cpuOutsidePause, pauseCpuShare, calls, shownToFrame, etxToShown, peakMb;
};

// One run of `program` over `cycles` setpoints, each typed ahead together
// with the end-of-cycle key while the cycle before pauses. A cycle counts
// from one setpoint frame on the line to the next.
void runCycles(const char* program, int cycles, CycleFigures& figures) {
  UnitPort unit;
  ProgramRun run({unit.path()}, program);
  run.type(setpointOf(0) + "\r");
  std::size_t searchFrom = 0;
  Clock::time_point previousFrame, shownAt;
  double previousCpu = 0, previousCalls = 0, pauseCpu = 0;
  for (int i = 0; i < cycles; ++i) {
    std::string frame = unit.readLine();
    auto frameAt = Clock::now();
    double cpu = cpuSeconds(run.pid());
    double calls = systemCalls(run.pid());
    if (frame != setpointFrameOf(i)) {
      std::fprintf(stderr, "%s: cycle %d sent %s\n", program, i, e2e::hex(frame).c_str());
      break;
    }
    if (i > 0) {
      figures.wall.push_back(seconds(frameAt - previousFrame));
      figures.cpu.push_back((cpu - previousCpu) * 1000.0);
      figures.cpuOutsidePause.push_back((cpu - previousCpu - pauseCpu) * 1000.0);
      figures.calls.push_back(calls - previousCalls);
      figures.shownToFrame.push_back(ms(frameAt - shownAt) * 1000.0);
    }
    previousFrame = frameAt;
    previousCpu = cpu;
    previousCalls = calls;

    sendPaced(unit, "\x06");
    auto ackAt = Clock::now();
    double cpuAtAck = cpuSeconds(run.pid());
    run.type(i + 1 < cycles ? "x" + setpointOf(i + 1) + "\r" : "x\r");
    unit.readLine();  // the query
    auto queryAt = Clock::now();
    pauseCpu = cpuSeconds(run.pid()) - cpuAtAck;
    figures.pauseCpuShare.push_back(pauseCpu / seconds(queryAt - ackAt) * 100.0);
    // Taken while the client still runs: the last reply lets it end.
    if (i + 1 == cycles) figures.peakMb.push_back(procField(run.pid(), "status", "VmHWM:") / 1024.0);

    sendPaced(unit, kReply);
    auto etxAt = Clock::now();
    std::size_t at;
    while ((at = run.output().find(kShownReading, searchFrom)) == std::string::npos)
      std::this_thread::yield();
    shownAt = Clock::now();
    searchFrom = at + 1;
    figures.etxToShown.push_back(ms(shownAt - etxAt));
  }
  run.wait();
}

// Exec to the first byte on standard output.
double startUpMs(const char* program) {
  UnitPort unit;
  auto launched = Clock::now();
  ProgramRun run({unit.path()}, program);
  while (run.output().empty()) std::this_thread::yield();
  double taken = ms(Clock::now() - launched);
  run.type("\r");
  run.wait();
  return taken;
}

void comparisonFigures(int runs, int cycles) {
  CycleFigures program, reference;
  std::vector<double> programStart, referenceStart;
  for (int i = 0; i < 20; ++i) {
    programStart.push_back(startUpMs(MKQ_PROGRAM));
    referenceStart.push_back(startUpMs(MKQ_REFERENCE));
  }
  for (int i = 0; i < runs; ++i) {
    runCycles(MKQ_PROGRAM, cycles, program);
    runCycles(MKQ_REFERENCE, cycles, reference);
  }
  bench::printComparison("wall time per cycle", program.wall, reference.wall, "s");
  bench::printComparison("CPU per cycle, all threads", program.cpu, reference.cpu, "ms");
  bench::printComparison("CPU per cycle outside the pause", program.cpuOutsidePause,
                         reference.cpuOutsidePause, "ms");
  bench::printComparison("CPU during the pause", program.pauseCpuShare, reference.pauseCpuShare,
                         "% of a core");
  bench::printComparison("read and write system calls per cycle", program.calls, reference.calls, "");
  bench::printComparison("reading on standard output to the next setpoint frame", program.shownToFrame,
                         reference.shownToFrame, "us");
  bench::printComparison("reply ETX to reading on standard output", program.etxToShown, reference.etxToShown,
                         "ms");
  bench::printComparison("start-up: exec to first output byte", programStart, referenceStart, "ms");
  bench::printComparison("peak resident memory of a run", program.peakMb, reference.peakMb, "MB");
}

// CPU of the program while it waits at the prompt and while it waits for a
// reply, three seconds each.
void waitingFigures() {
  UnitPort unit;
  ProgramRun run({unit.path()});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  double prompt = cpuShareOver(run.pid(), 3.0);
  run.type("42\r");
  unit.readLine();
  sendPaced(unit, "\x06");
  unit.readLine();
  double reply = cpuShareOver(run.pid(), 3.0);
  sendPaced(unit, kReply);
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

int main() {
  pauseFigures(20, PauseStart::now, "pause in process, 20 cycles");
  pauseFigures(5, PauseStart::justBeforeMidnight, "pause in process starting 0.5 s before midnight");
  comparisonFigures(2, 21);
  waitingFigures();
  return 0;
}
