// How long a plan's step takes beyond what the unit itself needs: the
// acceptance plan (doc/plans/acceptance.toml) run by `807qmk --plan` on one
// simulated unit and on 32 at once, at the line's own pace. Figures only,
// nothing asserted.
//
// What the unit needs of a step, from the acknowledgement on: the pause or
// its motor's travel to rest, whichever is longer (the simulator's own model
// of its motor tells the travel), then the stable_ms window in which the
// reading must stand, and one query with its reply. The rest is detection
// overhead: the wait for the next query after the motor has stopped, the
// scheduler's wake-ups, the lines of 32 units. The goal is at most one query
// interval and 25 ms at the median.
//
// Beside it, today's rule on the same readings: the step ends at the second
// of two equal readings in a row, one query interval after the one that
// first showed the resting reading, and needs neither the window nor its
// wait. Its overhead is taken against its own need (the pause or the travel,
// and one query), so that the two say how closely each rule follows the
// unit; the step times show what the window costs.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "decade_unit.h"
#include "figures.h"

namespace {

using Json = nlohmann::json;

constexpr int kManyUnits = 32;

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

// The simulated unit's motor on a clock of its own: how long each setpoint
// takes it to come to rest, from where the one before left it.
class MotorModel {
 public:
  MotorModel() : unit_({}, [this] { return now_; }) {}

  double travelMs(const std::string& setpoint) {
    unit_.feed(
        "\x04"
        "00pw\x02" +
        setpoint + "\x03\r");
    double ms = 0;
    while (unit_.reading() != unit_.restingPoint()) {
      now_ += std::chrono::milliseconds(1);
      ms += 1;
    }
    return ms;
  }

 private:
  std::chrono::steady_clock::time_point now_{};
  decade_sim::DecadeUnit unit_;
};

struct StepFigures {
  std::vector<double> overheadMs, todaysOverheadMs;  // beyond what the unit needs
  std::vector<double> stepMs, todaysStepMs;          // from the acknowledgement to the verdict
  int steps = 0, passed = 0;
};

// One step of the log: its figures under the rule that ran it, and those
// today's rule would have had on the same readings.
void addStep(const Json& step, MotorModel& motor, StepFigures& figures) {
  const double travel = motor.travelMs(bytesOfHex(step["setpoint_hex"].get<std::string>()));
  ++figures.steps;
  figures.passed += step["verdict"] == "pass";
  if (!step["pause_ms"].is_number() || !step["reply_ms"].is_number()) return;
  const double pause = step["pause_ms"].get<double>();
  const double query = step["reply_ms"].get<double>();
  const double sinceAck = step["step_ms"].get<double>() - step["ack_ms"].get<double>();
  const Json& readings = step["readings"];
  const bool settled = step["reason"] == "within-tolerance" || step["reason"] == "out-of-tolerance";
  if (!settled || readings.empty()) {
    // A refusal: the pause and the one query, under either rule.
    figures.overheadMs.push_back(sinceAck - (pause + query));
    figures.todaysOverheadMs.push_back(sinceAck - (pause + query));
    figures.stepMs.push_back(sinceAck);
    figures.todaysStepMs.push_back(sinceAck);
    return;
  }
  const double stable = step["stable_ms"].get<double>();
  const double interval = step["query_interval_ms"].get<double>();
  figures.overheadMs.push_back(sinceAck - (std::max(pause, travel) + stable + query));
  figures.stepMs.push_back(sinceAck);
  // The reading that first showed where the unit came to rest: the first of
  // the last ones that are the same (the record keeps each change).
  std::size_t first = readings.size() - 1;
  while (first > 0 && readings[first - 1]["reading_hex"] == readings.back()["reading_hex"]) --first;
  const double todays = readings[first]["ms"].get<double>() + interval;
  figures.todaysOverheadMs.push_back(todays - (std::max(pause, travel) + query));
  figures.todaysStepMs.push_back(todays);
}

StepFigures runOn(int units, const std::string& dir) {
  StepFigures figures;
  std::vector<std::string> simArgs = {MKQ_SIM, "--units", std::to_string(units)};
  const std::string places = dir + "/places.txt";
  pid_t sim = spawn(simArgs, places, dir + "/sim-err.txt");
  std::vector<std::string> devices;
  for (int tries = 0; tries < 500 && static_cast<int>(devices.size()) < units; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    devices = linesOf(places);
  }
  if (static_cast<int>(devices.size()) != units) {
    std::fprintf(stderr, "settle_bench: decade-sim gave %zu devices, not %d\n", devices.size(), units);
    kill(sim, SIGTERM);
    waitpid(sim, nullptr, 0);
    return figures;
  }
  const std::string log = dir + "/log.jsonl";
  std::filesystem::remove(log);
  std::vector<std::string> args = {MKQ_PROGRAM, "--plan", MKQ_PLAN, "--log", log};
  args.insert(args.end(), devices.begin(), devices.end());
  pid_t program = spawn(args, dir + "/out.txt", dir + "/err.txt");
  waitpid(program, nullptr, 0);
  kill(sim, SIGTERM);
  waitpid(sim, nullptr, 0);

  std::map<int, MotorModel> motors;  // each unit's, in the order of its steps
  for (const std::string& line : linesOf(log)) {
    Json object = Json::parse(line, nullptr, false);
    if (object.is_discarded() || object.value("record", "") != "step") continue;
    addStep(object, motors[units == 1 ? 1 : object.value("unit", 0)], figures);
  }
  return figures;
}

int measureAndPrint() {
  char dir[] = "/tmp/807qmk-settle-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const double interval = 200;  // the acceptance plan's query_interval_ms
  for (int units : {1, kManyUnits}) {
    const StepFigures figures = runOn(units, dir);
    const std::string of = units == 1 ? "one unit" : std::to_string(units) + " units";
    bench::printFigure("settle: step from the acknowledgement, " + of, figures.stepMs, "ms");
    bench::printFigure("settle: step from the acknowledgement, " + of + ", today's rule",
                       figures.todaysStepMs, "ms");
    bench::printTarget("settle: detection overhead per step, " + of,
                       bench::Figure::of(figures.overheadMs, "ms"), bench::Goal::atMost(interval + 25, "ms"),
                       bench::Reference{"today's rule on the same readings", figures.todaysOverheadMs, ""});
    std::printf("settle: steps of %s: %d, passed %d\n", of.c_str(), figures.steps, figures.passed);
    std::fflush(stdout);
  }
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace

int main() {
  try {
    return measureAndPrint();
  } catch (const std::exception& failed) {
    std::fprintf(stderr, "settle_bench: %s\n", failed.what());
    return 1;
  }
}
