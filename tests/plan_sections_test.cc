#include "report/plan_sections.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

namespace mkq::report {
namespace {

LoggedStep step(int planStep, std::string setpoint, std::string pass, std::optional<long long> deviation,
                std::optional<double> settleMs) {
  LoggedStep logged;
  logged.planStep = planStep;
  logged.setpoint = std::move(setpoint);
  logged.pass = std::move(pass);
  logged.deviation = deviation;
  logged.settleMs = settleMs;
  logged.acknowledged = true;
  return logged;
}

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
  refusedToo.acknowledged = false;
  run.steps.push_back(refusedToo);
  std::vector<SetpointFigures> figures = setpointFigures(run);
  ASSERT_EQ(figures.size(), 4u) << "a setpoint per [[step]], in the order first sent";

  const SetpointFigures& swept = figures[0];
  EXPECT_EQ(swept.planStep, 1);
  EXPECT_EQ(swept.setpoint, "000300");
  EXPECT_EQ(swept.steps, 4u);
  EXPECT_DOUBLE_EQ(*swept.mean, 0.25);
  EXPECT_NEAR(*swept.standardDeviation, std::sqrt(20.75 / 3), 1e-9);
  EXPECT_EQ(swept.worst, 3);
  EXPECT_EQ(swept.settled, 3u);
  EXPECT_EQ(swept.settleMedian, 1100.0);
  EXPECT_EQ(swept.settleWorst, 1200.0);
  EXPECT_DOUBLE_EQ(*swept.upDown, 2.5 - -2.0) << "down minus up";

  const SetpointFigures& once = figures[1];
  EXPECT_EQ(once.setpoint, "000500");
  EXPECT_EQ(once.mean, -2.0);
  EXPECT_FALSE(once.standardDeviation) << "one value has no spread";
  EXPECT_FALSE(once.upDown) << "the turning point is passed one way only";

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

}  // namespace
}  // namespace mkq::report
