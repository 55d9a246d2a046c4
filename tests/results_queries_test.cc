// The questions over a small store whose answers are worked out by hand:
// a unit's history and drift, the figures per setpoint (mean, standard
// deviation, Cpk over each step's last attempt; first-pass yield over each
// unit's first run) and per station.
#include "report/results_queries.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "records/results_log_object.h"
#include "records/results_store.h"
#include "support/results_logs.h"

namespace mkq::report {
namespace {

namespace fs = std::filesystem;
using testing::Format3Run;
using testing::Format3Step;

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kFirstDay = 1'780'000'000'000;

Format3Step stepAt(std::int64_t number, const std::string& setpoint, std::optional<std::int64_t> deviation,
                   const std::string& verdict, std::int64_t attempt = 1) {
  Format3Step step;
  step.number = number;
  step.attempt = attempt;
  step.setpoint = setpoint;
  step.deviation = deviation;
  step.verdict = verdict;
  return step;
}

class ResultsQueriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/807qmk-queries-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    store_.emplace(results::resultsTargetOf(dir_ + "/results.db"), results::ResultsStore::Access::write,
                   "test");
    // Unit A: day 1 at s1, its first try at 500 off by 3, then +1; day 10
    // at s2. Unit B: day 5 at s1, refused at 100 and ended in failure 24.
    put(run("A", "s1", 1),
        {stepAt(1, "000500", 3, "fail"), stepAt(1, "000500", 1, "pass", 2), stepAt(2, "000100", 0, "pass")},
        "pass");
    put(run("A", "s2", 10), {stepAt(1, "000500", 2, "pass"), stepAt(2, "000100", 1, "pass")}, "pass");
    put(run("B", "s1", 5), {stepAt(1, "000500", -1, "pass"), stepAt(2, "000100", std::nullopt, "error")},
        "error", 24);
  }
  void TearDown() override {
    store_.reset();
    fs::remove_all(dir_);
  }

  Format3Run run(const std::string& serial, const std::string& station, int day) {
    Format3Run made;
    made.run = testing::uuidFor(++runs_);
    made.serial = serial;
    made.station = station;
    made.startMs = kFirstDay + (day - 1) * kDay;
    return made;
  }

  void put(const Format3Run& run, const std::vector<Format3Step>& steps, const std::string& verdict,
           std::optional<int> failure = std::nullopt) {
    std::vector<std::string> lines = {testing::startLine(run)};
    std::int64_t seq = 1;
    for (const Format3Step& step : steps) lines.push_back(testing::stepLine(run, ++seq, step));
    lines.push_back(testing::endLine(run, ++seq, verdict, 2, failure));
    results::LogObjectReader reader;
    store_->begin();
    for (const std::string& line : lines) {
      results::StoreObject object;
      reader.readLine(line, true, object);
      store_->put(object);
    }
    store_->commit();
  }

  results::ResultsDb& db() { return store_->db(); }

  std::string dir_;
  std::optional<results::ResultsStore> store_;
  std::uint64_t runs_ = 0;
};

TEST_F(ResultsQueriesTest, HistoryHasEveryRunOfTheUnitWithEachStepsLastAttempt) {
  std::vector<HistoryRun> runs = unitHistory(db(), "A");
  ASSERT_EQ(runs.size(), 2U);
  EXPECT_EQ(runs[0].station, "s1");
  EXPECT_EQ(runs[1].station, "s2");
  EXPECT_EQ(runs[0].planName, "acceptance");
  EXPECT_EQ(runs[0].verdict, "pass");
  ASSERT_EQ(runs[0].steps.size(), 2U);
  EXPECT_EQ(runs[0].steps[0].setpoint, "000500");
  EXPECT_EQ(runs[0].steps[0].deviation, 1);
  EXPECT_EQ(runs[0].steps[0].attempts, 2);
  EXPECT_EQ(runs[0].steps[1].deviation, 0);
  EXPECT_TRUE(unitHistory(db(), "nobody's").empty());
  EXPECT_EQ(unitHistory(db(), "B")[0].failure, 24);
}

