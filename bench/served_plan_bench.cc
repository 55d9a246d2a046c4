// The live page of a whole bench, measured: `807qmk --plan --serve` on 64
// units of one decade-sim, with 8 viewers on the loopback reading the
// event stream, and the same bench with none. Figures only:
//   - from a step's verdict (its start in the log's object plus its
//     duration) to the step's event at a viewer, over every step at every
//     viewer: the 99th percentile of each run, its median and worst;
//   - the program's CPU (all its threads, from the kernel's accounting of
//     the ended process) with 8 viewers and with none; and the CPU one
//     viewer costs, from the threads that outlive the units (the program's
//     own and the server's, read while the page lingers), whose difference
//     with and without viewers is the viewers' alone;
//   - the units' pauses with 8 viewers, which no viewer may move.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "event_stream.h"
#include "figures.h"
#include "process_figures.h"
#include "support/http_peer.h"
#include "support/served_plan.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kUnits = 64;
constexpr int kViewers = 8;
constexpr int kRuns = 3;
// Ten steps; with the fast motor each is at rest on its first queries and
// judged once its reading has stood for stable_ms.
const char* const kPlan =
    "name = \"served-bench\"\n"
    "[defaults]\n"
    "tolerance = 2\n"
    "stable_ms = 100\n"
    "settle_timeout_ms = 1200\n"
    "query_interval_ms = 50\n"
    "on_fail = \"continue\"\n"
    "[[step]]\n"
    "sweep = { from = 100, to = 1000, step = 100 }\n";

long long wallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double childrenCpuSeconds() {
  rusage used{};
  getrusage(RUSAGE_CHILDREN, &used);
  return static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
         static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
}

// "2027-01-03T16:55:08.025+01:00" as nanoseconds since the epoch; 0 for
// anything else.
long long isoTimeNs(const std::string& text) {
  std::tm when{};
  int ms = 0, offsetHours = 0, offsetMinutes = 0;
  char sign = '+';
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%d%c%d:%d", &when.tm_year, &when.tm_mon, &when.tm_mday,
                  &when.tm_hour, &when.tm_min, &when.tm_sec, &ms, &sign, &offsetHours, &offsetMinutes) != 10)
    return 0;
  when.tm_year -= 1900;
  when.tm_mon -= 1;
  long long seconds = timegm(&when);
  const long long offset = offsetHours * 3600LL + offsetMinutes * 60LL;
  seconds += sign == '-' ? offset : -offset;
  return seconds * 1'000'000'000LL + ms * 1'000'000LL;
}

double percentile(std::vector<double> samples, double share) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1,
                          static_cast<std::size_t>(share * static_cast<double>(samples.size())))];
}

struct RunFigures {
  double cpuSeconds = 0;
  double lingeringCpuSeconds = 0;  // of the threads alive once the units are done
  double seconds = 0;
  std::vector<double> latenciesMs;  // every step at every viewer
  std::size_t steps = 0;            // in the log
  std::vector<double> pausesMs;
};

