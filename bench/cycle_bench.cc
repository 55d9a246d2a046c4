// Whole-program figures: the real 807qmk against a unit on a pseudo-terminal
// that paces its bytes at the line's 960 bytes per second.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cycle/time_of_day.h"
#include "figures.h"
#include "harness.h"

namespace {

using Clock = std::chrono::steady_clock;
using e2e::ProgramRun;
using e2e::UnitPort;

constexpr double kBytesPerSecond = 960.0;
const std::string kReply = "\x02" "00" "000042" " " "Z" "\x03";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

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
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream schedstat(task.path() / "schedstat");
    unsigned long long runNs = 0;
    if (schedstat >> runNs) total += static_cast<double>(runNs) / 1e9;
  }
  return total;
}

double cpuShareOver(pid_t pid, double windowSeconds) {
  double before = cpuSeconds(pid);
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(windowSeconds));
  return (cpuSeconds(pid) - before) / seconds(Clock::now() - start) * 100.0;
}

void cycleFigures(int cycles) {
  UnitPort unit;
  ProgramRun run({unit.path()});
  std::vector<double> pause, overhead, latency, promptCpu, replyCpu;
  for (int i = 0; i < cycles; ++i) {
    std::size_t shown = run.output().size();
    auto typed = Clock::now();
    run.type("42\r");
    unit.readLine();
    auto acked = Clock::now();
    sendPaced(unit, "\x06");
    unit.readLine();
    auto queried = Clock::now();
    pause.push_back(seconds(queried - acked));
    if (i == cycles - 1) replyCpu.push_back(cpuShareOver(run.pid(), 3.0));
    auto replying = Clock::now();
    sendPaced(unit, kReply);
    auto etx = Clock::now();
    while (run.output().find("000042 \r\n", shown) == std::string::npos)
      std::this_thread::yield();
    auto done = Clock::now();
    latency.push_back(seconds(done - etx) * 1000.0);
    // What is left of a cycle once the pause and the unit's time on the line
    // are taken away: the program's own work and its hand-overs.
    if (i != cycles - 1)
      overhead.push_back((seconds(done - typed) - pause.back() - seconds(etx - replying)) * 1000.0);
    run.type("x");  // the end-of-cycle key: not a space, so the next cycle begins
    if (i == cycles - 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      promptCpu.push_back(cpuShareOver(run.pid(), 3.0));
    }
  }
  run.type("\r");
  run.wait();
  bench::printFigure("pause length (program, cycles=" + std::to_string(cycles) + ")", pause, "s");
  bench::printFigure("cycle overhead beyond pause and line time", overhead, "ms");
  bench::printFigure("reply ETX to reading on standard output", latency, "ms");
  bench::printFigure("CPU while waiting at the prompt (3 s)", promptCpu, "% of a core");
  bench::printFigure("CPU while waiting for a reply (3 s)", replyCpu, "% of a core");
}

// The pause in-process on the real clock, normally and across midnight (the
// clock shifted so that the pause starts 0.5 s before it).
void pauseFigures(int runs) {
  std::vector<double> normal, midnight;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    mkq::pauseFor(1.0f, mkq::systemClock());
    normal.push_back(seconds(Clock::now() - start));
    mkq::TimeOfDayClock shifted = mkq::systemClock();
    float offset = mkq::kSecondsPerDay - 0.5f - mkq::timeOfDay();
    shifted.timeOfDayAt = [offset](mkq::WallTime at) {
      float t = mkq::systemClock().timeOfDayAt(at) + offset;
      return t >= mkq::kSecondsPerDay ? t - mkq::kSecondsPerDay : (t < 0 ? t + mkq::kSecondsPerDay : t);
    };
    start = Clock::now();
    mkq::pauseFor(1.0f, shifted);
    midnight.push_back(seconds(Clock::now() - start));
  }
  bench::printFigure("pause length (in process)", normal, "s");
  bench::printFigure("pause length starting 0.5 s before midnight", midnight, "s");
}

// Exec to the first byte on standard output, and the peak resident memory.
void startFigures(int runs) {
  std::vector<double> start, peak;
  for (int i = 0; i < runs; ++i) {
    UnitPort unit;
    auto launched = Clock::now();
    ProgramRun run({unit.path()});
    while (run.output().empty()) std::this_thread::yield();
    start.push_back(seconds(Clock::now() - launched) * 1000.0);
    run.type("\r");
    run.wait();
  }
  for (int i = 0; i < 3; ++i) {
    UnitPort unit;
    pid_t pid = fork();
    if (pid == 0) {
      int in[2];
      if (pipe(in) != 0) _exit(1);
      if (write(in[1], "1\r", 2) != 2) _exit(1);
      close(in[1]);
      dup2(in[0], 0);
      freopen("/dev/null", "w", stdout);
      setsid();
      execl(MKQ_PROGRAM, MKQ_PROGRAM, unit.path().c_str(), nullptr);
      _exit(127);
    }
    unit.readLine();
    unit.send("\x06");
    unit.readLine();
    unit.send(kReply);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    peak.push_back(static_cast<double>(usage.ru_maxrss) / 1024.0);
  }
  bench::printFigure("start-up: exec to first output byte", start, "ms");
  bench::printFigure("peak resident memory of a run", peak, "MB");
}

}  // namespace

int main() {
  pauseFigures(10);
  startFigures(20);
  cycleFigures(10);
  return 0;
}
