// Figures of the serial channel on a pseudo-terminal: CPU while a receive
// waits, the time from a byte's arrival to receiveByte returning it, and the
// rate at which the background takes bytes in while the program's thread is
// busy.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "figure_reporter.h"
#include "serial/serial_channel.h"
#include "serial/termios_port.h"
#include "support/counting_port.h"
#include "support/serial_pty.h"
#include "support/simulated_port.h"

namespace mkq::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kOptions = "COM1:9600,n,8,1,RS";

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The whole process's CPU, in percent of a core, while receiveByte waits for
// the byte that `sendLater` sends three seconds on.
double cpuWhileAReceiveWaits(SerialChannel& channel, const std::function<void()>& sendLater) {
  channel.open(kOptions);
  std::thread unit([&] {
    std::this_thread::sleep_for(3s);
    sendLater();
  });
  double cpuBefore = cpuSeconds();
  Clock::time_point start = Clock::now();
  benchmark::DoNotOptimize(channel.receiveByte());
  double percent = 100.0 * (cpuSeconds() - cpuBefore) / secondsSince(start);
  unit.join();
  return percent;
}

void receiveWaitCpu(benchmark::State& state) {
  for (auto _ : state) {
    testing::SerialPty pty;
    SerialChannel channel(pty.device());
    state.counters["figure"] = cpuWhileAReceiveWaits(channel, [&] { pty.send("x"); });
  }
}

// The same on a port with modem lines, which the channel looks at only while
// something depends on them (bytes to send, a wait for DSR or the drain).
void receiveWaitCpuWithModemLines(benchmark::State& state) {
  for (auto _ : state) {
    ChannelClock clock;
    SimulatedPort port(clock);
    SerialChannel channel(port, clock);
    state.counters["figure"] = cpuWhileAReceiveWaits(channel, [&] { port.receive("x"); });
  }
}

// From writing a byte into the device to receiveByte returning it, median of
// 2000 bytes.
void receiveLatency(benchmark::State& state) {
  for (auto _ : state) {
    testing::SerialPty pty;
    SerialChannel channel(pty.device());
    channel.open(kOptions);
    std::vector<double> micros;
    for (int i = 0; i < 2000; ++i) {
      Clock::time_point start = Clock::now();
      pty.send("a");
      benchmark::DoNotOptimize(channel.receiveByte());
      micros.push_back(secondsSince(start) * 1e6);
    }
    std::nth_element(micros.begin(), micros.begin() + micros.size() / 2, micros.end());
    state.counters["figure"] = micros[micros.size() / 2];
  }
}

// Bursts of 500 bytes taken into the receive queue while the program's
// thread busy-waits for them without receiving.
void intakeWhileBusy(benchmark::State& state) {
  constexpr std::size_t kBurst = 500;
  const std::string burst(kBurst, 'b');
  for (auto _ : state) {
    testing::SerialPty pty;
    TermiosPort device(pty.device());
    CountingPort port(device);
    SerialChannel channel(port, ChannelClock());
    channel.open(kOptions);
    double busySeconds = 0;
    for (int round = 0; round < 200; ++round) {
      Clock::time_point start = Clock::now();
      pty.send(burst);
      while (port.bytesRead() < (round + 1) * kBurst) {
      }
      busySeconds += secondsSince(start);
      for (std::size_t i = 0; i < kBurst; ++i) benchmark::DoNotOptimize(channel.receiveByte());
    }
    state.counters["figure"] = 200 * kBurst / busySeconds;
  }
}

}  // namespace
}  // namespace mkq::bench

BENCHMARK(mkq::bench::receiveWaitCpu)->Name("receive_wait_cpu")->Iterations(1)->Repetitions(3);
BENCHMARK(mkq::bench::receiveWaitCpuWithModemLines)
    ->Name("receive_wait_cpu_modem_lines")
    ->Iterations(1)
    ->Repetitions(3);
BENCHMARK(mkq::bench::receiveLatency)->Name("receive_latency")->Iterations(1)->Repetitions(5);
BENCHMARK(mkq::bench::intakeWhileBusy)->Name("intake_while_busy")->Iterations(1)->Repetitions(5);

int main(int argc, char** argv) {
  mkq::bench::setUnit("receive_wait_cpu", "% of a core");
  mkq::bench::setUnit("receive_wait_cpu_modem_lines", "% of a core");
  mkq::bench::setUnit("receive_latency", "us");
  mkq::bench::setUnit("intake_while_busy", "bytes/s");
  return mkq::bench::runAll(argc, argv);
}