RunFigures runWith(int viewers, const std::string& dir) {
  RunFigures figures;
  e2e::SimulatedUnits units(kUnits, {"--motor-ms", "5"});
  if (static_cast<int>(units.devices().size()) != kUnits) {
    std::fprintf(stderr, "served_plan_bench: decade-sim gave %zu devices, not %d\n", units.devices().size(),
                 kUnits);
    return figures;
  }
  const std::string plan = dir + "/plan.toml", log = dir + "/log.jsonl";
  std::ofstream(plan) << kPlan;
  std::filesystem::remove(log);
  std::vector<std::string> args = {"--serve-viewers", "16", "--serve-linger", "60",
                                   "--plan",          plan, "--log",          log};
  args.insert(args.end(), units.devices().begin(), units.devices().end());
  const double cpuBefore = childrenCpuSeconds();
  const Clock::time_point start = Clock::now();
  e2e::ServedRun run(args);
  if (run.port() == 0) {
    std::fprintf(stderr, "served_plan_bench: the page was not served:\n%s", run.program().output().c_str());
    return figures;
  }

  std::vector<mkq::testing::HttpPeer> peers;
  for (int i = 0; i < viewers; ++i) {
    auto peer = mkq::testing::HttpPeer::connectTo(run.port());
    if (!peer) break;
    peer->send(mkq::testing::requestOf("GET", "/events", run.host()));
    peers.push_back(std::move(*peer));
  }
  std::vector<std::vector<bench::ArrivedEvent>> arrived(peers.size());
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < peers.size(); ++i)
    readers.emplace_back(
        [&, i] { arrived[i] = bench::readEvents(peers[i].fd(), peers[i].received(), wallNs); });
  if (run.program().waitForOutput("the live page stays at", 120'000)) {
    figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figures.lingeringCpuSeconds = bench::cpuSeconds(run.pid());
  }
  kill(run.pid(), SIGINT);
  run.program().wait(120'000);
  figures.cpuSeconds = childrenCpuSeconds() - cpuBefore;
  for (std::thread& reader : readers) reader.join();

  for (const auto& events : arrived)
    for (const bench::ArrivedEvent& event : events) {
      const nlohmann::json object = nlohmann::json::parse(event.data, nullptr, false);
      if (!object.is_object() || object.value("record", "") != "step") continue;
      const long long verdictNs =
          isoTimeNs(object.value("time", "")) + static_cast<long long>(object.value("step_ms", 0.0) * 1e6);
      figures.latenciesMs.push_back(static_cast<double>(event.arrivedNs - verdictNs) / 1e6);
    }
  std::ifstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
    if (!object.is_object() || object.value("record", "") != "step") continue;
    ++figures.steps;
    if (object["pause_ms"].is_number()) figures.pausesMs.push_back(object["pause_ms"].get<double>());
  }
  return figures;
}

}  // namespace

int main() {
  try {
    char dir[] = "/tmp/807qmk-served-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    std::vector<double> p99, p50, worst, delivered, cpuWith, cpuWithout, perViewer, pauses;
    for (int round = 0; round < kRuns; ++round) {
      const RunFigures alone = runWith(0, dir);
      const RunFigures watched = runWith(kViewers, dir);
      if (watched.steps == 0 || alone.seconds == 0) continue;
      p99.push_back(percentile(watched.latenciesMs, 0.99));
      p50.push_back(percentile(watched.latenciesMs, 0.5));
      worst.push_back(percentile(watched.latenciesMs, 1.0));
      delivered.push_back(100.0 * static_cast<double>(watched.latenciesMs.size()) /
                          static_cast<double>(kViewers * watched.steps));
      cpuWithout.push_back(100 * alone.cpuSeconds / alone.seconds);
      cpuWith.push_back(100 * watched.cpuSeconds / watched.seconds);
      perViewer.push_back(100 * (watched.lingeringCpuSeconds - alone.lingeringCpuSeconds) / kViewers /
                          watched.seconds);
      pauses.insert(pauses.end(), watched.pausesMs.begin(), watched.pausesMs.end());
    }
    std::filesystem::remove_all(dir);
    std::printf("live page, whole program: %d units of decade-sim, 10 steps each, %d viewers, %d runs\n",
                kUnits, kViewers, kRuns);
    bench::printTarget("live page, whole program: a step's verdict to its event at a viewer, 99th percentile",
                       bench::Figure::of(p99, "ms"), bench::Goal::atMost(100, "ms"),
                       bench::Reference{"reference", {}, "none"});
    bench::printFigure("live page, whole program: a step's verdict to its event at a viewer, median", p50,
                       "ms");
    bench::printFigure("live page, whole program: a step's verdict to its event at a viewer, worst", worst,
                       "ms");
    bench::printFigure("live page, whole program: steps that reached every viewer", delivered, "%");
    bench::printFigure("live page, whole program: the program's CPU, no viewer", cpuWithout, "% of a core");
    bench::printFigure("live page, whole program: the program's CPU, 8 viewers", cpuWith, "% of a core");
    bench::printFigure("live page, whole program: CPU one viewer costs", perViewer, "% of a core");
    bench::printFigure("live page, whole program: the units' pauses with 8 viewers", pauses, "ms");
    return p99.empty() ? 1 : 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "served_plan_bench: %s\n", error.what());
    return 1;
  }
}
