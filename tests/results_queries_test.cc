// The questions over a small store whose answers are worked out by hand:
// a unit's history and drift, the figures per setpoint (mean, standard
// deviation, Cpk over each step's last attempt; first-pass yield over each
// unit's first run) and per station.
#include "report/results_queries.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "records/results_log_object.h"
#include "records/results_store.h"
#include "support/results_logs.h"

namespace mkq::report {
namespace {

namespace fs = std::filesystem;
using testing::Format3Run;
using testing::Format3Step;

constexpr std::int64_t kDay = 86'400'000;
// This instant is 20:26:40 UTC, not a midnight, so a test day counted from here covers parts of
// two UTC calendar days.
constexpr std::int64_t kFirstDay = 1'780'000'000'000;

// Fields not set here keep the defaults of Format3Step. The Cpk figures expected below rest on its
// tolerance of 2, so a changed default would change them.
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
    // The store is an optional because it can be opened only once the directory exists, and
    // TearDown has to close it before the directory goes.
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
    // Closes the database first, so that its files are no longer open when the directory is
    // removed.
    store_.reset();
    fs::remove_all(dir_);
  }

  Format3Run run(const std::string& serial, const std::string& station, int day) {
    Format3Run made;
    // The counter gives each run of a test its own UUID; two runs sharing one would be taken for
    // the same run.
    made.run = testing::uuidFor(++runs_);
    made.serial = serial;
    made.station = station;
    // Days count from 1, so day 1 starts exactly at kFirstDay and day 5 four days later. The
    // filter test relies on these exact starts.
    made.startMs = kFirstDay + (day - 1) * kDay;
    return made;
  }

