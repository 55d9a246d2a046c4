// What a plan's run keeps of each attempt at a step, as the screen, the log
// and the JUnit file show it: a step run again after a failure, the plan's
// limits where the port cannot even be had, and a unit that never settles
// keeping the log's lines and the program's memory the same size however
// long it is given.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/harness.h"
#include "support/patience.h"
#include "support/plan_scratch.h"
#include "support/text_files.h"

namespace e2e {
namespace {

using Json = nlohmann::json;
using mkq::testing::contentOf;

std::vector<Json> objectsOf(const std::string& path) {
  std::vector<Json> objects;
  std::istringstream lines(contentOf(path));
  for (std::string line; std::getline(lines, line);) objects.push_back(Json::parse(line));
  return objects;
}

std::vector<Json> stepsOf(const std::vector<Json>& objects) {
  std::vector<Json> steps;
  for (const Json& object : objects)
    if (object["record"] == "step") steps.push_back(object);
  return steps;
}

class PlanAttemptsTest : public ::testing::Test {
 protected:
  PlanScratch scratch_;
};

// The first cycle's replies carry a fault letter: the step fails, runs
// again and passes, every attempt on the screen and in the log, and the
// run passes, saying which step passed only on a retry.
TEST_F(PlanAttemptsTest, AStepRunAgainShowsEveryAttemptAndPassesOnTheLast) {
  const std::string plan = scratch_.writePlan(
      "name = \"again\"\n" + kQuickRules + "retry = 1\n[[step]]\nsetpoint = 100\n[[step]]\nsetpoint = 200\n");
  ProgramRun run({"--rate", "0", "--motor-ms", "5", "--status-at", "1=C", "--run", MKQ_PROGRAM, "--plan",
                  plan, "--log", scratch_.path("log.jsonl")},
                 MKQ_SIM);
  run.closeInput();
  ASSERT_EQ(run.wait(), 0) << run.output();
  const std::string out = run.output();
  EXPECT_TRUE(std::regex_search(out, std::regex("step 1/2  setpoint 000100  reading 000100  deviation \\+0   "
                                                "settle [0-9]+ ms +FAIL  status letter 'C' \\(Fehler beim "
                                                "Motor\\) does not pass \\(passing: 'Z'\\); attempt 1 of 2, "
                                                "run again\n")))
      << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("step 1/2  setpoint 000100  reading 000100  deviation \\+0   "
                                                "settle [0-9]+ ms +PASS  on the setpoint; passed on a retry, "
                                                "attempt 2 of 2\n")))
      << out;
  EXPECT_NE(
      out.find("verdict PASS: again, 2 of 2 steps run: 2 pass, 0 marginal, 0 fail, 0 error; 1 step passed "
               "only on a retry (step 1)\n"),
      std::string::npos)
      << out;

  const std::vector<Json> objects = objectsOf(scratch_.path("log.jsonl"));
  const std::vector<Json> steps = stepsOf(objects);
  ASSERT_EQ(steps.size(), 3u) << "one object per attempt";
  const int numbers[][2] = {{1, 1}, {1, 2}, {2, 1}};
  const char* verdicts[] = {"fail", "pass", "pass"};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(steps[i]["step"], numbers[i][0]);
    EXPECT_EQ(steps[i]["attempt"], numbers[i][1]);
    EXPECT_EQ(steps[i]["verdict"], verdicts[i]);
    EXPECT_EQ(steps[i]["retry"], 1);
    EXPECT_EQ(steps[i]["stable_ms"], 100);
  }
  // The motor was at 100 by the first query of the run, so that no reading
  // showed how it came; the second attempt found it there; then it went up.
  EXPECT_EQ(steps[0]["direction"], "unseen");
  EXPECT_TRUE(steps[1]["direction"].is_null());
  EXPECT_EQ(steps[2]["direction"], "up");
  EXPECT_EQ(steps[0]["reading"], "000100");
  EXPECT_EQ(steps[0]["status_letter"], "C");
  EXPECT_EQ(steps[1]["status_letter_hex"], "5A");
  EXPECT_EQ(objects.back()["verdict"], "pass");
  EXPECT_EQ(objects.back()["steps"], 2) << "steps run, not attempts";
}

