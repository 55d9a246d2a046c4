#include "records/cycle_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/cycle_log_format.h"
#include "records/log_text.h"
#include "support/log_samples.h"

namespace mkq {
namespace {

using Json = nlohmann::json;
using namespace std::string_literals;

using testing::bytesOf;
using testing::kIsoTime;
using testing::sampleCycle;
using testing::sampleStep;

// getline drops the newline, so an entry can go straight to the JSON parser. A path that cannot be
// opened gives an empty list, not an error.
std::vector<std::string> linesOf(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The process id keeps test processes that run in parallel apart. Tests within one process share
// the path, so TearDown has to delete it: open appends, and leftover lines would upset the counts.
class CycleLogFileTest : public ::testing::Test {
 protected:
  std::string path_ = ::testing::TempDir() + "cycle_log_test_" + std::to_string(::getpid()) + ".jsonl";
  void TearDown() override { std::remove(path_.c_str()); }
};

TEST_F(CycleLogFileTest, AppendsOneLinePerObjectAndOnlyTheFirstEndCounts) {
  { std::ofstream(path_) << "{\"earlier\":true}\n"; }
  auto log = CycleLog::open(path_);
  ASSERT_TRUE(log);
  log->started("/dev/pts/1", "0.1.0");
  log->cycle(sampleCycle());
  log->cycle(sampleCycle());
  log->ended(RunEnd{RunEnding::interruption, 0, {}});
  log->ended(RunEnd{RunEnding::normal, 0, {}});
  writeSignalEndNow(SIGTERM);  // the run has ended: a late signal adds nothing
  EXPECT_EQ(log->finish(), "");

  std::vector<std::string> lines = linesOf(path_);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "{\"earlier\":true}");
  std::vector<std::string> records;
  for (std::size_t i = 1; i < lines.size(); ++i) records.push_back(Json::parse(lines[i])["record"]);
  EXPECT_EQ(records, (std::vector<std::string>{"start", "cycle", "cycle", "end"}));
  Json end = Json::parse(lines[4]);
  EXPECT_EQ(end["end"], "break");
  EXPECT_EQ(end["cycles"], 2);
  EXPECT_EQ(end["run"], Json::parse(lines[1])["run"]);
}

TEST_F(CycleLogFileTest, ASignalWritesItsEndAtOnce) {
  auto log = CycleLog::open(path_);
  ASSERT_TRUE(log);
  log->started("/dev/pts/1", "0.1.0");
  log->cycle(sampleCycle());
  writeSignalEndNow(SIGHUP);
  log->ended(RunEnd{RunEnding::normal, 0, {}});
  EXPECT_EQ(log->finish(), "");

  std::vector<Json> ends;
  std::string run;
  for (const std::string& line : linesOf(path_)) {
    Json object = Json::parse(line);  // the handler's line parses like the others
    if (object["record"] == "start") run = object["run"];
    if (object["record"] == "end") ends.push_back(object);
  }
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["end"], "signal");
  EXPECT_EQ(ends[0]["signal"], SIGHUP);
  EXPECT_EQ(ends[0]["signal_name"], "SIGHUP");
  EXPECT_EQ(ends[0]["cycles"], 1);
  EXPECT_EQ(ends[0]["run"], run);
  std::string time = ends[0]["time"];
  EXPECT_TRUE(std::regex_match(time, kIsoTime)) << time;
  EXPECT_EQ(time.substr(0, 15), isoTime(std::chrono::system_clock::now()).substr(0, 15));
}

// A signal that comes while lines still wait in the queue: its end comes
// after all of them, as the signal came after them.
TEST_F(CycleLogFileTest, ASignalsEndComesAfterEveryLineQueuedBeforeIt) {
  auto log = CycleLog::open(path_);
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->started("/dev/pts/1", "0.1.0"));
  constexpr int kCycles = 300;  // far more than the writer takes before the signal
  for (int i = 0; i < kCycles; ++i) log->cycle(sampleCycle());
  writeSignalEndNow(SIGTERM);
  log->cycle(sampleCycle());  // after the signal: not taken
  EXPECT_EQ(log->finish(), "");

