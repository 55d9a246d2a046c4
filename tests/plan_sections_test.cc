/*
 * Checks the figures drawn from a plan's logged steps, first as numbers and then as the markup of
 * a bench comparison. Hand-built steps go straight into the per-setpoint tally, or are wrapped in
 * records and fed to a digest from which the bench section is written. The numeric tests read the
 * resulting figures by index, so they rely on the order in which setpoints were first sent. The
 * bench test has only text to look at and pulls table cells out of it with regular expressions, in
 * page order.
 */
#include "report/plan_sections.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <regex>
#include <string>

#include "report/bench_section.h"
#include "report/log_digest.h"

namespace mkq::report {
namespace {

// An empty `pass` stands for a step outside a sweep, and an empty `deviation` or `settleMs` for a
// value that was not measured, which is not the same as zero.
LoggedStep step(int planStep, std::string setpoint, std::string pass, std::optional<long long> deviation,
                std::optional<double> settleMs) {
  LoggedStep logged;
  logged.planStep = planStep;
  logged.setpoint = std::move(setpoint);
  logged.pass = std::move(pass);
  logged.deviation = deviation;
  logged.settleMs = settleMs;
  // Steps count as acknowledged unless the caller clears this afterwards, as the test of a refused
  // step does.
  logged.acknowledged = true;
  return logged;
}

// Setpoint 000300 occurs under plan steps 1 and 3 and must give two separate entries, so the key
// is the plan step together with the setpoint.
TEST(PlanSectionsTest, FiguresPerSetpointOverTheRepeatsAndBothWaysOfASweep) {
  LoggedRun run;
  run.steps = {
      step(1, "000300", "up", -2, 1000),
      step(1, "000500", "up", -2, 900),
      step(1, "000300", "down", 2, 1200),
      step(1, "000300", "up", -2, 1100),
      step(1, "000300", "down", 3, std::nullopt),
      step(2, "00012x", "", std::nullopt, std::nullopt),
      step(3, "000300", "", 1, 800),
  };
  // Refused, and then far from where the motor stands: no figure counts it.
  LoggedStep refusedToo = step(3, "000300", "", -250, std::nullopt);
  // Were this step's -250 counted, it would become the worst deviation of plan step 3 in place of
  // 1; the step still adds to `steps`, which is why 2 steps go with 1 deviation there.
  refusedToo.acknowledged = false;
  run.steps.push_back(refusedToo);
  std::vector<SetpointFigures> figures = setpointFigures(run);
  ASSERT_EQ(figures.size(), 4u) << "a setpoint per [[step]], in the order first sent";

  const SetpointFigures& swept = figures[0];
  EXPECT_EQ(swept.planStep, 1);
  EXPECT_EQ(swept.setpoint, "000300");
  EXPECT_EQ(swept.steps, 4u);
  EXPECT_DOUBLE_EQ(*swept.mean, 0.25);
  // The deviations -2, 2, -2 and 3 have mean 0.25 and squared differences summing to 20.75,
  // divided by n - 1 = 3 as for a sample.
  EXPECT_NEAR(*swept.standardDeviation, std::sqrt(20.75 / 3), 1e-9);
  EXPECT_EQ(swept.worst, 3);
  // The second step down has no settle time, so the median is taken over 1000, 1100 and 1200
  // alone.
  EXPECT_EQ(swept.settled, 3u);
  EXPECT_EQ(swept.settleMedian, 1100.0);
  EXPECT_EQ(swept.settleWorst, 1200.0);
  // The mean coming down is (2 + 3) / 2 = 2.5 and the mean going up is -2, so the difference is
  // 4.5.
  EXPECT_DOUBLE_EQ(*swept.upDown, 2.5 - -2.0) << "down minus up";

  const SetpointFigures& once = figures[1];
  EXPECT_EQ(once.setpoint, "000500");
  EXPECT_EQ(once.mean, -2.0);
  EXPECT_FALSE(once.standardDeviation) << "one value has no spread";
  EXPECT_FALSE(once.upDown) << "the turning point is passed one way only";

  // A step without a deviation still counts as a step, but its figures stay empty rather than
  // reading 0.
  const SetpointFigures& refused = figures[2];
  EXPECT_EQ(refused.steps, 1u);
  EXPECT_EQ(refused.deviations, 0u);
  EXPECT_FALSE(refused.mean);
  EXPECT_FALSE(refused.worst);
  EXPECT_FALSE(refused.settleMedian);

  EXPECT_EQ(figures[3].planStep, 3);
  EXPECT_EQ(figures[3].steps, 2u);
  EXPECT_EQ(figures[3].deviations, 1u);
  EXPECT_EQ(figures[3].worst, 1);
}

// Where the log says how the motor came, that is the way the difference
// takes, whatever the sweep's pass: the first step of a sweep down can
// come up from below, and a motor that did not move came no way at all.
TEST(PlanSectionsTest, TheUpDownDifferenceTakesTheWayTheMotorCame) {
  LoggedRun run;
  run.steps = {step(1, "000300", "down", -2, 1000), step(1, "000300", "down", 2, 1000),
               step(1, "000300", "up", 5, 1000)};
  run.steps[0].approach = Approach::up;
  run.steps[1].approach = Approach::down;
  run.steps[2].approach = Approach::still;
  const std::vector<SetpointFigures> figures = setpointFigures(run);
  ASSERT_EQ(figures.size(), 1u);
  // Down 2 minus up -2 gives 4. Going by the pass instead would give 0 - 5 = -5.
  EXPECT_DOUBLE_EQ(*figures[0].upDown, 4.0) << "the still one counts neither way";
}

TEST(PlanSectionsTest, APlanOfMoreSetpointsThanATableHoldsCountsTheStepsOfTheRest) {
  SetpointTally tally;
  // These are 1003 different setpoints with one step each, so the last three find the table full.
  for (int i = 0; i < 1003; ++i) tally.add(step(1, std::to_string(i), "", 0, 1000));
  // Setpoint "0" already has its entry, so this step joins it and the count left out stays at 3.
  tally.add(step(1, "0", "", 2, 1000));
  std::vector<SetpointFigures> figures = tally.figures();
  ASSERT_EQ(figures.size(), SetpointTally::kMostSetpoints);
  EXPECT_EQ(figures[0].steps, 2u) << "a setpoint figured goes on being figured";
  EXPECT_EQ(tally.stepsLeftOut(), 3u);
}

// The records of one unit's run of a two-step plan on a bench: its start,
// a step per setpoint with the deviation and settle time given, its end.
void addUnit(LogDigest& digest, int unit, const std::string& device, const std::vector<long long>& deviations,
             const std::vector<std::optional<double>>& settle, const std::string& verdict) {
  // One record is reused for the whole run, so the run, unit and device set here carry over to
  // each step and to the end.
  LogRecord record;
  record.run = "9-" + std::to_string(unit);
  record.unit = LoggedUnit{unit, "9"};
  record.device = device;
  record.kind = LogRecord::Kind::start;
  record.start.device = device;
  record.start.plan = LoggedPlan{"two", "two.toml", std::string(64, 'c'), 4, {}};
  digest.add(record);
  const char* setpoints[] = {"000100", "000500"};
  // Even indexes go to the first setpoint and odd ones to the second, so four deviations make two
  // repeats of the plan. `settle` needs at least as many entries as `deviations`.
  for (std::size_t i = 0; i < deviations.size(); ++i) {
    record.kind = LogRecord::Kind::step;
    record.step = step(static_cast<int>(i % 2 + 1), setpoints[i % 2], "", deviations[i], settle[i]);
    record.step.number = static_cast<int>(i + 1);
    // A deviation of 2 either way still passes; 3 fails.
    record.step.verdict = std::abs(deviations[i]) > 2 ? "fail" : "pass";
    record.cycle = LoggedCycle{};
    record.cycle.setpoint = setpoints[i % 2];
    digest.add(record);
  }
  record.kind = LogRecord::Kind::end;
  record.end.verdict = verdict;
  digest.add(record);
}

TEST(PlanSectionsTest, TheUnitsOfABenchAreComparedSetpointBySetpointAndTheirVerdictsInOneTable) {
  LogDigest digest;
  // Unit 2 comes first in the log: the units are in the order of their numbers.
  addUnit(digest, 2, "/dev/ttyUSB1", {3, 0, 5, 1}, {std::nullopt, 800, std::nullopt, 900}, "fail");
  addUnit(digest, 1, "/dev/ttyUSB0", {0, -1, 1, -1}, {1000, 700, 1100, 750}, "pass");
  MarkupWriter page;
  writeBenches(page, digest);
  const std::string markup = page.take().text();

  EXPECT_NE(markup.find("<h2>Bench 1: 2 units run together</h2><p>Bench <span class=\"data\">9</span>"),
            std::string::npos);
  EXPECT_NE(markup.find("id=\"bench-1-verdict\">FAIL: unit 2 fail</p>"), std::string::npos) << markup;
  // Returns the first capture group of each match in page order, so the expected lists below run
  // along a row before going down to the next.
  auto cells = [&](const std::string& pattern) {
    std::vector<std::string> found;
    std::regex re(pattern);
    for (auto it = std::sregex_iterator(markup.begin(), markup.end(), re); it != std::sregex_iterator(); ++it)
      found.push_back((*it)[1]);
    return found;
  };
  EXPECT_EQ(cells("<tr data-unit=\"([0-9])\">"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(cells("<td class=\"verdict verdict-[a-z]+\">([A-Z]+)</td>"),
            (std::vector<std::string>{"PASS", "FAIL"}));
  // Unit 2's deviations of 3 and 5 are its two failures, leaving two passes; unit 1 stays within 2
  // on all four steps.
  EXPECT_EQ(cells("<td class=\"n fail\">([0-9]+)</td>"), (std::vector<std::string>{"0", "2"}));
  EXPECT_EQ(cells("<td class=\"n pass\">([0-9]+)</td>"), (std::vector<std::string>{"4", "2"}));
  // Per setpoint, unit 1 beside unit 2: the mean deviation and the median settle time.
  EXPECT_EQ(cells("<tr data-plan-step=\"[0-9]\" data-setpoint=\"([0-9]+)\">"),
            (std::vector<std::string>{"000100", "000500"}));
  // Unit 2 averages (3 + 5) / 2 = 4.0 at 000100 and (0 + 1) / 2 = 0.5 at 000500. The pattern lets
  // further class names follow, so the highlighted cells match too.
  EXPECT_EQ(cells("<td class=\"n deviation[a-z ]*\" data-unit=\"[0-9]\">([^<]*)</td>"),
            (std::vector<std::string>{"+0.5", "+4.0", "-1.0", "+0.5"}));
  // Unit 2 has no settle time at 000100 and shows a dash; with two values the median is their
  // midpoint, as in 1050 from 1000 and 1100.
  EXPECT_EQ(cells("<td class=\"n settle\" data-unit=\"[0-9]\">([^<]*)</td>"),
            (std::vector<std::string>{"1050", "-", "725", "850"}));
  // Distance counts without its sign: at 000500 unit 1's -1.0 is further off than unit 2's +0.5.
  EXPECT_EQ(cells("<td class=\"n deviation furthest\" data-unit=\"([0-9])\">"),
            (std::vector<std::string>{"2", "1"}))
      << "the unit furthest off at each setpoint stands out";

  // This start record names no unit, so the digest has no bench to write about.
  LogDigest oneUnit;
  LogRecord start;
  start.run = "1-1";
  start.kind = LogRecord::Kind::start;
  start.start.plan = LoggedPlan{"two", "two.toml", std::string(64, 'c'), 4, {}};
  oneUnit.add(start);
  MarkupWriter none;
  writeBenches(none, oneUnit);
  EXPECT_TRUE(none.take().text().empty()) << "a plan run on one unit has nothing to compare";
}

}  // namespace
}  // namespace mkq::report