// A port that cannot be had is the first step's error; its record still
// carries the limits the plan gave that step.
TEST_F(PlanAttemptsTest, APortThatCannotBeOpenedStillRecordsThePlansLimits) {
  const std::string plan = scratch_.writePlan("name = \"nowhere\"\n" + kQuickRules +
                                              "marginal = 1\n[[step]]\nsetpoint = 100\ntolerance = \"2%\"\n");
  auto [said, status] = shell(std::string(MKQ_PROGRAM) + " --plan " + plan + " --log " +
                              scratch_.path("log.jsonl") + " --junit-xml " + scratch_.path("junit.xml") +
                              " " + scratch_.path("no-such-port") + " 2>&1 </dev/null");
  EXPECT_EQ(status, 3) << said;
  const std::vector<Json> steps = stepsOf(objectsOf(scratch_.path("log.jsonl")));
  ASSERT_EQ(steps.size(), 1u);
  const Json& step = steps[0];
  EXPECT_EQ(step["verdict"], "error");
  EXPECT_EQ(step["tolerance"], 2.0);
  EXPECT_EQ(step["marginal"], 1.0);
  EXPECT_EQ(step["settle_timeout_ms"], 1200);
  EXPECT_EQ(step["query_interval_ms"], 50);
  EXPECT_EQ(step["stable_ms"], 100);
  EXPECT_EQ(step["retry"], 0);
  EXPECT_TRUE(step["reading"].is_null());
  EXPECT_TRUE(step["deviation"].is_null());
  const std::string xml = contentOf(scratch_.path("junit.xml"));
  EXPECT_NE(xml.find("setpoint 000100, tolerance 2, marginal 1, settle time-out 1200 ms"), std::string::npos)
      << xml;
  scratch_.expectValidJUnit();
}

// 807qmk --plan against the device, its exit status and its peak resident
// set in KiB, from the kernel's accounting of the ended process.
std::pair<int, long> runMeasured(const std::vector<std::string>& args) {
  std::vector<std::string> all = {MKQ_PROGRAM};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, MKQ_PROGRAM, &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) return {-1, 0};
  int status = 0;
  rusage used{};
  wait4(pid, &status, 0, &used);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, used.ru_maxrss};
}

// A unit hunting inside the band, queried every millisecond: thousands of
// readings more for a longer time-out leave the log's line and the
// program's memory where they were.
TEST_F(PlanAttemptsTest, AUnitThatNeverComesToRestKeepsTheLogAndTheMemoryFlat) {
  ProgramRun sim({"-c", "exec \"$0\" \"$@\" 2>&1", MKQ_SIM, "--rate", "0", "--hunt", "1", "--motor-ms", "1"},
                 "/bin/sh");
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(mkq::testing::kPatienceMs);
  while (sim.output().find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string device = sim.output().substr(0, sim.output().find('\n'));
  ASSERT_FALSE(device.empty());

  struct Seen {
    long peakKib = 0;
    std::size_t lineBytes = 0;
    long long omitted = 0;
  };
  auto hunted = [&](int timeoutMs) {
    const std::string name = "hunt-" + std::to_string(timeoutMs);
    const std::string plan = scratch_.writePlan(
        "[[step]]\nsetpoint = 40\ntolerance = 2\nquery_interval_ms = 1\nstable_ms = 100\nsettle_timeout_ms "
        "= " +
            std::to_string(timeoutMs) + "\n",
        name + ".toml");
    const std::string log = scratch_.path(name + ".jsonl");
    auto [status, peakKib] = runMeasured({"--plan", plan, "--log", log, device});
    EXPECT_EQ(status, 1) << "a unit that never comes to rest fails";
    Seen seen;
    seen.peakKib = peakKib;
    std::istringstream lines(contentOf(log));
    for (std::string line; std::getline(lines, line);) {
      Json object = Json::parse(line);
      if (object["record"] != "step") continue;
      seen.lineBytes = line.size();
      seen.omitted = object["readings_omitted"].get<long long>();
      EXPECT_EQ(object["reason"], "not-at-rest");
      EXPECT_EQ(object["readings"].size(), 64u);
    }
    return seen;
  };
  const Seen shorter = hunted(1200);
  const Seen longer = hunted(6000);
  std::cout << "readings left out " << shorter.omitted << " / " << longer.omitted << ", step line "
            << shorter.lineBytes << " / " << longer.lineBytes << " bytes, peak " << shorter.peakKib << " / "
            << longer.peakKib << " KiB\n";
  EXPECT_GT(longer.omitted, shorter.omitted + 1000) << "thousands of readings more";
  EXPECT_LT(longer.lineBytes, 16384u);
  EXPECT_LT(longer.lineBytes, shorter.lineBytes + 512) << "the log's line stays as it was";
  EXPECT_LT(longer.peakKib, shorter.peakKib + 2048) << "the memory stays as it was";
}

}  // namespace
}  // namespace e2e