  std::vector<std::string> records;
  for (const std::string& line : linesOf(path_)) records.push_back(Json::parse(line)["record"]);
  ASSERT_EQ(records.size(), kCycles + 2u);
  EXPECT_EQ(records.front(), "start");
  EXPECT_EQ(std::count(records.begin(), records.end(), "cycle"), kCycles);
  EXPECT_EQ(records.back(), "end");
  EXPECT_EQ(Json::parse(linesOf(path_).back())["cycles"], kCycles);
}

// Every signal that ends a run is named, the real-time ones from SIGRTMIN.
TEST_F(CycleLogFileTest, EverySignalIsNamedInTheEnd) {
  // SIGRTMIN and SIGRTMAX can be calls into the C library instead of constants, so the last name
  // is worked out at run time: with 34 and 64 it is SIGRTMIN+30.
  const std::pair<int, std::string> signals[] = {
      {SIGTERM, "SIGTERM"},
      {SIGUSR1, "SIGUSR1"},
      {SIGALRM, "SIGALRM"},
      {SIGXCPU, "SIGXCPU"},
      {SIGXFSZ, "SIGXFSZ"},
      {SIGVTALRM, "SIGVTALRM"},
      {SIGRTMIN, "SIGRTMIN"},
      {SIGRTMIN + 3, "SIGRTMIN+3"},
      {SIGRTMAX, "SIGRTMIN+" + std::to_string(SIGRTMAX - SIGRTMIN)},
  };
  for (const auto& [signal, name] : signals) {
    // A run ends only once, so each signal gets a new log, and the removal keeps the previous
    // pass's lines out of it.
    std::remove(path_.c_str());
    auto log = CycleLog::open(path_);
    ASSERT_TRUE(log);
    log->started("/dev/pts/1", "0.1.0");
    writeSignalEndNow(signal);
    log->finish();
    Json end = Json::parse(linesOf(path_).back());
    EXPECT_EQ(end["signal"], signal);
    EXPECT_EQ(end["signal_name"], name);
  }
}

// A plan on several units: each unit's records a run of its own, every
// object of it naming the unit, its device and the bench they share; the
// units' threads write at once.
// "3f1c9a0e-5b7d-4e21-9c4a-0d2e8f6b1a77": a random (version 4) UUID, lowercase.
bool isUuid(const std::string& text) {
  if (text.size() != 36 || text[14] != '4' || std::string("89ab").find(text[19]) == std::string::npos)
    return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : std::string("0123456789abcdef").find(text[i]) == std::string::npos)
      return false;
  }
  return true;
}

