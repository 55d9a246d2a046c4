// A plan on many units at once, measured: `807qmk --plan` on 32 simulated
// units of one decade-sim against the same plan on one unit alone. Figures
// only, nothing asserted:
//   - each unit's pause (acknowledgement to query, from the log): it stays on
//     the one-second rule of the time of day with 32 units as with one;
//   - the program's CPU (all its threads, from the kernel's accounting of the
//     ended process) per unit and step, alone and with 32, and their ratio;
//   - threads and descriptors (/proc/PID/task, /proc/PID/fd, sampled while
//     every unit runs): what one unit more costs, and the fixed part;
//   - cross-talk: every unit gets a setpoint offset of its own (unit K reads
//     K counts off), and each unit's frames and replies in the log are
//     compared, in order, with what its own simulated unit traced;
//   - the pause with 64 units storing every step in a results store, a
//     SQLite file and a PostgreSQL server of the benchmark's own: the
//     store's writer is a thread of its own, so the pause stays on the
//     one-second rule; and the steps stored of those logged.
// The runs get data and state directories of their own: nothing goes into
// the user's store. The 1- and 32-unit runs store nothing (--results none),
// so that their figures are the plan run's alone.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "decade_unit.h"
#include "figures.h"
#include "process_figures.h"
#include "records/results_db.h"
#include "records/results_store.h"
#include "support/postgres_server.h"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kUnits = 32;
constexpr int kStoringUnits = 64;
constexpr int kRuns = 3;  // of each size, for medians on a noisy machine

// Five setpoints, each a move the motor settles from in a second or two; the
// tolerance takes every unit's own offset.
const char* const kPlan =
    "name = \"units-bench\"\n"
    "[defaults]\n"
    "tolerance = 40\n"
    "settle_timeout_ms = 10000\n"
    "query_interval_ms = 200\n"
    "on_fail = \"continue\"\n"
    "[[step]]\n"
    "sweep = { from = 100, to = 500, step = 100 }\n";
constexpr int kSteps = 5;

