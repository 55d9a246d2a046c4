// The deviation chart of a plan's run: a scale of a few counts where the
// tolerance is a few counts, so that one count of play shows; a wild
// deviation marked at the edge instead of squashing the bands; the way
// the motor came on each mark; a long run in pixel columns.
#include "report/deviation_chart.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/text_files.h"

namespace mkq::report {
namespace {

using mkq::testing::occurrences;

// The setpoint is only text for the mark's title: number 1 gives 000101. An empty deviation stands
// for a step without one. acknowledged is set here, so a test of a refused step has to clear it
// afterwards.
LoggedStep stepOf(int number, std::optional<long long> deviation, Approach approach, double tolerance = 2) {
  LoggedStep step;
  step.number = number;
  step.setpoint = "000" + std::to_string(100 + number);
  step.acknowledged = true;
  step.deviation = deviation;
  step.approach = approach;
  step.tolerance = tolerance;
  step.marginal = 1;
  return step;
}

std::string drawn(const std::vector<LoggedStep>& steps) {
  DeviationChart chart;
  for (const LoggedStep& step : steps) chart.add(step, 1);
  MarkupWriter page;
  chart.draw(page);
  return page.take().text();
}

std::vector<std::string> matches(const std::string& markup, const std::string& pattern) {
  std::vector<std::string> found;
  // Named, not a temporary, because the iterator keeps a pointer to the regex. The pattern needs a
  // capture group, as only the first group of each match is kept.
  std::regex re(pattern);
  for (auto it = std::sregex_iterator(markup.begin(), markup.end(), re); it != std::sregex_iterator(); ++it)
    found.push_back((*it)[1]);
  return found;
}

// The y of each mark, in order.
std::vector<double> heightsOf(const std::string& markup) {
  // The pattern also takes in marks of class "deviation beyond", but not the hyphenated
  // deviation-range; its group holds the second number after M, the y.
  std::vector<double> heights;
  for (const std::string& d : matches(markup, "<path class=\"deviation[a-z ]*\" d=\"M[0-9.]+ ([0-9.]+)"))
    heights.push_back(std::stod(d));
  return heights;
}

TEST(DeviationChartTest, OneCountOfPlayShowsWithinTheBandsAndEachMarkSaysHowTheMotorCame) {
  const std::string markup = drawn({stepOf(1, -1, Approach::up), stepOf(2, 1, Approach::down),
                                    stepOf(3, 0, Approach::still), stepOf(4, 2, Approach::up)});
  EXPECT_EQ(matches(markup, "<text class=\"deviation-tick\"[^>]*>([^<]*)</text>"),
            (std::vector<std::string>{"-2", "-1", "0", "+1", "+2"}))
      << "a scale of the tolerance, not of the setpoints";
  EXPECT_EQ(matches(markup, "<path class=\"deviation\"[^>]*><title>([^<]*)</title>"),
            (std::vector<std::string>{
                "step 1: setpoint 000101, deviation -1, up, tolerance \u00B12, marginal \u00B11",
                "step 2: setpoint 000102, deviation +1, down, tolerance \u00B12, marginal \u00B11",
                "step 3: setpoint 000103, deviation 0, did not move, tolerance \u00B12, marginal \u00B11",
                "step 4: setpoint 000104, deviation +2, up, tolerance \u00B12, marginal \u00B11"}));
  const std::vector<double> y = heightsOf(markup);
  // Guards the indexing below. y grows downwards in SVG, so -1 has the larger value. With a scale
  // of at least -2 to +2 on 170 pixels a count gets at most 42.5, so these two marks are at most
  // 85 apart.
  ASSERT_EQ(y.size(), 4u);
  // A count is a sizeable part of the chart's 170 pixels of height.
  EXPECT_GT(y[0] - y[1], 50.0) << "down at +1 stands well above up at -1";
  // One rectangle of each kind serves all four steps, whose tolerance and marginal values are the
  // same.
  EXPECT_EQ(occurrences(markup, "<rect class=\"tolerance\""), 1u);
  EXPECT_EQ(occurrences(markup, "<rect class=\"marginal\""), 1u);
  // The two beyond the marginal band and within the tolerance in its colour.
  EXPECT_EQ(occurrences(markup, "fill=\"#b7791f\""), 1u + 1) << "step 4, and the legend";
}

TEST(DeviationChartTest, ADeviationFarBeyondTheToleranceIsMarkedAtTheEdgeNotScaled) {
  LoggedStep refused = stepOf(3, std::nullopt, Approach::unknown);
  refused.acknowledged = false;
  const std::string markup = drawn({stepOf(1, 1, Approach::up), stepOf(2, 700, Approach::up), refused});
  // stoi reads the sign as well, so both ends of the scale are checked; scaled to fit 700, the
  // ticks would go far past 10.
  for (const std::string& tick : matches(markup, "<text class=\"deviation-tick\"[^>]*>([^<]*)</text>"))
    EXPECT_LE(std::abs(std::stoi(tick)), 10) << tick;
  EXPECT_EQ(
      matches(markup, "<path class=\"deviation beyond\"[^>]*><title>([^<]*)</title>"),
      (std::vector<std::string>{"step 2: setpoint 000102, deviation +700, up, tolerance \u00B12, marginal "
                                "\u00B11 (beyond the chart&#39;s scale)"}));
  EXPECT_EQ(matches(markup, "<path class=\"no-deviation\"[^>]*><title>([^<]*)</title>"),
            (std::vector<std::string>{"step 3: setpoint 000103, no deviation (refused, or no number read), "
                                      "tolerance \u00B12, marginal \u00B11"}));
}

TEST(DeviationChartTest, ALongRunIsDrawnInPixelColumnsThatCountItsSteps) {
  std::vector<LoggedStep> steps;
  // n % 3 - 1 runs 0, +1, -1, within the tolerance of 2; only step 12345 is at +5, and being odd
  // it is an up move.
  for (int n = 1; n <= 20000; ++n)
    steps.push_back(stepOf(n, n == 12345 ? 5 : n % 3 - 1, n % 2 ? Approach::up : Approach::down));
  const std::string markup = drawn(steps);
  const std::size_t columns = occurrences(markup, "<rect class=\"deviation-range\"");
  EXPECT_GT(columns, 600u);
  // 20000 steps in about 650 columns are some 31 to a column, so each mark has to sum up a range
  // of steps.
  EXPECT_LE(columns, 652u);
  // 307200 bytes, about 15 a step: far too few for a mark and title per step.
  EXPECT_LT(markup.size(), std::size_t{300} << 10);
  const std::vector<std::string> outside = matches(
      markup, "<title>(steps [0-9]+ to [0-9]+: deviation -1 to \\+5, 1 beyond the tolerance[^<]*)</title>");
  // Just the column that holds step 12345; its neighbours in there include a -1, hence the range
  // from -1 to +5.
  ASSERT_EQ(outside.size(), 1u);
  EXPECT_NE(outside[0].find("up, "), std::string::npos) << outside[0];
}

}  // namespace
}  // namespace mkq::report