TEST_F(CycleLogFileTest, EachUnitOfSeveralIsARunOfItsOwnThatEveryObjectNames) {
  const std::vector<std::string> devices = {"/dev/pts/1", "rfc2217://[::1]:4001", "/dev/odd\xFF"};
  auto log = CycleLog::open(path_);
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->startedUnits("1.2.3", PlanStart{"bench", "b.toml", std::string(64, 'b'), 3, {}}, devices));
  std::vector<std::thread> units;
  for (std::size_t unit = 0; unit < devices.size(); ++unit) {
    units.emplace_back([&log, unit] {
      for (int step = 1; step <= 3; ++step) {
        StepRecord record = sampleStep();
        record.step.number = step;
        record.setpoint = std::to_string(unit);  // which unit wrote it
        log->step(unit, record);
      }
      log->endedPlan(unit, PlanEnd{Verdict::pass, 3, 3, std::nullopt, 0, {}});
    });
  }
  for (std::thread& unit : units) unit.join();
  EXPECT_EQ(log->finish(), "");

  std::vector<Json> objects;
  for (const std::string& line : linesOf(path_)) objects.push_back(Json::parse(line));
  ASSERT_EQ(objects.size(), 3u * 5u);
  std::vector<std::string> runs;
  for (std::size_t unit = 0; unit < devices.size(); ++unit) {
    // The start records first, in the order of the units.
    const Json& start = objects[unit];
    EXPECT_EQ(start["record"], "start");
    EXPECT_EQ(start["format"], cycle_log::kIdentityFormat);
    EXPECT_EQ(start["unit"], unit + 1);
    EXPECT_EQ(start["seq"], 1);
    runs.push_back(start["run"]);
    EXPECT_TRUE(isUuid(runs.back())) << runs.back();
  }
  EXPECT_TRUE(isUuid(log->benchName())) << log->benchName();
  std::sort(runs.begin(), runs.end());
  EXPECT_EQ(std::unique(runs.begin(), runs.end()), runs.end()) << "a run name each";
  std::vector<int> steps(devices.size()), ends(devices.size());
  for (const Json& object : objects) {
    ASSERT_TRUE(object.contains("unit")) << object;
    std::size_t unit = object["unit"].get<std::size_t>() - 1;
    ASSERT_LT(unit, devices.size());
    EXPECT_EQ(object["run"], objects[unit]["run"]) << object;
    EXPECT_EQ(object["device"], objects[unit]["device"]) << object;
    EXPECT_EQ(bytesOf(object["device_hex"]), devices[unit]) << object;
    EXPECT_EQ(object["bench"], log->benchName()) << object;
    if (object["record"] == "step") {
      EXPECT_EQ(object["setpoint"], std::to_string(unit)) << "a step in its own unit's run";
      EXPECT_EQ(object["step"], ++steps[unit]) << "each unit's steps in their order";
      EXPECT_EQ(object["seq"], 1 + steps[unit]) << "numbered after the start, run by run";
    }
    if (object["record"] == "end") {
      ++ends[unit];
      EXPECT_EQ(object["seq"], 5) << "the end is the last";
    }
  }
  EXPECT_EQ(steps, std::vector<int>(devices.size(), 3));
  EXPECT_EQ(ends, std::vector<int>(devices.size(), 1));

  // A plan's run on one unit alone names none of it: its log stays as it was.
  auto now = std::chrono::system_clock::now();
  PlanStart alone{"alone", "a.toml", std::string(64, 'a'), 1, {}};
  for (const std::string& line :
       {LogLines::planStartLine("9-7", now, "/dev/pts/2", "1.2.3", alone),
        LogLines::stepLine("9-7", sampleStep()), LogLines::planEndLine("9-7", now, PlanEnd{})}) {
    Json object = Json::parse(line);
    EXPECT_FALSE(object.contains("unit")) << line;
    EXPECT_FALSE(object.contains("bench")) << line;
  }
}

