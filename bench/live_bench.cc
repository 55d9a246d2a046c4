// The live page's server under a bench of 64 units, measured: a process of
// its own serves the page and publishes the log objects of 64 units (each
// unit a step every 250 ms, its objects with their readings, spread evenly),
// while 8 viewers on the loopback read the event stream. Figures only:
//   - from publish() to the event's arrival at a viewer, over every event at
//     every viewer: the 99th percentile of each run, its median and worst;
//   - the server process's CPU with 8 viewers and with none (the
//     publishing itself the same in both), and so the CPU one viewer costs;
//   - how far the server process's resident memory grew meanwhile.
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "event_stream.h"
#include "figures.h"
#include "records/live_server.h"
#include "support/http_peer.h"
#include "support/live_bench_objects.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kUnits = 64;
constexpr int kViewers = 8;
constexpr int kRuns = 3;
constexpr auto kStepEvery = std::chrono::milliseconds(250);  // each unit's
constexpr auto kPublishing = std::chrono::seconds(5);
// The field each object carries its moment of publishing in.
constexpr const char* kSentField = "bench_sent_ns";

long long nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double processCpuSeconds() {
  timespec cpu{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
  return static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9;
}

long residentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

struct ServerFigures {
  double cpuSeconds = 0;  // from the first object published to the last one taken
  long grownKb = 0;       // resident memory over the same time
  std::uint64_t published = 0;
  std::uint64_t dropped = 0;
};

// The server's process: its port to the parent, then, once told to go,
// the bench's objects at their pace; its figures at the end.
[[noreturn]] void serve(int toParent, int fromParent) {
  auto server = mkq::live::LiveServer::start("127.0.0.1", 0);
  const std::string& url = server->url();
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  if (write(toParent, &port, sizeof port) != sizeof port) _exit(1);
  mkq::testing::LiveBench bench(kUnits, 1000);
  std::vector<nlohmann::json> objects;
  const auto count = static_cast<int>(kPublishing / kStepEvery) * kUnits;
  for (int unit = 1; unit <= kUnits; ++unit) objects.push_back(nlohmann::json::parse(bench.start(unit)));
  for (int i = 0; static_cast<int>(objects.size()) < count + kUnits; ++i)
    objects.push_back(nlohmann::json::parse(bench.step(i % kUnits + 1, i / kUnits + 1, i % 5 - 2, "pass")));
  char go = 0;
  if (read(fromParent, &go, 1) != 1) _exit(1);

  const double cpuBefore = processCpuSeconds();
  const long residentBefore = residentKb();
  const Clock::time_point start = Clock::now();
  const auto spacing = kStepEvery / kUnits;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    std::this_thread::sleep_until(start + spacing * static_cast<int>(i));
    objects[i][kSentField] = nowNs();
    server->publish(objects[i].dump());
  }
  while (server->figures().published < objects.size())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ServerFigures figures{processCpuSeconds() - cpuBefore, residentKb() - residentBefore,
                        server->figures().published, server->figures().viewersDropped};
  server->finish(std::chrono::milliseconds(0));
  if (write(toParent, &figures, sizeof figures) != sizeof figures) _exit(1);
  _exit(0);
}

// One viewer: reads its stream to the end and keeps, of each event that
// carries its moment of publishing, the time to its arrival here.
void view(mkq::testing::HttpPeer& peer, std::vector<double>& latenciesMs) {
  const std::string needle = std::string("\"") + kSentField + "\":";
  for (const bench::ArrivedEvent& event : bench::readEvents(peer.fd(), peer.received(), nowNs)) {
    const std::size_t at = event.data.find(needle);
    if (at == std::string::npos) continue;
    latenciesMs.push_back(
        static_cast<double>(event.arrivedNs - std::atoll(event.data.c_str() + at + needle.size())) / 1e6);
  }
}

double percentile(std::vector<double> samples, double share) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1,
                          static_cast<std::size_t>(share * static_cast<double>(samples.size())))];
}

struct RunFigures {
  ServerFigures server;
  std::vector<double> latenciesMs;
};

