// A plan's session hands every record to the log and to each listener it
// was given, in the same order: a listener hears the start, each step and
// each unit's end that the log holds, for one unit as for several.
#include "plan/plan_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

namespace mkq {
namespace {

using Json = nlohmann::json;

constexpr const char* kPlan = R"(
  name = "heard"
  [defaults]
  on_fail = "continue"
  [[step]]
  setpoint = 40
  [[step]]
  setpoint = 300
)";

// Standard output and standard error into a scratch file while `body` runs:
// the session writes its lines there, and the test's own output stays clean.
template <typename Body>
void quietly(Body body) {
  std::fflush(nullptr);
  FILE* scratch = std::tmpfile();
  const int out = dup(STDOUT_FILENO);
  const int err = dup(STDERR_FILENO);
  dup2(fileno(scratch), STDOUT_FILENO);
  dup2(fileno(scratch), STDERR_FILENO);
  body();
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  ::close(out);
  ::close(err);
  std::fclose(scratch);
}

struct Heard {
  std::vector<std::string> devices;
  std::vector<std::pair<std::size_t, int>> steps;         // unit, step number
  std::vector<std::pair<std::size_t, std::string>> ends;  // unit, verdict
};

class PlanSessionListeners : public ::testing::TestWithParam<std::vector<std::string>> {
 protected:
  std::string logPath_ = ::testing::TempDir() + "plan_session_test_" + std::to_string(::getpid()) + ".jsonl";
  void TearDown() override { std::remove(logPath_.c_str()); }
};

// Ports that cannot be opened: each unit's first step ends in failure 68
// at once, the steps after it are not run, and the run is an error.
TEST_P(PlanSessionListeners, HearWhatTheLogGets) {
  const std::vector<std::string>& devices = GetParam();
  const PlanFile plan = PlanFile::parse(kPlan, "heard.toml");
  ASSERT_EQ(plan.error, "");
  RecordFiles files;
  ASSERT_EQ(openRecordFiles("", logPath_, files), "");
  Heard heard;
  std::mutex heardLock;
  int status = -1;
  quietly([&] {
    PlanSession session(PlanSettings{"heard.toml", "", {}}, plan, files, devices);
    session.addListener(PlanListener{[&](const PlanStart& start, const std::vector<std::string>& units) {
                                       EXPECT_EQ(start.name, "heard");
                                       heard.devices = units;
                                     },
                                     [&](std::size_t unit, const StepRecord& record) {
                                       // The units hand over their steps at once.
                                       std::lock_guard<std::mutex> guard(heardLock);
                                       heard.steps.emplace_back(unit, record.step.number);
                                     },
                                     [&](std::size_t unit, const PlanEnd& end) {
                                       heard.ends.emplace_back(unit, std::string(verdictName(end.verdict)));
                                     }});
    status = session.run();
  });
  EXPECT_EQ(status, kExitError);
  EXPECT_EQ(heard.devices, devices);

  Heard logged;
  std::ifstream log(logPath_);
  for (std::string line; std::getline(log, line);) {
    const Json object = Json::parse(line);
    // A unit alone is named by no unit field: it is the first.
    const std::size_t unit = object.contains("unit") ? object["unit"].get<std::size_t>() - 1 : 0;
    if (object["record"] == "step") logged.steps.emplace_back(unit, object["step"].get<int>());
    if (object["record"] == "end") logged.ends.emplace_back(unit, object["verdict"].get<std::string>());
  }
  std::sort(heard.steps.begin(), heard.steps.end());
  std::sort(logged.steps.begin(), logged.steps.end());
  EXPECT_EQ(heard.steps, logged.steps);
  EXPECT_EQ(heard.ends, logged.ends);
  ASSERT_EQ(heard.ends.size(), devices.size());
  for (std::size_t unit = 0; unit < devices.size(); ++unit) {
    EXPECT_EQ(heard.ends[unit], std::make_pair(unit, std::string("error")));
    EXPECT_NE(std::find(heard.steps.begin(), heard.steps.end(), std::make_pair(unit, 1)), heard.steps.end());
  }
}

INSTANTIATE_TEST_SUITE_P(Units, PlanSessionListeners,
                         ::testing::Values(std::vector<std::string>{"/nonexistent-dir/unit-a"},
                                           std::vector<std::string>{"/nonexistent-dir/unit-a",
                                                                    "/nonexistent-dir/unit-b"}),
                         [](const ::testing::TestParamInfo<std::vector<std::string>>& info) {
                           return info.param.size() == 1 ? std::string("alone") : std::string("bench");
                         });

}  // namespace
}  // namespace mkq
