#include "plan/plan_lines.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace mkq {
namespace {

StepRecord recordAt(int number, std::string setpoint, std::string reading,
                    std::optional<long long> deviation) {
  StepRecord record;
  record.step.number = number;
  record.step.planStep = 1;
  record.step.rules.tolerance = Band{2, false};
  record.setpoint = std::move(setpoint);
  record.toleranceCounts = 2;
  record.acknowledgementReceived = true;
  record.acknowledged = true;
  record.acknowledgement = "\x06";
  StepReading last;
  last.atMs = 1600;
  last.reading = std::move(reading);
  last.statusLetter = "Z";
  last.deviation = deviation;
  last.exact = deviation == 0;
  last.withinTolerance = deviation && *deviation >= -2 && *deviation <= 2;
  record.readings.push_back(last);
  record.deviation = deviation;
  return record;
}

TEST(PlanLinesTest, OneLinePerStepWithTheVerdictAsCiToolsPrintIt) {
  StepRecord pass = recordAt(1, "000040", "000040", 0);
  pass.settleMs = 1412.4;

  StepRecord marginal = recordAt(2, "000100", "000098", -2);
  marginal.verdict = Verdict::marginal;
  marginal.marginalCounts = 1;
  marginal.settleMs = 1800;

  StepRecord fail = recordAt(3, "000300", "000303", 3);
  fail.verdict = Verdict::fail;
  fail.reason = StepReason::outOfTolerance;

  StepRecord bytes = recordAt(4, "000040", "00004\x03", std::nullopt);
  bytes.verdict = Verdict::fail;
  bytes.reason = StepReason::outOfTolerance;

  StepRecord refused = recordAt(5, "00012x", "000040", std::nullopt);
  refused.acknowledgement = "\x15";
  refused.reason = StepReason::refusedAsExpected;

  StepRecord error = recordAt(6, "000500", "", std::nullopt);
  error.readings.clear();
  error.deviation.reset();
  error.verdict = Verdict::error;
  error.reason = StepReason::failure;
  error.failure = FailureNumber::deviceTimeout;

  StepRecord aborted = recordAt(7, "000700", "000512", 512 - 700);
  aborted.verdict = Verdict::aborted;
  aborted.reason = StepReason::aborted;
  aborted.signal = SIGTERM;

  StepRecord letter = recordAt(8, "000010", "000010", 0);
  letter.verdict = Verdict::fail;
  letter.reason = StepReason::statusLetter;
  letter.statusLetter = "D";

  const std::pair<const StepRecord*, const char*> cases[] = {
      {&pass, "step  1/12  setpoint 000040  reading 000040  deviation +0   settle 1412 ms   PASS"},
      {&marginal,
       "step  2/12  setpoint 000100  reading 000098  deviation -2   settle 1800 ms   MARGINAL  deviation -2 "
       "is "
       "outside the marginal band 1 (tolerance 2)"},
      {&fail,
       "step  3/12  setpoint 000300  reading 000303  deviation +3   settle -         FAIL  deviation +3 is "
       "outside "
       "the tolerance 2 at the settle time-out of 10000 ms"},
      {&bytes,
       "step  4/12  setpoint 000040  reading 00004\\x03  deviation -    settle -         FAIL  reading "
       "\"00004\\x03\" is not the setpoint \"000040\" at the settle time-out of 10000 ms"},
      {&refused,
       "step  5/12  setpoint 00012x  reading 000040  deviation -    settle -         PASS  refused with NAK "
       "(0x15), as it had to be"},
      {&error,
       "step  6/12  setpoint 000500  reading -       deviation -    settle -         ERROR  failure 24: "
       "Laufzeitfehler am Ger\u00e4t"},
      {&aborted,
       "step  7/12  setpoint 000700  reading 000512  deviation -188  settle -         ABORTED  stopped by "
       "signal "
       "15 (SIGTERM)"},
      {&letter,
       "step  8/12  setpoint 000010  reading 000010  deviation +0   settle -         FAIL  status letter D "
       "(Fehler beim Einlesen und Motor) does not pass (passing: Z)"},
  };
  for (const auto& [record, line] : cases) EXPECT_EQ(PlanLines::stepLine(*record, 12), line);
}

TEST(PlanLinesTest, TheRunsVerdictLineCountsTheStepsAndSaysWhyItEnded) {
  RunResult result;
  result.planned = 20;
  result.verdict = Verdict::fail;
  for (Verdict verdict : {Verdict::pass, Verdict::pass, Verdict::marginal, Verdict::fail}) {
    StepRecord record;
    record.verdict = verdict;
    result.steps.push_back(record);
  }
  result.stoppedOnFail = true;
  EXPECT_EQ(
      PlanLines::runLine("acceptance", result),
      "verdict FAIL: acceptance, 4 of 20 steps run: 2 pass, 1 marginal, 1 fail, 0 error; stopped at the "
      "failed step (on_fail = \"stop\")");

  result.stoppedOnFail = false;
  result.verdict = Verdict::error;
  result.steps.back().verdict = Verdict::error;
  result.failure = Failure(FailureNumber::deviceIoError, {});
  EXPECT_EQ(PlanLines::runLine("acceptance", result),
            "verdict ERROR: acceptance, 4 of 20 steps run: 2 pass, 1 marginal, 0 fail, 1 error; failure 57: "
            "Ger\u00e4te-E/A-Fehler");

  result.failure.reset();
  result.verdict = Verdict::aborted;
  result.signal = SIGINT;
  result.steps.back().verdict = Verdict::aborted;
  EXPECT_EQ(PlanLines::runLine("acceptance", result),
            "verdict ABORTED: acceptance, 4 of 20 steps run: 2 pass, 1 marginal, 0 fail, 0 error, 1 aborted; "
            "stopped by signal 2 (SIGINT)");

  // The plan's name is the plan author's text: shown, never acted on.
  EXPECT_EQ(PlanLines::runLine("Pr\u00fcfung\x1B[2J\n", result).substr(0, 43),
            "verdict ABORTED: Pr\u00fcfung\\u001B[2J\\u000A, 4");
}

TEST(PlanLinesTest, TheProgressLineFollowsTheStepUnderWay) {
  StepRecord record = recordAt(3, "000300", "000287", -13);
  EXPECT_EQ(PlanLines::progressLine(record, 12), "step  3/12  setpoint 000300  reading 000287 after 1600 ms");
  record.readings.clear();
  EXPECT_EQ(PlanLines::progressLine(record, 12), "step  3/12  setpoint 000300  acknowledged");
  record.acknowledgementReceived = false;
  EXPECT_EQ(PlanLines::progressLine(record, 12), "step  3/12  setpoint 000300  sent");
}

}  // namespace
}  // namespace mkq