RunFigures runWith(int viewers) {
  int up[2], down[2];
  if (pipe(up) != 0 || pipe(down) != 0) std::exit(1);
  const pid_t child = fork();
  if (child == 0) {
    close(up[0]);
    close(down[1]);
    serve(up[1], down[0]);
  }
  close(up[1]);
  close(down[0]);
  std::uint16_t port = 0;
  if (read(up[0], &port, sizeof port) != sizeof port) std::exit(1);
  const std::string host = "127.0.0.1:" + std::to_string(port);

  std::vector<mkq::testing::HttpPeer> peers;
  for (int i = 0; i < viewers; ++i) {
    auto peer = mkq::testing::HttpPeer::connectTo(port);
    if (!peer) std::exit(1);
    peer->send(mkq::testing::requestOf("GET", "/events", host));
    peer->readUntil("event: state", std::chrono::seconds(10));
    peers.push_back(std::move(*peer));
  }
  RunFigures run;
  std::vector<std::vector<double>> each(static_cast<std::size_t>(viewers));
  std::vector<std::thread> readers;
  for (int i = 0; i < viewers; ++i)
    readers.emplace_back(
        [&, i] { view(peers[static_cast<std::size_t>(i)], each[static_cast<std::size_t>(i)]); });
  const char go = 1;
  if (write(down[1], &go, 1) != 1) std::exit(1);
  if (read(up[0], &run.server, sizeof run.server) != sizeof run.server) std::exit(1);
  for (std::thread& reader : readers) reader.join();
  waitpid(child, nullptr, 0);
  close(up[0]);
  close(down[1]);
  for (const auto& latencies : each)
    run.latenciesMs.insert(run.latenciesMs.end(), latencies.begin(), latencies.end());
  return run;
}

}  // namespace

int main() {
  try {
    std::vector<double> p99, p50, worst, cpuWith, cpuWithout, perViewer, perEvent, grownMb, delivered;
    const double seconds = std::chrono::duration<double>(kPublishing).count();
    for (int round = 0; round < kRuns; ++round) {
      RunFigures alone = runWith(0);
      RunFigures watched = runWith(kViewers);
      p99.push_back(percentile(watched.latenciesMs, 0.99));
      p50.push_back(percentile(watched.latenciesMs, 0.5));
      worst.push_back(percentile(watched.latenciesMs, 1.0));
      cpuWithout.push_back(100 * alone.server.cpuSeconds / seconds);
      cpuWith.push_back(100 * watched.server.cpuSeconds / seconds);
      const double viewerCpu = (watched.server.cpuSeconds - alone.server.cpuSeconds) / kViewers;
      perViewer.push_back(100 * viewerCpu / seconds);
      perEvent.push_back(1e6 * viewerCpu / static_cast<double>(watched.server.published));
      grownMb.push_back(static_cast<double>(watched.server.grownKb) / 1024);
      delivered.push_back(100.0 * static_cast<double>(watched.latenciesMs.size()) /
                          static_cast<double>(kViewers * watched.server.published));
    }
    std::printf("live page: %d units, a step each every %lld ms, %d viewers, %d runs of %.0f s\n", kUnits,
                static_cast<long long>(kStepEvery.count()), kViewers, kRuns, seconds);
    bench::printTarget("live page: publish to the event at a viewer, 99th percentile",
                       bench::Figure::of(p99, "ms"), bench::Goal::atMost(100, "ms"),
                       bench::Reference{"reference", {}, "none"});
    bench::printFigure("live page: publish to the event at a viewer, median", p50, "ms");
    bench::printFigure("live page: publish to the event at a viewer, worst", worst, "ms");
    bench::printFigure("live page: events that reached every viewer", delivered, "%");
    bench::printFigure("live page: server's CPU, no viewer", cpuWithout, "% of a core");
    bench::printFigure("live page: server's CPU, 8 viewers", cpuWith, "% of a core");
    bench::printFigure("live page: CPU one viewer costs", perViewer, "% of a core");
    bench::printFigure("live page: CPU one viewer costs per event", perEvent, "us");
    bench::printFigure("live page: server's resident memory grown while publishing, 8 viewers", grownMb,
                       "MB");
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "live_bench: %s\n", error.what());
    return 1;
  }
}