// A signal that ends a run of several units: an end for every unit's run
// that has none yet, each naming its unit, as a plan's end does.
TEST_F(CycleLogFileTest, ASignalEndsEveryUnitsRunThatHasNotEndedYet) {
  const std::vector<std::string> devices = {"/dev/pts/1", "/dev/pts/2", "/dev/pts/3"};
  auto log = CycleLog::open(path_);
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->startedUnits("1.2.3", PlanStart{"bench", "b.toml", std::string(64, 'b'), 5, {}}, devices));
  log->step(1, sampleStep());
  log->step(1, sampleStep());
  // A step run again is one step, however many attempts its records have.
  StepRecord retried = sampleStep();
  retried.retried = true;
  log->step(2, retried);
  log->step(2, sampleStep());
  log->endedPlan(0, PlanEnd{Verdict::fail, 5, 5, std::nullopt, 0, {}});
  writeSignalEndNow(SIGTERM);
  log->endedPlan(1, PlanEnd{});  // after the signal: its end is written
  EXPECT_EQ(log->finish(), "");

  std::vector<Json> ends;
  for (const std::string& line : linesOf(path_)) {
    Json object = Json::parse(line);
    if (object["record"] == "end") ends.push_back(object);
  }
  ASSERT_EQ(ends.size(), 3u);
  EXPECT_EQ(ends[0]["unit"], 1);
  EXPECT_EQ(ends[0]["verdict"], "fail");
  const int stepsRun[] = {0, 2, 1};
  const int stepRecords[] = {0, 2, 2};  // one per attempt
  for (std::size_t unit = 1; unit < devices.size(); ++unit) {
    const Json& end = ends[unit];
    EXPECT_EQ(end["unit"], unit + 1) << end;
    EXPECT_EQ(end["device"], devices[unit]) << end;
    EXPECT_EQ(end["bench"], log->benchName()) << end;
    EXPECT_EQ(end["run"], log->runName(unit)) << end;
    EXPECT_EQ(end["end"], "signal") << end;
    EXPECT_EQ(end["signal_name"], "SIGTERM") << end;
    EXPECT_EQ(end["verdict"], "aborted") << end;
    EXPECT_EQ(end["steps"], stepsRun[unit]) << end;
    EXPECT_EQ(end["planned"], 5) << end;
    EXPECT_EQ(end["seq"], stepRecords[unit] + 2) << "after its start and every attempt's record: " << end;
    EXPECT_FALSE(end.contains("cycles")) << "a plan's end counts steps";
  }

  // A plan's run on one unit: the same end, naming no unit.
  std::remove(path_.c_str());
  log = CycleLog::open(path_);
  ASSERT_TRUE(log);
  ASSERT_TRUE(
      log->startedPlan("/dev/pts/1", "1.2.3", PlanStart{"alone", "a.toml", std::string(64, 'a'), 4, {}}));
  log->step(sampleStep());
  writeSignalEndNow(SIGINT);
  EXPECT_EQ(log->finish(), "");
  Json end = Json::parse(linesOf(path_).back());
  EXPECT_EQ(end["end"], "signal");
  EXPECT_EQ(end["verdict"], "aborted");
  EXPECT_EQ(end["steps"], 1);
  EXPECT_EQ(end["planned"], 4);
  EXPECT_FALSE(end.contains("unit"));
  EXPECT_FALSE(end.contains("bench"));
}

// The address space this process has mapped now, as ulimit -v counts it.
std::size_t mappedBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) * 1024;
  return 0;
}

// Memory runs short (the address space limited, as by ulimit -v) for a
// step's line, which the JSON library makes many times its size on the
// writer's thread: the line is not made and the log is given up with the
// reason, the lines before it kept; the program is never ended by it.
TEST_F(CycleLogFileTest, AShortageForALineGivesTheLogUpAndNeverEndsTheProgram) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer cannot run within a limit of address space";
#endif
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    StepRecord record = sampleStep();
    record.readings.assign(60000, record.readings.front());  // a long step's, some 80 MB as a tree
    auto log = CycleLog::open(path_);
    constexpr std::size_t kRoom = std::size_t{48} << 20;
    const rlimit limit{mappedBytes() + kRoom, RLIM_INFINITY};
    if (!log || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(10);
    log->startedPlan("/dev/pts/1", "1.2.3", PlanStart{"long", "l.toml", std::string(64, 'a'), 1, {}});
    log->step(record);
    log->endedPlan(PlanEnd{Verdict::fail, 1, 1, std::nullopt, 0, {}});
    const std::string givenUp = log->finish();
    ::write(report[1], givenUp.data(), givenUp.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string givenUp;
  char block[256];
  for (ssize_t got; (got = ::read(report[0], block, sizeof block)) > 0;)
    givenUp.append(block, static_cast<std::size_t>(got));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(givenUp, "no memory was left for a line");
  std::vector<std::string> lines = linesOf(path_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Json::parse(lines[0])["record"], "start");
}

TEST(CycleLogTest, AFullDiskGivesTheLogUpAndSaysWhy) {
  auto log = CycleLog::open("/dev/full");
  ASSERT_TRUE(log);
  log->started("/dev/pts/1", "0.1.0");
  for (int i = 0; i < 3; ++i) log->cycle(sampleCycle());
  log->ended(RunEnd{});
  EXPECT_EQ(log->finish(), "No space left on device");
}

TEST(CycleLogTest, AFileThatCannotBeOpenedGivesNoLog) {
  EXPECT_EQ(CycleLog::open("/nonexistent-dir/log.jsonl"), nullptr);
  // A null log carries no reason of its own, so open has to leave errno as the failed open set it.
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace mkq
