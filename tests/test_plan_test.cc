/*
 * Checks the rules a plan's run rests on, from the bytes of a count to the exit status of the
 * process. Tables of cases pin how counts are parsed, how a reading is judged against its setpoint
 * and how verdicts become exit codes. Two further tests expand a small plan step by step and count
 * one far too large to build. Nothing here needs a port or a clock.
 */
#include "cycle/test_plan.h"

#include <gtest/gtest.h>

#include <csignal>
#include <limits>
#include <string>

#include "common/verdict.h"

namespace mkq {
namespace {

TEST(TestPlanTest, CountsAreASignAndDigitsAndNothingElse) {
  struct Case {
    std::string bytes;
    std::optional<long long> count;
  };
  // Leading zeros and a sign are accepted, but a blank, a control byte or a sign further in makes
  // the whole text no count. Nineteen nines exceed the largest long long, so they give no value
  // instead of a wrapped one.
  const Case cases[] = {
      {"000040", 40},
      {"0", 0},
      {"-00003", -3},
      {"+12", 12},
      {"999999", 999999},
      {"1234567", 1234567},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"00004\x03", std::nullopt},
      {" 00040", std::nullopt},
      {"00012x", std::nullopt},
      {"1.5", std::nullopt},
      {"0-5", std::nullopt},
      {std::string(19, '9'), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(countIn(c.bytes), c.count) << c.bytes;
}

struct JudgementCase {
  const char* name;
  std::string setpoint;
  std::string reading;
  Band tolerance;
  std::optional<Band> marginal;
  // Reading minus setpoint, so 38 against 40 gives -2; empty when either text is not a count.
  std::optional<long long> deviation;
  bool exact, within, withinMarginal;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// JudgementCase; failures then show the case's name.
void PrintTo(const JudgementCase& c, std::ostream* out) { *out << c.name; }

class ReadingJudgements : public ::testing::TestWithParam<JudgementCase> {};

TEST_P(ReadingJudgements, Judge) {
  const JudgementCase& c = GetParam();
  StepRules rules;
  rules.tolerance = c.tolerance;
  rules.marginal = c.marginal;
  ReadingJudgement judgement = judgeReading(c.setpoint, c.reading, rules);
  EXPECT_EQ(judgement.deviation, c.deviation);
  EXPECT_EQ(judgement.exact, c.exact);
  EXPECT_EQ(judgement.withinTolerance, c.within);
  EXPECT_EQ(judgement.withinMarginal, c.withinMarginal);
}

// A Band's flag makes its number a percentage of the setpoint: 0.5 of 1000 allows 5, so 1005
// passes and 1006 does not. The 0.3 case must admit a deviation of exactly 3 even if floating
// point puts the limit slightly lower. Between counts, a missing marginal band leaves
// withinMarginal true even outside the tolerance. When either side is no count the bytes alone
// decide, so a tolerance of 99 cannot save a reading that differs.
INSTANTIATE_TEST_SUITE_P(
    TestPlanTest, ReadingJudgements,
    ::testing::Values(
        JudgementCase{"Exact", "000040", "000040", {2, false}, Band{1, false}, 0, true, true, true},
        JudgementCase{
            "OnTheMarginalEdge", "000040", "000041", {2, false}, Band{1, false}, 1, false, true, true},
        JudgementCase{"Marginal", "000040", "000038", {2, false}, Band{1, false}, -2, false, true, false},
        JudgementCase{
            "OutOfTolerance", "000040", "000043", {2, false}, Band{1, false}, 3, false, false, false},
        JudgementCase{"NoMarginalBand", "000040", "000042", {2, false}, std::nullopt, 2, false, true, true},
        JudgementCase{"ExactByDefault", "000040", "000041", {0, false}, std::nullopt, 1, false, false, true},
        JudgementCase{"NumbersNotBytes", "40", "000040", {0, false}, std::nullopt, 0, true, true, true},
        JudgementCase{
            "ShareOfTheSetpoint", "001000", "001005", {0.5, true}, std::nullopt, 5, false, true, true},
        JudgementCase{
            "ShareJustOutside", "001000", "001006", {0.5, true}, std::nullopt, 6, false, false, true},
        JudgementCase{
            "ShareThatRoundsBelow", "001000", "000997", {0.3, true}, std::nullopt, -3, false, true, true},
        JudgementCase{
            "ShareOfZeroIsExact", "000000", "000001", {5, true}, std::nullopt, 1, false, false, true},
        JudgementCase{"SignedReading", "000000", "-00002", {2, false}, std::nullopt, -2, false, true, true},
        JudgementCase{"BytesWhenTheReadingIsNoCount",
                      "000040",
                      "00004\x03",
                      {99, false},
                      std::nullopt,
                      std::nullopt,
                      false,
                      false,
                      false},
        JudgementCase{"BytesWhenTheSetpointIsNoCount",
                      "00012x",
                      "00012x",
                      {0, false},
                      std::nullopt,
                      std::nullopt,
                      true,
                      true,
                      true}),
    [](const ::testing::TestParamInfo<JudgementCase>& info) { return std::string(info.param.name); });

TEST(TestPlanTest, ExpansionKnowsWhereEachStepCameFrom) {
  TestPlan plan;
  PlanStep sweep;
  sweep.index = 1;
  sweep.sweep = Sweep{0, 20, 10, SweepDirection::both};
  sweep.repeat = 2;
  sweep.rules.tolerance = Band{4, false};
  PlanStep single;
  single.index = 2;
  single.setpoint = "7";
  single.name = "seven";
  plan.steps = {sweep, single};
  // The sweep gives 3 steps up and 2 down, 10 over its two repeats, and the single setpoint makes
  // 11. The count must agree with what expandPlan builds.
  ASSERT_EQ(plannedStepCount(plan), 11u);
  std::vector<PlannedStep> steps = expandPlan(plan);
  // Has to be an assertion that stops the test, because the fixed indexes below would otherwise
  // run past the end.
  ASSERT_EQ(steps.size(), 11u);
  // Up, then down without the turning point, twice; then the setpoint.
  const char* setpoints[] = {"000000", "000010", "000020", "000010", "000000", "000000",
                             "000010", "000020", "000010", "000000", "000007"};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].number, static_cast<int>(i) + 1);
    EXPECT_EQ(steps[i].setpoint, setpoints[i]) << i;
  }
  // The turning point at 20 belongs to the upward pass; the downward one starts at the step after
  // it.
  EXPECT_EQ(steps[2].pass, SweepDirection::up);
  EXPECT_EQ(steps[3].pass, SweepDirection::down);
  EXPECT_EQ(steps[3].repeat, 1);
  // Index 5 is the first step of the second repeat, since each repeat takes five; repeats count
  // from 1.
  EXPECT_EQ(steps[5].repeat, 2);
  EXPECT_EQ(steps[5].rules.tolerance, (Band{4, false}));
  EXPECT_EQ(steps[10].planStep, 2);
  EXPECT_EQ(steps[10].name, "seven");
  // A plain setpoint has no direction, so its pass stays empty.
  EXPECT_FALSE(steps[10].pass);
}

TEST(TestPlanTest, AHugePlanIsCountedWithoutBeingBuilt) {
  TestPlan plan;
  PlanStep sweep;
  // One repeat already has nearly 2^64 steps, so repeats and the second sweep overflow the count,
  // which must stop at the maximum instead of wrapping to a small number.
  sweep.sweep = Sweep{0, std::numeric_limits<long long>::max() - 1, 1, SweepDirection::both};
  sweep.repeat = 100000;
  plan.steps = {sweep, sweep};
  EXPECT_EQ(plannedStepCount(plan), std::numeric_limits<std::uint64_t>::max());
}

TEST(VerdictTest, TheWorstCountsAndMapsToTheExitStatus) {
  // Together these comparisons fix the order from mildest to worst: pass, marginal, fail, error,
  // aborted.
  EXPECT_EQ(worse(Verdict::pass, Verdict::marginal), Verdict::marginal);
  EXPECT_EQ(worse(Verdict::fail, Verdict::marginal), Verdict::fail);
  EXPECT_EQ(worse(Verdict::fail, Verdict::error), Verdict::error);
  EXPECT_EQ(worse(Verdict::aborted, Verdict::error), Verdict::aborted);

  struct Case {
    Verdict verdict;
    bool recordsComplete;
    int signal;
    int status;
  };
  // A signal stop exits with 128 plus the signal's number, so SIGINT (2) gives 130 and SIGTERM
  // (15) gives 143. Lost records raise pass, marginal and fail to 3, but leave an abort by signal
  // at its own status.
  const Case cases[] = {
      {Verdict::pass, true, 0, 0},
      {Verdict::marginal, true, 0, 0},
      {Verdict::fail, true, 0, 1},
      {Verdict::error, true, 0, 3},
      {Verdict::aborted, true, SIGINT, 130},
      {Verdict::aborted, true, SIGTERM, 143},
      {Verdict::aborted, true, -1, 3},  // a stop no signal asked for is never a pass
      // A lost record is never a pass.
      {Verdict::pass, false, 0, 3},
      {Verdict::marginal, false, 0, 3},
      {Verdict::fail, false, 0, 3},
      {Verdict::aborted, false, SIGINT, 130},
  };
  for (const Case& c : cases)
    EXPECT_EQ(exitStatusOf(withRecords(c.verdict, c.recordsComplete), c.signal), c.status)
        << verdictName(c.verdict) << (c.recordsComplete ? "" : ", records lost");
  EXPECT_EQ(kExitUsage, 2);
  EXPECT_EQ(verdictWord(Verdict::marginal), "MARGINAL");
}

}  // namespace
}  // namespace mkq
