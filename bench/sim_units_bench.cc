// What decade-sim costs per unit when it serves many: the CPU of the sim (all
// its threads) per unit-cycle, with every unit given a setpoint and queried
// once a second as the program does, for one unit alone and for 32 in one
// process, and the query-to-ETX time that shows each unit still keeps the
// pace of its line. The units' seconds are spread over the second, as units
// started by hand would be.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "figures.h"
#include "process_figures.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kWarmUpSeconds = 2;
constexpr int kMeasuredSeconds = 10;
constexpr char kEtx = 0x03;
constexpr char kAck = 0x06;
const std::string kQuery = "\00400pr\005\r";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The scheduler's run time of every thread of the process.
double cpuSeconds(pid_t pid) {
  double total = 0;
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream schedstat(task.path() / "schedstat");
    long long runNs = 0;
    if (schedstat >> runNs) total += static_cast<double>(runNs) / 1e9;
  }
  return total;
}

// decade-sim serving `units` units until it is ended; its first lines of
// output are where they are.
class Sim {
 public:
  explicit Sim(int units) {
    int out[2];
    if (pipe(out) != 0) std::perror("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      const std::string count = std::to_string(units);
      execl(MKQ_SIM, MKQ_SIM, "--units", count.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (static_cast<int>(places_.size()) < units && ::read(out[0], &c, 1) == 1) {
      if (c != '\n') {
        line += c;
      } else {
        places_.push_back(line);
        line.clear();
      }
    }
    ::close(out[0]);
  }
  ~Sim() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;
  pid_t pid() const { return pid_; }
  const std::vector<std::string>& places() const { return places_; }

 private:
  pid_t pid_ = -1;
  std::vector<std::string> places_;
};

// One unit's client: a setpoint, its ACK, then a query and its reply, once
// a second from its own start on.
struct UnitClient {
  enum class Step { idle, ack, reply };
  int fd = -1;
  Step step = Step::idle;
  Clock::time_point nextCycle;
  Clock::time_point queried;
  std::string got;
  int setpoint = 0;
};

std::string setpointFrame(int value) {
  char frame[32];
  std::snprintf(frame, sizeof frame, "\00400pw\002%06d\003\r", value);
  return frame;
}

struct Figures {
  std::vector<double> cpuPerUnitCycleUs;  // one sample per second
  std::vector<double> queryToEtxMs;
  double threads = 0;
  double descriptors = 0;
};

Figures measure(int units) {
  Sim sim(units);
  Figures figures;
  if (static_cast<int>(sim.places().size()) != units) {
    std::fprintf(stderr, "sim_units_bench: decade-sim gave %zu devices, not %d\n", sim.places().size(),
                 units);
    return figures;
  }
  std::vector<UnitClient> clients(static_cast<std::size_t>(units));
  const Clock::time_point start = Clock::now() + milliseconds(100);
  for (int i = 0; i < units; ++i) {
    UnitClient& client = clients[static_cast<std::size_t>(i)];
    client.fd = ::open(sim.places()[static_cast<std::size_t>(i)].c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios mode{};
    tcgetattr(client.fd, &mode);
    cfmakeraw(&mode);
    cfsetspeed(&mode, B9600);
    tcsetattr(client.fd, TCSANOW, &mode);
    client.nextCycle =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1) * i / units);
  }
  figures.threads = bench::threadCount(sim.pid());
  figures.descriptors = static_cast<double>(bench::descriptorTargets(sim.pid()).size());

  const Clock::time_point measureFrom = start + std::chrono::seconds(kWarmUpSeconds);
  const Clock::time_point end = measureFrom + std::chrono::seconds(kMeasuredSeconds);
  Clock::time_point sampleAt = measureFrom;
  double cpuAtSample = 0;
  int cyclesSinceSample = 0;
  bool sampling = false;
  std::vector<pollfd> fds(clients.size());
  while (Clock::now() < end) {
    const Clock::time_point now = Clock::now();
    if (now >= sampleAt) {
      const double cpu = cpuSeconds(sim.pid());
      if (sampling && cyclesSinceSample > 0)
        figures.cpuPerUnitCycleUs.push_back((cpu - cpuAtSample) * 1e6 / cyclesSinceSample);
      sampling = true;
      cpuAtSample = cpu;
      cyclesSinceSample = 0;
      sampleAt += std::chrono::seconds(1);
    }
    Clock::time_point wake = sampleAt;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      UnitClient& client = clients[i];
      if (client.step == UnitClient::Step::idle && now >= client.nextCycle) {
        client.setpoint = (client.setpoint + 137) % 1000;
        const std::string frame = setpointFrame(client.setpoint);
        [[maybe_unused]] auto ignored = ::write(client.fd, frame.data(), frame.size());
        client.step = UnitClient::Step::ack;
        client.got.clear();
        client.nextCycle += std::chrono::seconds(1);
      }
      if (client.step == UnitClient::Step::idle && client.nextCycle < wake) wake = client.nextCycle;
      fds[i] = {client.fd, POLLIN, 0};
    }
    const auto wait = std::chrono::ceil<milliseconds>(wake - Clock::now()).count();
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, wait))) <= 0) continue;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      UnitClient& client = clients[i];
      char buffer[256];
      const ssize_t n = ::read(client.fd, buffer, sizeof buffer);
      if (n <= 0) continue;
      client.got.append(buffer, static_cast<std::size_t>(n));
      if (client.step == UnitClient::Step::ack && client.got.find(kAck) != std::string::npos) {
        client.got.clear();
        client.queried = Clock::now();
        [[maybe_unused]] auto ignored = ::write(client.fd, kQuery.data(), kQuery.size());
        client.step = UnitClient::Step::reply;
      } else if (client.step == UnitClient::Step::reply && client.got.find(kEtx) != std::string::npos) {
        const Clock::time_point done = Clock::now();
        if (done >= measureFrom) {
          figures.queryToEtxMs.push_back(seconds(done - client.queried) * 1000);
          ++cyclesSinceSample;
        }
        client.step = UnitClient::Step::idle;
      }
    }
  }
  for (const UnitClient& client : clients) ::close(client.fd);
  return figures;
}

}  // namespace

int main() {
  const Figures alone = measure(1);
  const Figures many = measure(32);
  bench::printFigure("sim CPU per unit-cycle, 1 unit", alone.cpuPerUnitCycleUs, "us");
  bench::printFigure("sim CPU per unit-cycle, 32 units", many.cpuPerUnitCycleUs, "us");
  const double one = bench::median(alone.cpuPerUnitCycleUs);
  if (one > 0)
    std::printf("sim CPU per unit-cycle, 32 units over 1 unit: %.3g x\n",
                bench::median(many.cpuPerUnitCycleUs) / one);
  bench::printFigure("sim query to ETX at 960 bytes/s, 1 unit", alone.queryToEtxMs, "ms");
  bench::printFigure("sim query to ETX at 960 bytes/s, 32 units", many.queryToEtxMs, "ms");
  bench::printFigure("sim threads, 32 units", {many.threads}, "threads");
  // Standard input, output and error and the signals' pipe are the sim's own.
  bench::printFigure("sim descriptors, 32 units", {many.descriptors}, "descriptors");
  return 0;
}