TEST_F(ResultsQueriesTest, DriftIsTheChangeSinceTheUnitsFirstRunAtEachSetpoint) {
  std::vector<DriftPoint> points = unitDrift(db(), "A", std::nullopt);
  ASSERT_EQ(points.size(), 4U);
  EXPECT_EQ(points[0].setpoint, "000100");
  EXPECT_EQ(points[1].setpoint, "000100");
  EXPECT_DOUBLE_EQ(points[1].change, 1);
  EXPECT_EQ(points[2].setpoint, "000500");
  EXPECT_DOUBLE_EQ(points[2].deviation, 1) << "the last attempt counts";
  EXPECT_DOUBLE_EQ(points[3].deviation, 2);
  EXPECT_DOUBLE_EQ(points[3].change, 1);
  EXPECT_EQ(unitDrift(db(), "A", std::string("000500")).size(), 2U);
}

TEST_F(ResultsQueriesTest, FiguresPerSetpointAndPerStation) {
  Stats stats = resultStats(db(), {});
  ASSERT_EQ(stats.setpoints.size(), 2U);
  const SetpointFigures& low = stats.setpoints[0];
  const SetpointFigures& high = stats.setpoints[1];
  EXPECT_EQ(low.setpoint, "000100");
  EXPECT_EQ(low.steps, 3);
  EXPECT_EQ(low.measured, 2);
  EXPECT_DOUBLE_EQ(*low.mean, 0.5);
  EXPECT_NEAR(*low.standardDeviation, 0.70711, 1e-5);
  EXPECT_NEAR(*low.cpk, 0.70711, 1e-5);
  EXPECT_EQ(low.firstRuns, 2);
  EXPECT_EQ(low.firstPassed, 1) << "B's first run erred at 100";

  EXPECT_EQ(high.units, 2);
  EXPECT_EQ(high.measured, 3) << "A's retried first attempt is not counted";
  EXPECT_NEAR(*high.mean, 2.0 / 3, 1e-9);
  EXPECT_NEAR(*high.standardDeviation, 1.52753, 1e-5);
  EXPECT_NEAR(*high.cpk, (2 - 2.0 / 3) / (3 * 1.52753), 1e-5);
  EXPECT_DOUBLE_EQ(*high.firstPassYield, 0.5) << "A's first attempt at 500 failed in its first run";

  ASSERT_EQ(stats.stations.size(), 2U);
  const StationFigures& s1 = stats.stations[0];
  EXPECT_EQ(s1.station, "s1");
  EXPECT_EQ(s1.runs, 2);
  EXPECT_EQ(s1.passed, 1);
  EXPECT_EQ(s1.errors, 1);
  ASSERT_EQ(s1.failures.size(), 1U);
  EXPECT_EQ(s1.failures[0].number, 24);
  EXPECT_EQ(s1.failures[0].text, "Zeit\u00FCberschreitung");
  EXPECT_DOUBLE_EQ(*s1.firstPassYield, 0.5);
  EXPECT_FALSE(stats.stations[1].firstPassYield) << "no unit had its first run at s2";
}

TEST_F(ResultsQueriesTest, TheFilterNarrowsTheRuns) {
  RunFilter since;
  since.sinceMs = kFirstDay + 6 * kDay;
  Stats late = resultStats(db(), since);
  ASSERT_EQ(late.setpoints.size(), 2U);
  EXPECT_EQ(late.setpoints[1].measured, 1);
  EXPECT_DOUBLE_EQ(*late.setpoints[1].mean, 2);

  RunFilter window;
  window.sinceMs = kFirstDay;
  window.untilMs = kFirstDay + 4 * kDay;
  EXPECT_EQ(resultStats(db(), window).stations.at(0).runs, 1);

  RunFilter station;
  station.station = "s2";
  EXPECT_EQ(resultStats(db(), station).stations.size(), 1U);
  RunFilter plan;
  plan.plan = "another";
  EXPECT_TRUE(resultStats(db(), plan).setpoints.empty());
}

}  // namespace
}  // namespace mkq::report
