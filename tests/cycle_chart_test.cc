// The chart of a long run, drawn in pixel columns: the marks of its
// exceptional cycles, the scale its cycles would have each in a column of
// its own, and a drawing that does not grow with the run; and a short run's
// refusals and values beyond the scale, drawn in the same shapes.
#include "report/cycle_chart.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "support/text_files.h"

namespace mkq::report {
namespace {

using mkq::testing::occurrences;

std::string sixDigits(long value) {
  char text[16];
  std::snprintf(text, sizeof text, "%06ld", value);
  return text;
}

LoggedCycle cycleOf(int number, std::string setpoint, bool acknowledged, std::string reading,
                    char letter = 'Z') {
  LoggedCycle cycle;
  cycle.number = number;
  cycle.setpoint = std::move(setpoint);
  cycle.acknowledged = acknowledged;
  cycle.reading = std::move(reading);
  cycle.statusLetter = std::string(1, letter);
  cycle.acknowledgementMs = 2 + number % 3;
  cycle.pauseMs = 1000;
  cycle.replyMs = 12;
  cycle.cycleMs = 1015;
  return cycle;
}

// The chart of `count` cycles, the one numbered n (from 1) as `cycle(n)` makes it.
std::string chartOf(int count, const std::function<LoggedCycle(int)>& cycle) {
  CycleChart chart;
  for (int n = 1; n <= count; ++n) chart.add(cycle(n), std::nullopt);
  MarkupWriter page;
  chart.draw(page, false);
  return page.take().text();
}

std::vector<std::string> matches(const std::string& markup, const std::string& pattern) {
  std::vector<std::string> found;
  std::regex re(pattern);
  for (auto it = std::sregex_iterator(markup.begin(), markup.end(), re); it != std::sregex_iterator(); ++it)
    found.push_back((*it)[1]);
  return found;
}

std::vector<std::string> valueTicks(const std::string& markup) {
  return matches(markup, "<text class=\"value-tick\"[^>]*>([^<]*)</text>");
}

// How many values the outlier marks name above (or below) the scale: those
// a mark of a short run's chart names, the count in its title in a long run's.
std::size_t beyondTheScale(const std::string& markup, const char* side) {
  std::size_t values = 0;
  for (const std::string& title : matches(markup, std::string("<path class=\"outlier\"[^>]*><title>([^<]*") +
                                                      side + " the chart&#39;s scale)")) {
    std::smatch count;
    values += std::regex_search(title, count, std::regex(": ([0-9]+) values? "))
                  ? std::stoul(count[1])
                  : 1 + occurrences(title, " and ");
  }
  return values;
}

TEST(CycleChartTest, ALongRunIsDrawnInPixelColumnsThatMarkItsExceptionalCycles) {
  std::string markup = chartOf(10000, [](int n) {
    std::string setpoint = sixDigits(100 + n % 201);
    if (n == 5000) return cycleOf(n, "9999999", false, setpoint);     // refused, far beyond the scale
    if (n == 7000) return cycleOf(n, setpoint, true, "999999", 'C');  // a wild reading with a fault
    if (n == 8000) return cycleOf(n, setpoint, true, "  ab  ");       // no number
    return cycleOf(n, setpoint, true, setpoint);
  });
  EXPECT_EQ(occurrences(markup, "<circle"), 0u) << "no point per cycle";
  const std::size_t columns = occurrences(markup, "<rect class=\"reading-range\"");
  EXPECT_GT(columns, 600u);
  EXPECT_LE(columns, 652u) << "a column per pixel at most";
  EXPECT_NE(markup.find("10000 cycles are drawn in 652 columns"), std::string::npos);

  std::vector<std::string> refused = matches(markup, "<rect class=\"refused\"[^>]*><title>([^<]*)</title>");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(std::regex_match(refused[0], std::regex("cycles 49[0-9]{2} to 50[0-9]{2}: 1 refused")))
      << refused[0];
  std::vector<std::string> letters =
      matches(markup, "<rect class=\"status-mark\"[^>]*><title>([^<]*)</title>");
  ASSERT_EQ(letters.size(), 1u);
  EXPECT_NE(letters[0].find(": status letter C once"), std::string::npos) << letters[0];
  EXPECT_EQ(beyondTheScale(markup, "above"), 2u) << "the refused setpoint and the wild reading";
  EXPECT_EQ(beyondTheScale(markup, "below"), 0u);
  EXPECT_EQ(occurrences(markup, "<path class=\"reading no-number\""), 1u);
  for (const std::string& tick : valueTicks(markup)) EXPECT_LE(std::stod(tick), 320) << tick;
  EXPECT_EQ(occurrences(markup, "<text class=\"column-label\""), 40u) << "about twenty under each part";
}

// A long run's chart has the scale its cycles would have, each in a column
// of its own, and marks the same values beyond it: a pattern of cycles
// drawn once a column each, then repeated until it is drawn in bins, and
// followed by cycles that change nothing (so that what it left waiting is
// settled only when the chart is drawn).
TEST(CycleChartTest, ALongRunHasTheScaleAndTheMarksItsCyclesWouldHaveEachInAColumn) {
  struct Case {
    const char* label;
    std::function<LoggedCycle(int)> cycle;  // n from 1 to 1000
    std::size_t above, below;               // values beyond the scale in those 1000
  };
  const Case cases[] = {
      {"readings and refusals before anything is accepted",
       [](int n) {
         if (n <= 300) return cycleOf(n, sixDigits(50 + n), false, sixDigits(40 + n));
         if (n == 400) return cycleOf(n, "9999999", false, "000200");
         if (n == 500) return cycleOf(n, "000200", true, "005000");  // beyond the fence: off the scale
         if (n == 600) return cycleOf(n, "000200", true, "001250");  // within it: the scale reaches it
         if (n == 700)
           return cycleOf(n, "-00500", false, "000250");  // refused, within the fence, off the scale
         return cycleOf(n, sixDigits(100 + n % 200), true, sixDigits(100 + n % 200));
       },
       2, 1},
      {"nothing ever accepted", [](int n) { return cycleOf(n, sixDigits(n * 7 % 900), false, "  --  "); }, 0,
       0},
      {"a reading far below",
       [](int n) {
         if (n == 10) return cycleOf(n, "000500", true, "-99999");
         return cycleOf(n, sixDigits(400 + n % 300), true, sixDigits(400 + n % 300 - 2));
       },
       0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string once = chartOf(1000, c.cycle);
    const std::string repeated = chartOf(4000, [&](int n) {
      LoggedCycle cycle = c.cycle((n - 1) % 1000 + 1);
      cycle.number = n;
      return cycle;
    });
    const std::string followed = chartOf(4000, [&](int n) {
      if (n <= 1000) return c.cycle(n);
      LoggedCycle bland = c.cycle(1000);
      bland.number = n;
      return bland;
    });
    ASSERT_NE(repeated.find("columns of about"), std::string::npos) << "drawn in bins";
    EXPECT_EQ(beyondTheScale(once, "above"), c.above);
    EXPECT_EQ(beyondTheScale(once, "below"), c.below);
    EXPECT_EQ(valueTicks(repeated), valueTicks(once));
    EXPECT_EQ(beyondTheScale(repeated, "above"), 4 * c.above);
    EXPECT_EQ(beyondTheScale(repeated, "below"), 4 * c.below);
    EXPECT_EQ(valueTicks(followed), valueTicks(once));
    EXPECT_EQ(beyondTheScale(followed, "above"), c.above);
    EXPECT_EQ(beyondTheScale(followed, "below"), c.below);
  }
}

// A short run's chart draws each refused stretch as one band, and one mark
// at an edge for a cycle's values beyond it, naming them: the same shapes a
// long run's chart draws, each title that of a single cycle where it is one.
TEST(CycleChartTest, AShortRunDrawsARefusedStretchAsOneBandAndOneMarkPerEdge) {
  const std::string markup = chartOf(10, [](int n) {
    if (n == 4) return cycleOf(n, "9999999", false, "999999");
    if (n == 2) return cycleOf(n, "-99999", false, "999999");
    if (n >= 6 && n <= 8) return cycleOf(n, "000200", false, "000200");
    return cycleOf(n, sixDigits(100 * n), true, sixDigits(100 * n));
  });
  EXPECT_EQ(matches(markup, "<rect class=\"refused\"[^>]*><title>([^<]*)</title>"),
            (std::vector<std::string>{"cycle 2: refused", "cycle 4: refused", "cycles 6 to 8: 3 refused"}));
  EXPECT_EQ(matches(markup, "<path class=\"outlier\"[^>]*><title>([^<]*)</title>"),
            (std::vector<std::string>{
                "cycle 2: reading 999999, above the chart&#39;s scale",
                "cycle 2: setpoint -99999, below the chart&#39;s scale",
                "cycle 4: setpoint 9999999 and reading 999999, above the chart&#39;s scale"}));
}

TEST(CycleChartTest, TheDrawingOfALongRunDoesNotGrowWithIt) {
  auto everyKind = [](int n) {
    std::string setpoint = sixDigits(n % 1000);
    return cycleOf(n, setpoint, n % 37 != 0, n % 53 ? setpoint : "999999", n % 41 ? 'Z' : 'A');
  };
  const std::string tenThousand = chartOf(10000, everyKind);
  const std::string twoHundredThousand = chartOf(200000, everyKind);
  EXPECT_LT(twoHundredThousand.size(), tenThousand.size() * 3 / 2);
  EXPECT_LT(twoHundredThousand.size(), std::size_t{1} << 20) << "well under a megabyte";
}

}  // namespace
}  // namespace mkq::report