pid_t spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
  pid_t pid = fork();
  if (pid == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    dup2(in, STDIN_FILENO);
    dup2(o, STDOUT_FILENO);
    dup2(e, STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

std::vector<std::string> linesOf(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string bytesOfHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

struct RunFigures {
  double cpuSeconds = 0;
  double threads = 0;
  double descriptors = 0;
  std::vector<double> pausesMs;     // every step of every unit
  std::vector<double> unitPauseMs;  // each unit's median
  int steps = 0;                    // run, of all units
  int passed = 0;
  int crossTalk = 0;   // frames or replies that are not the unit's own
  int offsetsOff = 0;  // steps not settled at their unit's own offset
};

RunFigures runOn(int units, const std::string& dir, const std::string& results = "none") {
  RunFigures figures;
  const std::string plan = dir + "/plan.toml";
  std::ofstream(plan) << kPlan;
  // The simulated units, each with an offset of its own, traced by unit.
  std::vector<std::string> simArgs = {MKQ_SIM, "--units", std::to_string(units), "--trace"};
  for (int unit = 1; unit <= units; ++unit)
    simArgs.insert(simArgs.end(), {"--unit", std::to_string(unit) + ":--offset=" + std::to_string(unit)});
  const std::string places = dir + "/places.txt", simTrace = dir + "/sim-trace.txt";
  pid_t sim = spawn(simArgs, places, simTrace);
  std::vector<std::string> devices;
  for (int tries = 0; tries < 500 && static_cast<int>(devices.size()) < units; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    devices = linesOf(places);
  }
  if (static_cast<int>(devices.size()) != units) {
    std::fprintf(stderr, "units_bench: decade-sim gave %zu devices, not %d\n", devices.size(), units);
    kill(sim, SIGTERM);
    waitpid(sim, nullptr, 0);
    return figures;
  }
  const std::string log = dir + "/log.jsonl";
  std::filesystem::remove(log);
  std::vector<std::string> args = {MKQ_PROGRAM, "--plan", plan, "--log", log, "--results", results};
  args.insert(args.end(), devices.begin(), devices.end());
  pid_t program = spawn(args, dir + "/out.txt", dir + "/err.txt");

  // Threads and descriptors once every unit is in its first step's pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  figures.threads = bench::threadCount(program);
  figures.descriptors = static_cast<double>(bench::descriptorTargets(program).size());
  int status = 0;
  rusage used{};
  wait4(program, &status, 0, &used);
  figures.cpuSeconds = static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
                       static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
  kill(sim, SIGTERM);
  waitpid(sim, nullptr, 0);

  // What each simulated unit saw and answered, in order, step by step: the
  // setpoint frame, its answer, then each query and its reply.
  std::map<int, std::vector<std::vector<std::string>>> simSaw;
  for (const std::string& line : linesOf(simTrace)) {
    // "decade-sim: unit 3: frame  ...", or without the unit where it serves one.
    const std::string prefix = "decade-sim: ";
    if (line.rfind(prefix, 0) != 0) continue;
    std::string what = line.substr(prefix.size());
    int unit = 1;
    if (what.rfind("unit ", 0) == 0) {
      const std::size_t colon = what.find(": ");
      if (colon == std::string::npos) continue;
      unit = std::atoi(what.c_str() + 5);
      what = what.substr(colon + 2);
    }
    if (what.rfind("frame  ", 0) != 0 && what.rfind("answer ", 0) != 0) continue;
    auto& steps = simSaw[unit];
    if (what.find("pw") != std::string::npos || steps.empty()) steps.emplace_back();
    steps.back().push_back(what);
  }
  // And the same from the log, unit by unit. A step's record keeps the
  // first reading, each change and the last, and counts the others: the
  // queries are compared by their number, the replies as they change.
  std::map<int, std::vector<std::vector<std::string>>> logSaw;
  std::map<int, std::vector<double>> pauses;
  const std::string query = "frame  " + decade_sim::describeBytes(
                                            "\x04"
                                            "00pr\x05");
  for (const std::string& line : linesOf(log)) {
    Json object = Json::parse(line, nullptr, false);
    if (object.is_discarded() || object.value("record", "") != "step") continue;
    const int unit = units == 1 ? 1 : object.value("unit", 0);
    ++figures.steps;
    figures.passed += object.value("verdict", "") == "pass";
    if (object["pause_ms"].is_number()) pauses[unit].push_back(object["pause_ms"].get<double>());
    // Settled where its own unit settles, its offset off the setpoint.
    figures.offsetsOff += !(object["deviation"].is_number() && object["deviation"].get<int>() == unit);
    const std::string setpointFrame =
        "\x04"
        "00pw\x02" +
        bytesOfHex(object["setpoint_hex"]) + "\x03";
    std::vector<std::string> saw = {
        "frame  " + decade_sim::describeBytes(setpointFrame),
        "answer " + decade_sim::describeBytes(bytesOfHex(object["ack_byte_hex"]))};
    const std::size_t queries = object["readings"].size() + object.value("readings_omitted", 0u);
    saw.insert(saw.end(), queries, query);
    for (const Json& reading : object["readings"]) {
      const std::string reply = "answer " + decade_sim::describeBytes(bytesOfHex(reading["reply_hex"]));
      if (saw.back() != reply) saw.push_back(reply);
    }
    logSaw[unit].push_back(std::move(saw));
  }
  // The simulator's side of a step in the same form: its queries, then its
  // replies as they changed.
  auto asLogged = [&](const std::vector<std::string>& step) {
    std::vector<std::string> queries, replies;
    for (std::size_t i = 0; i < step.size(); ++i) {
      if (i < 2)
        queries.push_back(step[i]);
      else if (step[i] == query)
        queries.push_back(step[i]);
      else if (replies.empty() || replies.back() != step[i])
        replies.push_back(step[i]);
    }
    for (const std::string& reply : replies)
      if (queries.back() != reply) queries.push_back(reply);
    return queries;
  };
  for (int unit = 1; unit <= units; ++unit) {
    const auto& mine = logSaw[unit];
    const auto& its = simSaw[unit];
    for (std::size_t i = 0; i < std::max(mine.size(), its.size()); ++i)
      figures.crossTalk += i >= mine.size() || i >= its.size() || mine[i] != asLogged(its[i]);
    for (double pause : pauses[unit]) figures.pausesMs.push_back(pause);
    figures.unitPauseMs.push_back(bench::median(pauses[unit]));
  }
  return figures;
}

// The steps a store holds.
double stepsStored(const std::string& results) {
  double steps = -1;
  try {
    mkq::results::ResultsStore store(mkq::results::resultsTargetOf(results),
                                     mkq::results::ResultsStore::Access::read, "bench");
    store.db().query("SELECT COUNT(*) FROM step", {},
                     [&steps](const mkq::results::DbRow& row) { steps = mkq::results::realOf(row[0]); });
  } catch (const mkq::results::StoreError& error) {
    std::fprintf(stderr, "units_bench: %s\n", error.what());
  }
  return steps;
}

// How many of `pauses` are longer than the one second.
int overASecond(const std::vector<double>& pauses) {
  int over = 0;
  for (double pause : pauses) over += pause > 1000 ? 1 : 0;
  return over;
}

// 64 units storing every step into `results`, run after run beside 64 that
// store nothing: each step's pause, the pauses past the second, and the
// steps stored of those logged.
void measureStoring(const std::string& engine, const std::string& results, const std::string& dir) {
  std::vector<double> pauses, alone;
  double logged = 0;
  for (int run = 0; run < kRuns; ++run) {
    RunFigures storing = runOn(kStoringUnits, dir, results);
    pauses.insert(pauses.end(), storing.pausesMs.begin(), storing.pausesMs.end());
    logged += storing.steps;
    RunFigures none = runOn(kStoringUnits, dir);
    alone.insert(alone.end(), none.pausesMs.begin(), none.pausesMs.end());
  }
  bench::printTarget("units: pause, each step of 64 units storing (" + engine + ")",
                     bench::Figure::of(pauses, "ms"), bench::Goal::between(990, 1000, "ms"),
                     bench::Reference{"64 units storing nothing", alone, ""});
  const auto [shortest, longest] = std::minmax_element(pauses.begin(), pauses.end());
  const auto [shortestAlone, longestAlone] = std::minmax_element(alone.begin(), alone.end());
  std::printf(
      "units: pause of 64 units, shortest and longest, storing (%s) / storing nothing: %.3f..%.3f / "
      "%.3f..%.3f ms; past 1000 ms: %d of %zu / %d of %zu\n",
      engine.c_str(), *shortest, *longest, *shortestAlone, *longestAlone, overASecond(pauses), pauses.size(),
      overASecond(alone), alone.size());
  std::printf("units: steps stored of those logged, 64 units, %d runs (%s): %.0f of %.0f\n", kRuns,
              engine.c_str(), stepsStored(results), logged);
  std::fflush(stdout);
}

int measureAndPrint() {
  char dir[] = "/tmp/807qmk-units-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  std::vector<double> aloneCpu, benchCpu, alonePauses, benchPauses, unitMedians;
  std::vector<double> threads1, threadsN, fds1, fdsN;
  int crossTalk = 0, offsetsOff = 0, stepsShort = 0;
  for (int run = 0; run < kRuns; ++run) {
    for (int units : {1, kUnits}) {
      RunFigures figures = runOn(units, dir);
      const double unitSteps = figures.steps > 0 ? figures.steps : 1;
      (units == 1 ? aloneCpu : benchCpu).push_back(figures.cpuSeconds * 1e3 / unitSteps);
      auto& pauses = units == 1 ? alonePauses : benchPauses;
      pauses.insert(pauses.end(), figures.pausesMs.begin(), figures.pausesMs.end());
      if (units != 1)
        unitMedians.insert(unitMedians.end(), figures.unitPauseMs.begin(), figures.unitPauseMs.end());
      (units == 1 ? threads1 : threadsN).push_back(figures.threads);
      (units == 1 ? fds1 : fdsN).push_back(figures.descriptors);
      crossTalk += figures.crossTalk;
      offsetsOff += figures.offsetsOff;
      stepsShort += units * kSteps - figures.passed;
    }
  }
  std::filesystem::remove_all(dir);

  bench::printFigure("units: pause, one unit alone", alonePauses, "ms");
  bench::printFigure("units: pause, each step of 32 units", benchPauses, "ms");
  bench::printFigure("units: pause, each unit's median of 32", unitMedians, "ms");
  bench::printFigure("units: CPU per unit-step, one unit alone", aloneCpu, "ms");
  // The goal: a unit among 32 costs at most 1.2 times what it costs alone.
  bench::printTarget("units: CPU per unit-step, 32 units", bench::Figure::of(benchCpu, "ms"),
                     bench::Goal::withinTimes(1.2), bench::Reference{"one unit alone", aloneCpu, ""});
  const double perUnitThreads = (bench::median(threadsN) - bench::median(threads1)) / (kUnits - 1);
  const double perUnitFds = (bench::median(fdsN) - bench::median(fds1)) / (kUnits - 1);
  std::printf("units: threads, one unit alone / 32 units: %.0f / %.0f (%.2f per unit more)\n",
              bench::median(threads1), bench::median(threadsN), perUnitThreads);
  std::printf("units: descriptors, one unit alone / 32 units: %.0f / %.0f (%.2f per unit more)\n",
              bench::median(fds1), bench::median(fdsN), perUnitFds);
  std::printf("units: frames or replies not a unit's own (cross-talk), %d runs: %d\n", 2 * kRuns, crossTalk);
  std::printf("units: steps not settled at their own unit's offset: %d\n", offsetsOff);
  std::printf("units: steps that did not pass: %d\n", stepsShort);
  std::fflush(stdout);

  char storing[] = "/tmp/807qmk-units-store-XXXXXX";
  if (mkdtemp(storing) == nullptr) return 1;
  measureStoring("SQLite", std::string(storing) + "/results.db", storing);
  mkq::testing::PostgresServer server;
  if (server.unavailable().empty())
    measureStoring("PostgreSQL", server.connection(), storing);
  else
    std::printf("units: pause, each step of 64 units storing (PostgreSQL): not measured (%s)\n",
                server.unavailable().c_str());
  std::filesystem::remove_all(storing);
  return 0;
}

}  // namespace

int main() {
  // Data and state directories of the benchmark's own for every run it
  // starts, gone with it.
  char home[] = "/tmp/807qmk-units-home-XXXXXX";
  if (mkdtemp(home) == nullptr) return 1;
  setenv("XDG_DATA_HOME", (std::string(home) + "/data").c_str(), 1);
  setenv("XDG_STATE_HOME", (std::string(home) + "/state").c_str(), 1);
  struct Gone {
    std::string dir;
    ~Gone() { std::filesystem::remove_all(dir); }
  } gone{home};
  try {
    return measureAndPrint();
  } catch (const std::exception& failed) {
    std::fprintf(stderr, "units_bench: %s\n", failed.what());
    return 1;
  }
}