  void put(const Format3Run& run, const std::vector<Format3Step>& steps, const std::string& verdict,
           std::optional<int> failure = std::nullopt) {
    std::vector<std::string> lines = {testing::startLine(run)};
    // The start line has number 1 and the counter is raised before each later line. Unit A's first
    // run, with three step lines, therefore gets 2 to 4 for its steps and 5 for its end.
    std::int64_t seq = 1;
    for (const Format3Step& step : steps) lines.push_back(testing::stepLine(run, ++seq, step));
    lines.push_back(testing::endLine(run, ++seq, verdict, 2, failure));
    results::LogObjectReader reader;
    // The whole run goes in as one transaction, so the queries see it complete.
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
  // Runs are expected oldest first, as the two stations below show.
  std::vector<HistoryRun> runs = unitHistory(db(), "A");
  ASSERT_EQ(runs.size(), 2U);
  EXPECT_EQ(runs[0].station, "s1");
  EXPECT_EQ(runs[1].station, "s2");
  EXPECT_EQ(runs[0].planName, "acceptance");
  EXPECT_EQ(runs[0].verdict, "pass");
  ASSERT_EQ(runs[0].steps.size(), 2U);
  EXPECT_EQ(runs[0].steps[0].setpoint, "000500");
  // The step at 500 has two attempts, off by 3 and then by 1. It appears once, with the deviation
  // of the second and the number of attempts.
  EXPECT_EQ(runs[0].steps[0].deviation, 1);
  EXPECT_EQ(runs[0].steps[0].attempts, 2);
  EXPECT_EQ(runs[0].steps[1].deviation, 0);
  EXPECT_TRUE(unitHistory(db(), "nobody's").empty());
  EXPECT_EQ(unitHistory(db(), "B")[0].failure, 24);
}

TEST_F(ResultsQueriesTest, DriftIsTheChangeSinceTheUnitsFirstRunAtEachSetpoint) {
  // Without a setpoint the points of all setpoints come back, ordered by setpoint and then by
  // time: 0 and 1 at 100, then 1 and 2 at 500.
  std::vector<DriftPoint> points = unitDrift(db(), "A", std::nullopt);
  ASSERT_EQ(points.size(), 4U);
  EXPECT_EQ(points[0].setpoint, "000100");
  EXPECT_EQ(points[1].setpoint, "000100");
  EXPECT_DOUBLE_EQ(points[1].change, 1);
  EXPECT_EQ(points[2].setpoint, "000500");
  EXPECT_DOUBLE_EQ(points[2].deviation, 1) << "the last attempt counts";
  EXPECT_DOUBLE_EQ(points[3].deviation, 2);
  // From 1 on day 1 to 2 on day 10. Had the failed first attempt counted as the start, the change
  // would be 2 - 3 = -1.
  EXPECT_DOUBLE_EQ(points[3].change, 1);
  EXPECT_EQ(unitDrift(db(), "A", std::string("000500")).size(), 2U);
}

TEST_F(ResultsQueriesTest, FiguresPerSetpointAndPerStation) {
  Stats stats = resultStats(db(), {});
  ASSERT_EQ(stats.setpoints.size(), 2U);
  const SetpointStats& low = stats.setpoints[0];
  const SetpointStats& high = stats.setpoints[1];
  EXPECT_EQ(low.setpoint, "000100");
  // Three runs came to 100, but B's step was refused and has no deviation, so it counts as a step
  // and not as a measurement.
  EXPECT_EQ(low.steps, 3);
  EXPECT_EQ(low.measured, 2);
  EXPECT_DOUBLE_EQ(*low.mean, 0.5);
  // Deviations 0 and 1 have mean 0.5 and a sample variance of 0.25 + 0.25 over n - 1 = 1, whose
  // root is 0.70711.
  EXPECT_NEAR(*low.standardDeviation, 0.70711, 1e-5);
  // The nearer limit is 2, so Cpk is (2 - 0.5) / (3 * 0.70711). That it equals the standard
  // deviation is chance.
  EXPECT_NEAR(*low.cpk, 0.70711, 1e-5);
  EXPECT_EQ(low.firstRuns, 2);
  EXPECT_EQ(low.firstPassed, 1) << "B's first run erred at 100";

  EXPECT_EQ(high.units, 2);
  EXPECT_EQ(high.measured, 3) << "A's retried first attempt is not counted";
  EXPECT_NEAR(*high.mean, 2.0 / 3, 1e-9);
  // The deviations are 1, 2 and -1: (6 - 4 / 3) / 2 = 2.3333, and its root is 1.52753.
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
  // A station's yield goes by the verdict of the whole run. A's first run passed after its retry
  // and counts here, although its first attempt at 500 counts against the setpoint's yield.
  EXPECT_DOUBLE_EQ(*s1.firstPassYield, 0.5);
  EXPECT_FALSE(stats.stations[1].firstPassYield) << "no unit had its first run at s2";
}

TEST_F(ResultsQueriesTest, TheFilterNarrowsTheRuns) {
  RunFilter since;
  // Six days in leaves the run of day 10 alone, whose deviation at 500 is 2.
  since.sinceMs = kFirstDay + 6 * kDay;
  Stats late = resultStats(db(), since);
  ASSERT_EQ(late.setpoints.size(), 2U);
  EXPECT_EQ(late.setpoints[1].measured, 1);
  EXPECT_DOUBLE_EQ(*late.setpoints[1].mean, 2);

  RunFilter window;
  window.sinceMs = kFirstDay;
  // The window takes its start and leaves out its end. A's run begins exactly at sinceMs and is
  // in; B's run of day 5 begins exactly at untilMs and is out.
  window.untilMs = kFirstDay + 4 * kDay;
  EXPECT_EQ(resultStats(db(), window).stations.at(0).runs, 1);

  RunFilter station;
  station.station = "s2";
  EXPECT_EQ(resultStats(db(), station).stations.size(), 1U);
  RunFilter plan;
  plan.plan = "another";
  EXPECT_TRUE(resultStats(db(), plan).setpoints.empty());
}

// The figures stats takes from what is kept per run and per day, against
// the same figures worked out from the rows of every step: a store of
// runs at two stations and plans over several days, starting at any hour,
// with retried steps, steps without a reading, two tolerances at one
// setpoint, runs with no serial and the objects of some runs stored in a
// shuffled order; windows that cut days in two.
struct RawRun {
  // The unit is the serial, or the run's own id when it has none, so that runs without a serial
  // are not taken for one unit.
  std::string id, unit, station, plan, verdict;
  std::optional<std::int64_t> startMs;
  std::optional<std::int64_t> failure;
  bool ended = false;
};
struct RawStep {
  std::string run, setpoint;
  double tolerance = 0;
  std::optional<std::int64_t> deviation;
  // True when a later attempt of the same step exists. Such a row is left out of the mean and
  // deviation, but a first attempt still decides first-pass yield.
  bool retried = false;
  std::int64_t attempt = 1;
  bool passed = false;
};

bool takes(const RunFilter& filter, const RawRun& run) {
  if (filter.plan && run.plan != *filter.plan) return false;
  if (filter.station && run.station != *filter.station) return false;
  // A run without a start time lies in no window. This check must come before the next two, which
  // read startMs without asking whether it is there.
  if ((filter.sinceMs || filter.untilMs) && !run.startMs) return false;
  if (filter.sinceMs && *run.startMs < *filter.sinceMs) return false;
  if (filter.untilMs && *run.startMs >= *filter.untilMs) return false;
  return true;
}

// Stats as the definitions say, from the rows alone.
Stats statsOfRows(const std::vector<RawRun>& runs, const std::vector<RawStep>& steps,
                  const RunFilter& filter) {
  // Keeps pointers into the caller's vector, which must not change while they are in use. Being
  // ordered by id, the map also makes the walk below independent of the order of the rows.
  std::map<std::string, const RawRun*> taken;
  for (const RawRun& run : runs)
    if (takes(filter, run)) taken[run.id] = &run;
  std::map<std::string, const RawRun*> firstOfUnit;
  for (const auto& [id, run] : taken) {
    // A reference to the map's slot, null when the unit is new, so that assigning to it replaces
    // the unit's earliest run. Equal start times are settled by the id.
    const RawRun*& first = firstOfUnit[run->unit];
    if (first == nullptr || std::tie(run->startMs, run->id) < std::tie(first->startMs, first->id))
      first = run;
  }
  // The first run is the first among those the filter took, not in the whole store. A unit can
  // therefore have a different first run under another filter.
  std::set<std::string> firstIds;
  for (const auto& [unit, run] : firstOfUnit) firstIds.insert(run->id);
  struct Acc {
    std::set<std::string> units;
    std::int64_t steps = 0, measured = 0;
    double sum = 0, squares = 0;
  };
  std::map<std::pair<std::string, double>, Acc> acc;
  std::map<std::string, std::map<std::string, bool>>
      firstAt;  // setpoint: first run: every first attempt passed
  for (const RawStep& step : steps) {
    auto run = taken.find(step.run);
    if (run == taken.end()) continue;
    // A step counts once, by its last attempt, while the first-pass check below looks at attempt
    // 1, retried or not.
    if (!step.retried) {
      Acc& a = acc[{step.setpoint, step.tolerance}];
      a.units.insert(run->second->unit);
      ++a.steps;
      if (step.deviation) {
        ++a.measured;
        a.sum += static_cast<double>(*step.deviation);
        a.squares += static_cast<double>(*step.deviation * *step.deviation);
      }
    }
    if (step.attempt == 1 && firstIds.count(step.run)) {
      // A run may come to a setpoint more than once. The first visit makes the entry and later
      // ones can only turn it false, so one failed first attempt spoils the run at that setpoint.
      auto [at, made] = firstAt[step.setpoint].emplace(step.run, step.passed);
      if (!made) at->second = at->second && step.passed;
    }
  }
  Stats stats;
  for (const auto& [key, a] : acc) {
    SetpointStats f;
    f.setpoint = key.first;
    f.tolerance = key.second;
    f.units = static_cast<std::int64_t>(a.units.size());
    f.steps = a.steps;
    f.measured = a.measured;
    const double n = static_cast<double>(a.measured);
    if (a.measured > 0) f.mean = a.sum / n;
    // The sum of squares less the square of the sum over n, divided by n - 1. With one measurement
    // the divisor would be zero, so the figure stays empty.
    if (a.measured > 1) f.standardDeviation = std::sqrt((a.squares - a.sum * a.sum / n) / (n - 1));
    // First passes are kept by setpoint alone, so two tolerances at one setpoint report the same
    // first-run counts. A setpoint no first run reached gets an empty entry here and counts zero.
    for (const auto& [run, passed] : firstAt[key.first]) {
      ++f.firstRuns;
      f.firstPassed += passed ? 1 : 0;
    }
    stats.setpoints.push_back(f);
  }
  std::map<std::string, StationFigures> stations;
  std::map<std::string, std::set<std::string>> unitsAt;
  for (const auto& [id, run] : taken) {
    StationFigures& f = stations[run->station];
    f.station = run->station;
    ++f.runs;
    unitsAt[run->station].insert(run->unit);
    // A run whose end is not stored has an empty verdict and adds to none of these three, only to
    // unfinished.
    f.passed += run->verdict == "pass" ? 1 : 0;
    f.failed += run->verdict == "fail" ? 1 : 0;
    f.errors += run->verdict == "error" ? 1 : 0;
    f.unfinished += run->ended ? 0 : 1;
    if (firstIds.count(id)) {
      ++f.firstRuns;
      f.firstPassed += run->verdict == "pass" ? 1 : 0;
    }
  }
  // The map hands the stations over in order of name, and the test pairs them with the store's
  // answer by position.
  for (auto& [name, f] : stations) {
    f.units = static_cast<std::int64_t>(unitsAt[name].size());
    stats.stations.push_back(f);
  }
  return stats;
}

TEST(ResultsFiguresTest, WhatIsKeptAddsUpAsTheRowsOfEveryStepDo) {
  char dir[] = "/tmp/807qmk-figures-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::vector<RawRun> runs;
  std::vector<RawStep> steps;
  {
    results::ResultsStore store(results::resultsTargetOf(std::string(dir) + "/results.db"),
                                results::ResultsStore::Access::write, "test");
    // A fixed seed gives the same deviations and shuffles at each run of the same build, so a
    // failure can be repeated.
    std::mt19937 random(11);
    std::vector<results::StoreObject> batch;
    for (int r = 0; r < 120; ++r) {
      Format3Run run;
      run.run = testing::uuidFor(std::uint64_t{5000} + static_cast<std::uint64_t>(r));
      run.station = r % 3 == 0 ? "s-a" : "s-b";
      run.plan = r % 4 == 0 ? "other" : "acceptance";
      run.serial = r % 11 == 0 ? std::nullopt : std::optional<std::string>("SN-" + std::to_string(r % 9));
      // Starts lie two hours apart, with up to 244 seconds added. Every fifth run gets no extra
      // and starts exactly on a multiple of two hours, which the window edges below make use of.
      run.startMs = kFirstDay + static_cast<std::int64_t>(r) * 2 * 3'600'000 + (r % 5) * 61'000;
      RawRun raw{run.run, run.serial.value_or(run.run), run.station, run.plan, "pass", run.startMs, {}, true};
      std::vector<std::string> lines = {testing::startLine(run)};
      std::int64_t seq = 1;
      for (int number = 1; number <= 4; ++number) {
        // A run has one retried step, or none when r is a multiple of 5. Run 1, for example,
        // retries step 4.
        const int attempts = (r + number) % 5 == 0 ? 2 : 1;
        for (int attempt = 1; attempt <= attempts; ++attempt) {
          Format3Step step;
          step.number = number;
          step.attempt = attempt;
          // Step 4 goes back to 000100, the setpoint of step 1, so that a run visits one setpoint
          // twice.
          step.setpoint = number == 4 ? "000100" : "000" + std::to_string(number) + "00";
          // In even runs the second visit has tolerance 3 instead of 2, which splits 000100 into
          // two groups of figures.
          step.tolerance = number == 4 && r % 2 == 0 ? 3 : 2;
          // The remainder is cast to int before 4 is taken away, since unsigned arithmetic would
          // wrap below zero. The deviations run from -4 to 4.
          step.deviation = (r + number) % 7 == 0
                               ? std::nullopt
                               : std::optional<std::int64_t>(static_cast<int>(random() % 9) - 4);
          step.verdict = step.deviation && std::abs(*step.deviation) <= step.tolerance ? "pass" : "fail";
          // A failed attempt fails the run even when its retry passes. The same verdict goes into
          // the end line and the raw row, so both sides agree.
          if (step.verdict == "fail") raw.verdict = "fail";
          lines.push_back(testing::stepLine(run, ++seq, step));
          steps.push_back(RawStep{run.run, step.setpoint, step.tolerance, step.deviation, attempt < attempts,
                                  step.attempt, step.verdict == "pass"});
        }
      }
      raw.ended = r % 13 != 0;
      if (raw.ended)
        lines.push_back(testing::endLine(run, ++seq, raw.verdict, 4));
      else
        raw.verdict.clear();  // a run whose end is not stored has no verdict
      runs.push_back(raw);
      results::LogObjectReader reader;
      std::vector<results::StoreObject> objects;
      for (const std::string& line : lines) {
        results::StoreObject object;
        reader.readLine(line, true, object);
        objects.push_back(std::move(object));
      }
      // Some runs' objects come in any order, as a live writer and a later
      // sync may store them; a third of the runs an object a transaction,
      // as a plan run's writer stores them, the others two runs a
      // transaction, as an import does.
      if (r % 6 == 0) std::shuffle(objects.begin(), objects.end(), random);
      batch.insert(batch.end(), objects.begin(), objects.end());
      // Runs with remainder 1 wait in the batch and are stored with the run after them. The last r
      // is 119, with remainder 2, so nothing is left waiting when the loop ends.
      if (r % 3 == 1) continue;
      const bool alone = r % 3 == 0;
      if (!alone) store.begin();
      for (const results::StoreObject& object : batch) {
        if (alone) store.begin();
        store.put(object);
        if (alone) store.commit();
      }
      if (!alone) store.commit();
      batch.clear();
    }
    const std::int64_t hour = 3'600'000;
    std::vector<RunFilter> filters(7);
    filters[1].station = "s-a";
    filters[2].plan = "acceptance";
    // Run 15 starts exactly at 30 hours and is shut out by the 17 ms. In the next filter, run 50
    // starts at exactly 100 hours and is let in by the 5 ms.
    filters[3].sinceMs = kFirstDay + 30 * hour + 17;
    filters[4].untilMs = kFirstDay + 100 * hour + 5;
    // Seven hours across a UTC midnight, holding no whole day. They take runs 25 to 28, the first
    // of which starts exactly on the lower edge.
    filters[5].sinceMs = kFirstDay + 50 * hour;
    filters[5].untilMs = kFirstDay + 57 * hour;
    filters[6].sinceMs = kFirstDay + 20 * hour;
    filters[6].untilMs = kFirstDay + 150 * hour;
    filters[6].station = "s-b";
    for (std::size_t i = 0; i < filters.size(); ++i) {
      const Stats kept = resultStats(store.db(), filters[i]);
      const Stats rows = statsOfRows(runs, steps, filters[i]);
      ASSERT_EQ(kept.setpoints.size(), rows.setpoints.size()) << "filter " << i;
      std::map<std::pair<std::string, double>, const SetpointStats*> byKey;
      // Matched by setpoint and tolerance, so the test does not ask in which order two tolerances
      // of one setpoint come.
      for (const SetpointStats& f : rows.setpoints) byKey[{f.setpoint, *f.tolerance}] = &f;
      for (const SetpointStats& f : kept.setpoints) {
        const SetpointStats* want = byKey.at({f.setpoint, *f.tolerance});
        const std::string where = "filter " + std::to_string(i) + ", " + f.setpoint;
        EXPECT_EQ(f.units, want->units) << where;
        EXPECT_EQ(f.steps, want->steps) << where;
        EXPECT_EQ(f.measured, want->measured) << where;
        EXPECT_NEAR(f.mean.value_or(-99), want->mean.value_or(-99), 1e-9) << where;
        EXPECT_NEAR(f.standardDeviation.value_or(-99), want->standardDeviation.value_or(-99), 1e-9) << where;
        EXPECT_EQ(f.firstRuns, want->firstRuns) << where;
        EXPECT_EQ(f.firstPassed, want->firstPassed) << where;
      }
      ASSERT_EQ(kept.stations.size(), rows.stations.size()) << "filter " << i;
      for (std::size_t s = 0; s < kept.stations.size(); ++s) {
        const StationFigures& f = kept.stations[s];
        const StationFigures& want = rows.stations[s];
        const std::string where = "filter " + std::to_string(i) + ", " + f.station;
        EXPECT_EQ(f.station, want.station);
        EXPECT_EQ(f.runs, want.runs) << where;
        EXPECT_EQ(f.units, want.units) << where;
        EXPECT_EQ(f.passed, want.passed) << where;
        EXPECT_EQ(f.failed, want.failed) << where;
        EXPECT_EQ(f.unfinished, want.unfinished) << where;
        EXPECT_EQ(f.firstRuns, want.firstRuns) << where;
        EXPECT_EQ(f.firstPassed, want.firstPassed) << where;
      }
    }
  }
  // The block above has ended and closed the store before its directory is removed.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace mkq::report
